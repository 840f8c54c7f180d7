#pragma once
/// Reads of the caller's device description (coupling map and distance
/// table) and the check that finds gates no sequence of swaps can route.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "routing/dag.hpp"
#include "routing/routing.hpp"
#include "support/fault.hpp"
#include "support/types.hpp"

namespace korvex::routing {

/// The distance table: row p, column q is the distance from p to q.
using DistanceTable = std::vector<std::vector<std::int32_t>>;

/// Per physical qubit, the ids of the coupling edges that touch it, in edge
/// order; an edge (a, a) appears twice. An endpoint at or beyond `num_qubits`
/// is an internal fault.
IndexLists build_incident_edges(const std::vector<QubitPair>& coupling_map, std::uint64_t num_qubits);

/// `dists`[p][q], checked against the table's bounds.
inline std::int32_t distance(const DistanceTable& dists, std::uint64_t p, std::uint64_t q) {
    return at(at(dists, p), q);
}

/// Whether a two-qubit gate may run on p and q as they stand: distance below 2.
inline bool coupled(const DistanceTable& dists, std::uint64_t p, std::uint64_t q) { return distance(dists, p, q) < 2; }

/// Reads of the distance table for a routing run's step loop: from one
/// contiguous copy of the n x n pairs of the device's qubits when the table
/// holds all of them, and through `distance` (checked) for every other read,
/// so a short row faults exactly where it would. Copies share the flat table.
class DistanceReader {
public:
    DistanceReader(const DistanceTable& dists, std::uint64_t num_qubits);

    [[gnu::always_inline]] std::int32_t operator()(std::uint64_t p, std::uint64_t q) const {
        if (p < size_ && q < size_) return flat_[p * size_ + q];
        return distance(*dists_, p, q);
    }

private:
    const DistanceTable* dists_;
    std::shared_ptr<const std::vector<std::int32_t>> storage_;
    const std::int32_t* flat_ = nullptr;
    /// The side of the flat table; 0 when the table lacks a pair.
    std::uint64_t size_ = 0;
};

/// The position of the first gate of `gates` (on physical qubits, as placed at
/// the start of a run) that no sequence of swaps along `coupling_map` can bring
/// onto a coupled pair: swaps move a qubit's label only within its connected
/// component. A gate naming a qubit at or beyond `num_qubits`, or a pair whose
/// distance is missing from the table, is never reported (the run itself
/// faults on it). An invalid coupling edge is an internal fault.
std::optional<std::uint64_t> first_unroutable_gate(const std::vector<RoutingGate>& gates, const Device& device);

}  // namespace korvex::routing
