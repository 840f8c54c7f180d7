/*
 * Applies h, s and cx to a grid of 4-bit block codes and derives the grid of the inverse operator.
 * The maps of a single block are written on its four bits and turned into 16-entry tables at
 * compile time, while cx changes two blocks at once by masked XOR. A gate call first checks the
 * action's qubits, then walks the block columns or rows it touches and checks each code before
 * using it. The inverse view uses the same checked table lookup.
 */
#include "clifford/clifford.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "support/fault.hpp"

namespace korvex::clifford {
namespace {

using common::Action;
using common::ActionKind;

// Bits of a code: m11 = 8, m12 = 4, m21 = 2, m22 = 1.
constexpr std::uint64_t m11 = 8, m12 = 4, m21 = 2, m22 = 1;

constexpr bool bit(std::uint64_t code, std::uint64_t mask) { return (code & mask) != 0; }

constexpr std::uint64_t pack(bool a11, bool a12, bool a21, bool a22) {
    return (a11 ? m11 : 0) | (a12 ? m12 : 0) | (a21 ? m21 : 0) | (a22 ? m22 : 0);
}

template <typename Map>
constexpr std::array<std::uint8_t, 16> table_of(Map map) {
    std::array<std::uint8_t, 16> table{};
    for (std::uint64_t code = 0; code < 16; ++code) {
        table[code] = static_cast<std::uint8_t>(map(bit(code, m11), bit(code, m12), bit(code, m21), bit(code, m22)));
    }
    return table;
}

// h swaps the two columns (row side: rows) of a block; s adds the right column
// into the left (row side: the top row into the bottom).
constexpr auto h_column = table_of([](bool a, bool b, bool c, bool d) { return pack(b, a, d, c); });
// s sends X to Y = XZ, so the image of X gains the image of Z: 9 becomes 11.
constexpr auto s_column = table_of([](bool a, bool b, bool c, bool d) { return pack(a != b, b, c != d, d); });
constexpr auto h_row = table_of([](bool a, bool b, bool c, bool d) { return pack(c, d, a, b); });
constexpr auto s_row = table_of([](bool a, bool b, bool c, bool d) { return pack(a, b, c != a, d != b); });
// Over GF(2) a symplectic matrix is inverted by transposing it and exchanging X and Z on both
// sides. Within one block this only swaps m11 and m22: 8 becomes 1, 6 stays 6. Moving block (i, j)
// to (j, i) is left to the index map.
constexpr auto inverse_table = table_of([](bool a, bool b, bool c, bool d) { return pack(d, b, c, a); });

// The (x, y) masks of the two cx steps: first x ^= y & first_mask, then
// y ^= x & second_mask with the new x.
constexpr std::uint64_t cx_column_first = m11 | m21, cx_column_second = m12 | m22;
// On the row side the control's Z row gains the target's Z row, then the target's X row gains the
// control's X row.
constexpr std::uint64_t cx_row_first = m21 | m22, cx_row_second = m11 | m12;

std::uint64_t checked_code(std::uint64_t code) {
    if (code >= 16) raise_fault("block code " + std::to_string(code) + " out of range");
    return code;
}

std::uint64_t mapped(const std::array<std::uint8_t, 16>& table, std::uint64_t code) {
    return table[checked_code(code)];
}

void check_qubits(const Action& action, std::uint64_t n) {
    if (action.kind == ActionKind::sx) raise_fault("Unsupported operation for Cliffords.");
    expect(action.first < n, "action qubit beyond the tableau");
    if (action.kind == ActionKind::cx) {
        expect(action.second < n, "action qubit beyond the tableau");
        // With equal qubits, cx_step would get two references to the same code.
        expect(action.first != action.second, "cx on a single qubit");
    }
}

// The two masks share no bit, so the second step reads bits of x that the first left alone, and a
// repeated call restores both codes. On the column side with x = 0 and y = 9, x gains 9 & 10 = 8
// and y gains 8 & 5 = 0.
void cx_step(std::uint64_t& x, std::uint64_t& y, std::uint64_t first_mask, std::uint64_t second_mask) {
    checked_code(x);
    checked_code(y);
    x ^= y & first_mask;
    y ^= x & second_mask;
}

}  // namespace

// Ten codes have a root of about 3.16, so n = 3 and the tenth is carried along; eight codes give n
// = 2. Code values are not checked here but when a gate or the inverse view reads them.
BlockTableau BlockTableau::from_codes(std::vector<std::uint64_t> codes) {
    const float root = std::sqrt(static_cast<float>(codes.size()));
    std::uint64_t n = 0;
    // Converting a float of 2^64 or more to a 64-bit integer is undefined behaviour, so such a
    // root is capped first.
    if (root >= 18446744073709551616.0f) {
        n = std::numeric_limits<std::uint64_t>::max();
    } else if (root > 0.0f) {
        n = static_cast<std::uint64_t>(root);
    }
    return BlockTableau{n, std::move(codes)};
}

BlockTableau BlockTableau::identity(std::uint64_t n) {
    BlockTableau tableau{n, std::vector<std::uint64_t>(n * n, 0)};
    for (std::uint64_t i = 0; i < n; ++i) tableau.codes[i * n + i] = m11 | m22;
    return tableau;
}

bool BlockTableau::is_identity() const {
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            if (at(codes, i * n + j) != (i == j ? m11 | m22 : 0)) return false;
        }
    }
    return true;
}

void BlockTableau::apply_column_side(const Action& action) {
    // Qubits are checked before any write, codes only as the loop reaches them, so a fault on a
    // code can leave the rows above already changed.
    check_qubits(action, n);
    const std::uint64_t q = action.first;
    switch (action.kind) {
        case ActionKind::h:
            for (std::uint64_t r = 0; r < n; ++r) at(codes, r * n + q) = mapped(h_column, at(codes, r * n + q));
            return;
        case ActionKind::s:
            for (std::uint64_t r = 0; r < n; ++r) at(codes, r * n + q) = mapped(s_column, at(codes, r * n + q));
            return;
        case ActionKind::cx:
            for (std::uint64_t r = 0; r < n; ++r) {
                cx_step(at(codes, r * n + q), at(codes, r * n + action.second), cx_column_first, cx_column_second);
            }
            return;
        case ActionKind::sx:
            break;
    }
    raise_fault("Unsupported operation for Cliffords.");
}

void BlockTableau::apply_row_side(const Action& action) {
    check_qubits(action, n);
    const std::uint64_t q = action.first;
    switch (action.kind) {
        case ActionKind::h:
            for (std::uint64_t j = 0; j < n; ++j) at(codes, q * n + j) = mapped(h_row, at(codes, q * n + j));
            return;
        case ActionKind::s:
            for (std::uint64_t j = 0; j < n; ++j) at(codes, q * n + j) = mapped(s_row, at(codes, q * n + j));
            return;
        case ActionKind::cx:
            for (std::uint64_t j = 0; j < n; ++j) {
                cx_step(at(codes, q * n + j), at(codes, action.second * n + j), cx_row_first, cx_row_second);
            }
            return;
        case ActionKind::sx:
            break;
    }
    raise_fault("Unsupported operation for Cliffords.");
}

std::uint64_t inverse_code(std::uint64_t code) { return mapped(inverse_table, code); }

// `out` must not share storage with `codes`: with the transpose map of 2 qubits, position 1 is
// written before position 2 is computed from the old code at 1.
void inverse_view(std::span<const std::uint64_t> codes, std::span<const std::uint64_t> index_map,
                  std::span<std::uint64_t> out) {
    expect(out.size() == index_map.size(), "inverse view output length mismatch");
    for (std::size_t i = 0; i < index_map.size(); ++i) out[i] = inverse_code(at(codes, index_map[i]));
}

std::vector<std::uint64_t> inverse_view(std::span<const std::uint64_t> codes,
                                        std::span<const std::uint64_t> index_map) {
    std::vector<std::uint64_t> out(index_map.size());
    inverse_view(codes, index_map, out);
    return out;
}

std::vector<std::uint64_t> transpose_map(std::uint64_t n) {
    std::vector<std::uint64_t> map(n * n);
    for (std::uint64_t l = 0; l < n; ++l) {
        // For n = 2 the map is 0, 2, 1, 3; it is its own inverse.
        for (std::uint64_t m = 0; m < n; ++m) map[l * n + m] = m * n + l;
    }
    return map;
}

}  // namespace korvex::clifford
