/*
 * Checks the block tableau against plain bit matrices. Codes are decoded into a 2n x 2n matrix
 * over GF(2), the gate or inverse is computed there by ordinary matrix arithmetic, and the result
 * must match the decoded output of the tableau. Two-qubit grids are covered exhaustively and other
 * sizes by random samples. Small cases with literal codes pin down the encoding itself, and the
 * last test covers the inputs that must end in a fault.
 */
#include "clifford/clifford.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault.hpp"
#include "support/random.hpp"
#include "clifford/gf2_oracle.test.hpp"

namespace korvex::clifford {
namespace {

using common::Action;
using common::ActionKind;
using namespace gf2_oracle;

// These grids need not describe a Clifford and may be singular. That is enough for the gate tests,
// because multiplying by a gate matrix is defined for any grid.
std::vector<std::uint64_t> random_codes(std::uint64_t n, RandomGenerator& random) {
    std::vector<std::uint64_t> codes(n * n);
    for (auto& code : codes) code = random.below(16);
    return codes;
}

// The codes of a random Clifford, built by the oracle from random gates.
std::vector<std::uint64_t> random_clifford(std::uint64_t n, RandomGenerator& random) {
    // Each gate multiplies on the left, so it follows the earlier ones in circuit order. A product
    // of gate matrices is always invertible and symplectic, which the inverse test relies on.
    const std::vector<Action> actions = all_actions(n);
    BitMatrix m = BitMatrix::identity(2 * n);
    for (int g = 0; g < 40; ++g) m = gate_matrix(actions[random.below(actions.size())], n) * m;
    return encode(m, n);
}

TEST(BlockTableau, IdentityAndSizeFromTheListLength) {
    EXPECT_TRUE(BlockTableau::from_codes({9, 0, 0, 0, 9, 0, 0, 0, 9}).is_identity());
    const BlockTableau with_tail = BlockTableau::from_codes({9, 0, 0, 0, 9, 0, 0, 0, 9, 5});
    EXPECT_EQ(with_tail.n, 3u);
    EXPECT_TRUE(with_tail.is_identity());
    const BlockTableau empty = BlockTableau::from_codes({});
    EXPECT_EQ(empty.n, 0u);
    EXPECT_TRUE(empty.is_identity());
    // The root of 8 is about 2.83 and is truncated, so the last four codes lie outside the grid.
    EXPECT_EQ(BlockTableau::from_codes(std::vector<std::uint64_t>(8, 0)).n, 2u);
    EXPECT_FALSE(BlockTableau::from_codes({9, 0, 1, 9}).is_identity());
    // Code 8 lacks the m22 bit, so a diagonal block that is only half right must be rejected.
    EXPECT_FALSE(BlockTableau::from_codes({9, 0, 0, 8}).is_identity());
    EXPECT_EQ(BlockTableau::identity(2).codes, (std::vector<std::uint64_t>{9, 0, 0, 9}));
}

TEST(BlockTableau, GatesOnTheTwoQubitIdentity) {
    BlockTableau column = BlockTableau::identity(2);
    column.apply_column_side({ActionKind::cx, 0, 1});
    EXPECT_EQ(column.codes, (std::vector<std::uint64_t>{9, 1, 8, 9}));
    BlockTableau row = BlockTableau::identity(2);
    row.apply_row_side({ActionKind::cx, 0, 1});
    // Multiplying the identity by the gate gives the gate's own matrix on either side, so both
    // grids agree.
    EXPECT_EQ(row.codes, column.codes);

    BlockTableau h = BlockTableau::identity(2);
    h.apply_column_side({ActionKind::h, 0, 0});
    // h swaps the block's two columns, turning 9 (m11, m22) into 6 (m12, m21).
    EXPECT_EQ(h.codes, (std::vector<std::uint64_t>{6, 0, 0, 9}));
    BlockTableau s = BlockTableau::identity(2);
    s.apply_column_side({ActionKind::s, 0, 0});
    EXPECT_EQ(s.codes, (std::vector<std::uint64_t>{11, 0, 0, 9}));
}

TEST(BlockTableau, TheTenthEntryTakesNoPartInGates) {
    // Ten codes give n = 3, so index 9 lies just past the nine cells and must keep its value
    // through every gate on both sides.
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
    // A 16-bit word holds the four codes of a grid, so 65536 words cover every grid. The mismatch
    // limit is tested between grids and keeps a broken map from flooding the output.
    for (std::uint64_t word = 0; word < (1u << 16) && mismatches < 5; ++word) {
        // The top code needs no mask because the word stays below 2^16.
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
    // Size 2 is left to the exhaustive test above. For n = 1 the action list holds only h and s,
    // since cx needs two different qubits.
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
            // This holds even for s: its square is Z, a Pauli gate, which the unsigned codes do
            // not record.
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
            // A random grid would not do here: the block formula gives the true inverse only for
            // symplectic matrices, and the oracle's elimination fails the test on a singular one.
            const std::vector<std::uint64_t> codes = random_clifford(n, random);
            EXPECT_EQ(decode(inverse_view(codes, map), n), inverse(decode(codes, n))) << "n = " << n;
        }
    }
}

TEST(InverseView, AllSixteenCodesSwapTheirDiagonalBits) {
    // The index map is the plain identity, so only the change within a block shows. Code 3 (m21,
    // m22) becomes 10 (m11, m21), while 2, 4 and 6 stay as they are.
    const std::vector<std::uint64_t> expected = {0, 8, 2, 10, 4, 12, 6, 14, 1, 9, 3, 11, 5, 13, 7, 15};
    std::vector<std::uint64_t> codes(16), map(16);
    for (std::uint64_t u = 0; u < 16; ++u) codes[u] = map[u] = u;
    EXPECT_EQ(inverse_view(codes, map), expected);
}

// Inverting a product reverses its order, so a gate multiplied on the left before the view equals
// the same gate on the right after it, each gate being its own inverse on unsigned grids. The view
// reverses products for any grid, which is why random codes suffice.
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
        // Reached only if the call returns without throwing, which would otherwise let the test
        // pass unnoticed.
        ADD_FAILURE() << "sx was applied";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "Unsupported operation for Cliffords.");
    }
    EXPECT_THROW(tableau.apply_row_side({ActionKind::sx, 1, 0}), InternalFault);
    // Qubits run from 0 to 2 here, so 3 is the first index out of range.
    EXPECT_THROW(tableau.apply_column_side({ActionKind::h, 3, 0}), InternalFault);
    EXPECT_THROW(tableau.apply_row_side({ActionKind::cx, 0, 3}), InternalFault);
    EXPECT_THROW(tableau.apply_row_side({ActionKind::cx, 1, 1}), InternalFault);

    // Building the tableau accepts the 16; the fault comes when an operation reads that cell.
    BlockTableau bad = BlockTableau::from_codes({16, 0, 0, 9});
    EXPECT_THROW(bad.apply_column_side({ActionKind::h, 0, 0}), InternalFault);
    // With control 1 and target 0 the bad code is the second operand of the first step, so this
    // reaches the check on y, not the one on x.
    EXPECT_THROW(bad.apply_row_side({ActionKind::cx, 1, 0}), InternalFault);
    EXPECT_THROW(inverse_view(bad.codes, transpose_map(2)), InternalFault);
    // Index 4 is one past the four codes, so the position is at fault here, not a code.
    EXPECT_THROW(inverse_view(std::vector<std::uint64_t>{9, 0, 0, 9}, std::vector<std::uint64_t>{4}), InternalFault);
}

}  // namespace
}  // namespace korvex::clifford
