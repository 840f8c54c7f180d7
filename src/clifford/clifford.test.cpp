#include "clifford/clifford.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault.hpp"
#include "support/random.hpp"

namespace korvex::clifford {
namespace {

using common::Action;
using common::ActionKind;

// An independent oracle: plain 2n x 2n matrices over GF(2) whose column 2j
// (2j + 1) is the image of X_j (Z_j) and whose row 2i (2i + 1) is the X (Z)
// component on qubit i. Gates are written from their action on Paulis, not
// from block maps.
struct BitMatrix {
    std::size_t size = 0;
    std::vector<std::vector<std::uint8_t>> rows;

    explicit BitMatrix(std::size_t size) : size(size), rows(size, std::vector<std::uint8_t>(size, 0)) {}

    static BitMatrix identity(std::size_t size) {
        BitMatrix m(size);
        for (std::size_t i = 0; i < size; ++i) m.rows[i][i] = 1;
        return m;
    }

    BitMatrix operator*(const BitMatrix& other) const {
        BitMatrix product(size);
        for (std::size_t i = 0; i < size; ++i) {
            for (std::size_t k = 0; k < size; ++k) {
                if (!rows[i][k]) continue;
                for (std::size_t j = 0; j < size; ++j) product.rows[i][j] ^= other.rows[k][j];
            }
        }
        return product;
    }

    bool operator==(const BitMatrix&) const = default;
};

BitMatrix decode(const std::vector<std::uint64_t>& codes, std::size_t n) {
    BitMatrix m(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint64_t code = codes[i * n + j];
            m.rows[2 * i][2 * j] = (code >> 3) & 1;
            m.rows[2 * i][2 * j + 1] = (code >> 2) & 1;
            m.rows[2 * i + 1][2 * j] = (code >> 1) & 1;
            m.rows[2 * i + 1][2 * j + 1] = code & 1;
        }
    }
    return m;
}

// Gauss-Jordan inverse; fails the test if the matrix is singular.
BitMatrix inverse(BitMatrix m) {
    BitMatrix inv = BitMatrix::identity(m.size);
    for (std::size_t col = 0; col < m.size; ++col) {
        std::size_t pivot = col;
        while (pivot < m.size && !m.rows[pivot][col]) ++pivot;
        EXPECT_LT(pivot, m.size) << "singular matrix";
        if (pivot == m.size) return inv;
        std::swap(m.rows[col], m.rows[pivot]);
        std::swap(inv.rows[col], inv.rows[pivot]);
        for (std::size_t r = 0; r < m.size; ++r) {
            if (r == col || !m.rows[r][col]) continue;
            for (std::size_t c = 0; c < m.size; ++c) {
                m.rows[r][c] ^= m.rows[col][c];
                inv.rows[r][c] ^= inv.rows[col][c];
            }
        }
    }
    return inv;
}

BitMatrix gate_matrix(const Action& action, std::size_t n) {
    BitMatrix g = BitMatrix::identity(2 * n);
    const std::size_t x = 2 * action.first, z = x + 1;
    switch (action.kind) {
        case ActionKind::h:  // X <-> Z
            g.rows[x][x] = g.rows[z][z] = 0;
            g.rows[z][x] = g.rows[x][z] = 1;
            break;
        case ActionKind::s:  // X -> Y = XZ, Z -> Z
            g.rows[z][x] = 1;
            break;
        case ActionKind::cx: {  // X_c -> X_c X_t, Z_t -> Z_c Z_t
            const std::size_t xt = 2 * action.second, zt = xt + 1;
            g.rows[xt][x] = 1;
            g.rows[z][zt] = 1;
            break;
        }
        case ActionKind::sx:
            ADD_FAILURE() << "sx has no oracle";
    }
    return g;
}

std::string describe(const Action& a) {
    const char* names[] = {"h", "s", "sx", "cx"};
    std::string text = names[static_cast<int>(a.kind)] + std::string("(") + std::to_string(a.first);
    if (a.kind == ActionKind::cx) text += "," + std::to_string(a.second);
    return text + ")";
}

std::vector<Action> all_actions(std::uint64_t n) {
    std::vector<Action> actions;
    for (std::uint64_t q = 0; q < n; ++q) {
        actions.push_back({ActionKind::h, q, 0});
        actions.push_back({ActionKind::s, q, 0});
        for (std::uint64_t t = 0; t < n; ++t) {
            if (t != q) actions.push_back({ActionKind::cx, q, t});
        }
    }
    return actions;
}

std::vector<std::uint64_t> random_codes(std::uint64_t n, RandomGenerator& random) {
    std::vector<std::uint64_t> codes(n * n);
    for (auto& code : codes) code = random.below(16);
    return codes;
}

// The codes of a random Clifford, built by the oracle from random gates.
std::vector<std::uint64_t> random_clifford(std::uint64_t n, RandomGenerator& random) {
    const std::vector<Action> actions = all_actions(n);
    BitMatrix m = BitMatrix::identity(2 * n);
    for (int g = 0; g < 40; ++g) m = gate_matrix(actions[random.below(actions.size())], n) * m;
    std::vector<std::uint64_t> codes(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            codes[i * n + j] = 8u * m.rows[2 * i][2 * j] + 4u * m.rows[2 * i][2 * j + 1] +
                               2u * m.rows[2 * i + 1][2 * j] + m.rows[2 * i + 1][2 * j + 1];
        }
    }
    return codes;
}

TEST(BlockTableau, IdentityAndSizeFromTheListLength) {
    EXPECT_TRUE(BlockTableau::from_codes({9, 0, 0, 0, 9, 0, 0, 0, 9}).is_identity());
    const BlockTableau with_tail = BlockTableau::from_codes({9, 0, 0, 0, 9, 0, 0, 0, 9, 5});
    EXPECT_EQ(with_tail.n, 3u);
    EXPECT_TRUE(with_tail.is_identity());
    const BlockTableau empty = BlockTableau::from_codes({});
    EXPECT_EQ(empty.n, 0u);
    EXPECT_TRUE(empty.is_identity());
    EXPECT_EQ(BlockTableau::from_codes(std::vector<std::uint64_t>(8, 0)).n, 2u);
    EXPECT_FALSE(BlockTableau::from_codes({9, 0, 1, 9}).is_identity());
    EXPECT_FALSE(BlockTableau::from_codes({9, 0, 0, 8}).is_identity());
    EXPECT_EQ(BlockTableau::identity(2).codes, (std::vector<std::uint64_t>{9, 0, 0, 9}));
}

TEST(BlockTableau, GatesOnTheTwoQubitIdentity) {
    BlockTableau column = BlockTableau::identity(2);
    column.apply_column_side({ActionKind::cx, 0, 1});
    EXPECT_EQ(column.codes, (std::vector<std::uint64_t>{9, 1, 8, 9}));
    BlockTableau row = BlockTableau::identity(2);
    row.apply_row_side({ActionKind::cx, 0, 1});
    EXPECT_EQ(row.codes, column.codes);

    BlockTableau h = BlockTableau::identity(2);
    h.apply_column_side({ActionKind::h, 0, 0});
    EXPECT_EQ(h.codes, (std::vector<std::uint64_t>{6, 0, 0, 9}));
    BlockTableau s = BlockTableau::identity(2);
    s.apply_column_side({ActionKind::s, 0, 0});
    EXPECT_EQ(s.codes, (std::vector<std::uint64_t>{11, 0, 0, 9}));
}

TEST(BlockTableau, TheTenthEntryTakesNoPartInGates) {
    BlockTableau tableau = BlockTableau::from_codes({9, 0, 0, 0, 9, 0, 0, 0, 9, 15});
    for (const Action& action : all_actions(3)) {
        tableau.apply_column_side(action);
        tableau.apply_row_side(action);
    }
    EXPECT_EQ(tableau.codes[9], 15u);
}

// Every pair of codes in every block position of a 2-qubit tableau, which
// covers the h and s maps for all 16 codes and the cx steps for all 256 (x, y).
TEST(BlockTableau, SidesAreRightAndLeftMultiplicationForAllTwoQubitGrids) {
    const std::vector<Action> actions = all_actions(2);
    std::vector<BitMatrix> gates;
    for (const Action& action : actions) gates.push_back(gate_matrix(action, 2));
    int mismatches = 0;
    for (std::uint64_t word = 0; word < (1u << 16) && mismatches < 5; ++word) {
        const std::vector<std::uint64_t> codes = {word & 15, (word >> 4) & 15, (word >> 8) & 15, word >> 12};
        const BitMatrix matrix = decode(codes, 2);
        for (std::size_t a = 0; a < actions.size(); ++a) {
            BlockTableau column = BlockTableau::from_codes(codes);
            column.apply_column_side(actions[a]);
            BlockTableau row = BlockTableau::from_codes(codes);
            row.apply_row_side(actions[a]);
            if (!(decode(column.codes, 2) == matrix * gates[a]) || !(decode(row.codes, 2) == gates[a] * matrix)) {
                ADD_FAILURE() << describe(actions[a]) << " on grid " << word;
                ++mismatches;
            }
        }
    }
}

TEST(BlockTableau, SidesAreRightAndLeftMultiplicationOnRandomGrids) {
    RandomGenerator random(11);
    for (std::uint64_t n : {1, 3, 4, 6}) {
        const std::vector<Action> actions = all_actions(n);
        for (int trial = 0; trial < 30; ++trial) {
            const std::vector<std::uint64_t> codes = random_codes(n, random);
            const Action action = actions[random.below(actions.size())];
            BlockTableau column = BlockTableau::from_codes(codes);
            column.apply_column_side(action);
            BlockTableau row = BlockTableau::from_codes(codes);
            row.apply_row_side(action);
            EXPECT_EQ(decode(column.codes, n), decode(codes, n) * gate_matrix(action, n)) << describe(action);
            EXPECT_EQ(decode(row.codes, n), gate_matrix(action, n) * decode(codes, n)) << describe(action);
            // Every gate is its own inverse on the unsigned grid, on either side.
            column.apply_column_side(action);
            row.apply_row_side(action);
            EXPECT_EQ(column.codes, codes) << describe(action);
            EXPECT_EQ(row.codes, codes) << describe(action);
        }
    }
}

TEST(InverseView, WithTheTransposeMapIsTheMatrixInverse) {
    RandomGenerator random(12);
    for (std::uint64_t n : {1, 2, 3, 5, 7}) {
        const std::vector<std::uint64_t> map = transpose_map(n);
        for (int trial = 0; trial < 20; ++trial) {
            const std::vector<std::uint64_t> codes = random_clifford(n, random);
            EXPECT_EQ(decode(inverse_view(codes, map), n), inverse(decode(codes, n))) << "n = " << n;
        }
    }
}

TEST(InverseView, AllSixteenCodesSwapTheirDiagonalBits) {
    const std::vector<std::uint64_t> expected = {0, 8, 2, 10, 4, 12, 6, 14, 1, 9, 3, 11, 5, 13, 7, 15};
    std::vector<std::uint64_t> codes(16), map(16);
    for (std::uint64_t u = 0; u < 16; ++u) codes[u] = map[u] = u;
    EXPECT_EQ(inverse_view(codes, map), expected);
}

TEST(InverseView, RowSideTurnsIntoColumnSide) {
    RandomGenerator random(13);
    for (std::uint64_t n : {1, 2, 4, 5}) {
        const std::vector<std::uint64_t> map = transpose_map(n);
        for (const Action& action : all_actions(n)) {
            const std::vector<std::uint64_t> codes = random_codes(n, random);
            BlockTableau row = BlockTableau::from_codes(codes);
            row.apply_row_side(action);
            BlockTableau column = BlockTableau::from_codes(inverse_view(codes, map));
            column.apply_column_side(action);
            EXPECT_EQ(inverse_view(row.codes, map), column.codes) << describe(action);
        }
    }
}

TEST(BlockTableau, BrokenInvariantsAreFaults) {
    BlockTableau tableau = BlockTableau::identity(3);
    try {
        tableau.apply_column_side({ActionKind::sx, 0, 0});
        ADD_FAILURE() << "sx was applied";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "Unsupported operation for Cliffords.");
    }
    EXPECT_THROW(tableau.apply_row_side({ActionKind::sx, 1, 0}), InternalFault);
    EXPECT_THROW(tableau.apply_column_side({ActionKind::h, 3, 0}), InternalFault);
    EXPECT_THROW(tableau.apply_row_side({ActionKind::cx, 0, 3}), InternalFault);
    EXPECT_THROW(tableau.apply_row_side({ActionKind::cx, 1, 1}), InternalFault);

    BlockTableau bad = BlockTableau::from_codes({16, 0, 0, 9});
    EXPECT_THROW(bad.apply_column_side({ActionKind::h, 0, 0}), InternalFault);
    EXPECT_THROW(bad.apply_row_side({ActionKind::cx, 1, 0}), InternalFault);
    EXPECT_THROW(inverse_view(bad.codes, transpose_map(2)), InternalFault);
    EXPECT_THROW(inverse_view(std::vector<std::uint64_t>{9, 0, 0, 9}, std::vector<std::uint64_t>{4}), InternalFault);
}

}  // namespace
}  // namespace korvex::clifford
