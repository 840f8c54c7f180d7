#pragma once
// Test-only oracle of the Clifford tests: plain 2n x 2n matrices over GF(2),
// written from the gates' action on Paulis rather than from block maps.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/model_config.hpp"

namespace korvex::clifford::gf2_oracle {

using common::Action;
using common::ActionKind;

// Column 2j (2j + 1) is the image of X_j (Z_j); row 2i (2i + 1) is the X (Z)
// component on qubit i.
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

inline BitMatrix decode(const std::vector<std::uint64_t>& codes, std::size_t n) {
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
inline BitMatrix inverse(BitMatrix m) {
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

inline BitMatrix gate_matrix(const Action& action, std::size_t n) {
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

inline std::string describe(const Action& a) {
    const char* names[] = {"h", "s", "sx", "cx"};
    std::string text = names[static_cast<int>(a.kind)] + std::string("(") + std::to_string(a.first);
    if (a.kind == ActionKind::cx) text += "," + std::to_string(a.second);
    return text + ")";
}

inline std::vector<Action> all_actions(std::uint64_t n) {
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

// The codes of a matrix, read as decode reads them.
inline std::vector<std::uint64_t> encode(const BitMatrix& m, std::size_t n) {
    std::vector<std::uint64_t> codes(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            codes[i * n + j] = 8u * m.rows[2 * i][2 * j] + 4u * m.rows[2 * i][2 * j + 1] +
                               2u * m.rows[2 * i + 1][2 * j] + m.rows[2 * i + 1][2 * j + 1];
        }
    }
    return codes;
}

// The matrix of a circuit given in gate order: the last gate multiplies first.
inline BitMatrix circuit_matrix(const std::vector<Action>& gates, std::size_t n) {
    BitMatrix m = BitMatrix::identity(2 * n);
    for (const Action& gate : gates) m = gate_matrix(gate, n) * m;
    return m;
}

}  // namespace korvex::clifford::gf2_oracle
