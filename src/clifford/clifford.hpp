#pragma once
/// The block tableau of a Clifford operator: its 2n x 2n symplectic matrix over
/// GF(2) held as an n x n grid of 2 x 2 blocks, one 4-bit code per block, and
/// the gate applications of the synthesis environment on either side.
///
/// Reading of the codes. Block (i, j) is [[m11, m12], [m21, m22]] with code
/// 8 m11 + 4 m12 + 2 m21 + m22. Its left column belongs to the image of X_j and
/// its right column to the image of Z_j; the top row is the X component on
/// qubit i and the bottom row its Z component. So rows 2i, 2i + 1 and columns
/// 2j, 2j + 1 of the matrix hold block (i, j), and column 2j (2j + 1) is the
/// image of X_j (Z_j). With "cx" (q0, q1) meaning control q0, target q1, the
/// operator h(0) followed by cx(0, 1) is [6, 1, 4, 9]. The codes carry no signs,
/// so everything here holds up to a layer of Pauli gates.

#include <cstdint>
#include <span>
#include <vector>

#include "common/model_config.hpp"

namespace korvex::clifford {

/// An n x n grid of block codes, row-major: cell (i, j) at i * n + j.
struct BlockTableau {
    /// Qubit count.
    std::uint64_t n = 0;
    /// At least n * n codes (0..15); positions from n * n on are carried along and never read.
    std::vector<std::uint64_t> codes;

    /// Takes a flat code list; n is the square root of its length in single
    /// precision, truncated.
    static BlockTableau from_codes(std::vector<std::uint64_t> codes);
    /// The identity of n qubits: 9 on the diagonal, 0 elsewhere.
    static BlockTableau identity(std::uint64_t n);

    /// True when the grid is the identity (always for n = 0).
    bool is_identity() const;

    /// Applies `action` to the block columns: the matrix is multiplied on the
    /// right by the gate's matrix, as when the gate is put before the operator
    /// in circuit order. `sx`, a qubit of n or more, a cx on one qubit or a
    /// code of 16 or more is an internal fault.
    void apply_column_side(const common::Action& action);
    /// Applies `action` to the block rows: the matrix is multiplied on the left,
    /// as when the gate is put after the operator in circuit order. Faults as
    /// the column side.
    void apply_row_side(const common::Action& action);
};

/// The block with its m11 and m22 exchanged; the code must be below 16.
std::uint64_t inverse_code(std::uint64_t code);

/// out[i] := inverse_code(codes[index_map[i]]) for every i of `index_map`;
/// `out` must be as long as `index_map`. With the transpose map
/// (entry l * n + m is m * n + l) this is the tableau of the inverse operator.
void inverse_view(std::span<const std::uint64_t> codes, std::span<const std::uint64_t> index_map,
                  std::span<std::uint64_t> out);

/// The inverse view in a new sequence.
std::vector<std::uint64_t> inverse_view(std::span<const std::uint64_t> codes,
                                        std::span<const std::uint64_t> index_map);

/// The transpose map of n qubits: entry l * n + m is m * n + l.
std::vector<std::uint64_t> transpose_map(std::uint64_t n);

}  // namespace korvex::clifford
