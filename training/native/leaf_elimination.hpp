/// Leaf elimination on a tree, the Clifford trainer's classical expert: for
/// a leaf of the remaining tree, single-qubit gates and CNOTs on tree edges
/// turn the images of X_leaf and Z_leaf into X_leaf and Z_leaf; the leaf is
/// dropped and the rest is a smaller tree; at each stage the leaf that costs
/// the fewest CNOTs (the lowest-numbered among equals) is taken. Gates act on
/// the row side. The trainer's numpy reducer (training/clifford/expert.py) is
/// the reference; this one exists because labelling every successor of every
/// state under every symmetry took most of a training run in numpy.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvex::training {

/// Gates the reduction spends on one tableau.
struct ReductionCount {
    std::int64_t cnots = 0;
    std::int64_t singles = 0;
};

/// One gate of a reduction: h (kind 0) or s (1) on `first`, or cx (2) from `first` to `second`, applied
/// after the operator (row side) or before it (column side).
struct ReductionGate {
    bool column_side = false;
    std::uint8_t kind = 0;
    std::uint8_t first = 0;
    std::uint8_t second = 0;
};

/// A tree coupling map on `qubits` qubits (at most `max_qubits`).
struct Tree {
    static constexpr std::size_t max_qubits = 16;
    std::size_t qubits = 0;
    std::vector<std::pair<std::size_t, std::size_t>> edges;
};

/// Reduces one tableau of qubits x qubits block codes (cell (i, j) at
/// i * qubits + j; on qubit i, bits 8 and 2: the X and Z parts of the image
/// of X_j, bits 4 and 1: those of the image of Z_j). Requires a symplectic tableau; raises an
/// internal fault if the reduction does not end at the identity.
///
/// `dressed` also tries, for every leaf, each of the six single-qubit
/// Cliffords on the leaf's column side first (which of the images P, Q and
/// PQ of its X and Z is folded first changes the CNOTs, not the result),
/// and keeps the cheapest: 7-10% fewer CNOTs on uniform 4- to 9-qubit
/// Cliffords, for about 1.5 to 2 times the work (each pair is priced on
/// the leaf's column alone).
///
/// With `gates`, the reduction's gates in the order applied: applying them
/// to the tableau, each on its side, gives the identity.
ReductionCount leaf_elimination_count(std::span<const std::uint8_t> codes, const Tree& tree, bool dressed = false,
                                      std::vector<ReductionGate>* gates = nullptr);

/// The expert's cost of each of the tableaux laid end to end in `codes`:
/// cx_cost per CNOT plus one per single-qubit gate.
std::vector<std::int64_t> leaf_elimination_costs(std::span<const std::uint8_t> codes, const Tree& tree,
                                                 std::int64_t cx_cost, bool dressed = false);

}  // namespace korvex::training
