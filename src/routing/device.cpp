/*
 * Prepares what a routing run reads about the device: the edges touching each qubit, a flat copy
 * of the distance table for quick lookups, and an early answer to whether some gate can never
 * reach a coupled pair. That answer combines connected components, which bound where a label can
 * travel, with the distance table, which decides where a gate may run.
 */
#include "routing/device.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "support/fault.hpp"

namespace korvex::routing {
namespace {

/// Connected components of the coupling graph, by union-find.
class Components {
public:
    // Unions the ends of each edge, then groups the qubits by representative in ascending order.
    // Grouping has to wait for the last union, because a root can change until then; lists under a
    // non-root index stay empty.
    Components(const std::vector<QubitPair>& coupling_map, std::uint64_t num_qubits) : parent_(num_qubits) {
        std::iota(parent_.begin(), parent_.end(), std::uint64_t{0});
        for (const auto& [a, b] : coupling_map) {
            expect(a < num_qubits && b < num_qubits, "coupling map names a qubit beyond num_qubits");
            parent_[root(a)] = root(b);
        }
        members_.resize(num_qubits);
        for (std::uint64_t q = 0; q < num_qubits; ++q) members_[root(q)].push_back(q);
    }

    // Shortens the path on the way by linking a visited qubit to its grandparent, so it cannot be
    // const. The representative itself does not change, which keeps members_ valid.
    std::uint64_t root(std::uint64_t q) {
        while (parent_[q] != q) q = parent_[q] = parent_[parent_[q]];
        return q;
    }
    const std::vector<std::uint64_t>& members(std::uint64_t root) const { return members_[root]; }

private:
    std::vector<std::uint64_t> parent_;
    std::vector<std::vector<std::uint64_t>> members_;
};

// A missing entry cannot prove a pair uncoupled: the run will fault on it.
bool may_be_coupled(const DistanceTable& dists, std::uint64_t p, std::uint64_t q) {
    if (p >= dists.size() || q >= dists[p].size()) return true;
    return dists[p][q] < 2;
}

}  // namespace

IndexLists build_incident_edges(const std::vector<QubitPair>& coupling_map, std::uint64_t num_qubits) {
    IndexLists incident(num_qubits);
    for (std::uint64_t edge = 0; edge < coupling_map.size(); ++edge) {
        const auto& [a, b] = coupling_map[edge];
        expect(a < num_qubits && b < num_qubits, "coupling map names a qubit beyond num_qubits");
        incident[a].push_back(edge);
        incident[b].push_back(edge);
    }
    return incident;
}

DistanceReader::DistanceReader(const DistanceTable& dists, std::uint64_t num_qubits) : dists_(&dists) {
    // Returning early leaves size_ at 0, which sends each read to the checked path.
    if (dists.size() < num_qubits) return;
    for (std::uint64_t p = 0; p < num_qubits; ++p) {
        if (dists[p].size() < num_qubits) return;
    }
    auto flat = std::make_shared<std::vector<std::int32_t>>(num_qubits * num_qubits);
    for (std::uint64_t p = 0; p < num_qubits; ++p) {
        std::copy_n(dists[p].begin(), num_qubits, flat->begin() + static_cast<std::ptrdiff_t>(p * num_qubits));
    }
    // Moving the shared pointer leaves the vector's buffer in place, so flat_ stays valid here and
    // in copies that share storage_.
    flat_ = flat->data();
    storage_ = std::move(flat);
    size_ = num_qubits;
}

std::optional<std::uint64_t> first_unroutable_gate(const std::vector<RoutingGate>& gates, const Device& device) {
    const std::uint64_t n = device.num_qubits;
    // Built before the gates are looked at, so a bad edge faults even for an empty gate list.
    Components components(device.coupling_map, n);
    // Answers per pair of components: a component pair is scanned at most once.
    std::unordered_map<QubitPair, bool, QubitPairHash> reachable;
    const auto can_meet = [&](std::uint64_t first_root, std::uint64_t second_root, bool one_qubit) {
        // Adding n keeps one-qubit answers apart from two-qubit ones: with n = 4 and root 1, a
        // gate naming one qubit twice uses key (5, 1), a gate on two qubits of that component (1,
        // 1).
        const QubitPair key{one_qubit ? n + first_root : first_root, second_root};
        const auto known = reachable.find(key);
        if (known != reachable.end()) return known->second;
        bool found = false;
        for (std::uint64_t p : components.members(first_root)) {
            if (one_qubit) {
                found = may_be_coupled(device.dists, p, p);
            } else {
                for (std::uint64_t q : components.members(second_root)) {
                    // Two different labels cannot sit on one qubit, so p == q is no meeting place
                    // for them.
                    if (p != q && may_be_coupled(device.dists, p, q)) {
                        found = true;
                        break;
                    }
                }
            }
            if (found) break;
        }
        reachable.emplace(key, found);
        return found;
    };
    for (std::uint64_t index = 0; index < gates.size(); ++index) {
        const RoutingGate& gate = gates[index];
        if (gate.q0 >= n || gate.q1 >= n) continue;
        const bool one_qubit = gate.q0 == gate.q1;
        if (!can_meet(components.root(gate.q0), components.root(gate.q1), one_qubit)) return index;
    }
    return std::nullopt;
}

}  // namespace korvex::routing
