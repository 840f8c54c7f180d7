#pragma once
/// Helpers shared by the routing tests and benchmark: devices built from
/// coupling maps with breadth-first distances, and a hand-built stand-in
/// policy that routes greedily, for as long as the embedded policy is untrained.

#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "routing/policy.hpp"
#include "routing/routing.hpp"

namespace korvex::routing::testing {

/// Breadth-first distances over the coupling map; unreachable pairs get the
/// largest int32.
inline std::vector<std::vector<std::int32_t>> bfs_distances(const std::vector<QubitPair>& edges,
                                                            std::uint64_t num_qubits) {
    std::vector<std::vector<std::uint64_t>> neighbours(num_qubits);
    for (const auto& [a, b] : edges) {
        neighbours[a].push_back(b);
        neighbours[b].push_back(a);
    }
    std::vector<std::vector<std::int32_t>> dists(num_qubits,
                                                 std::vector<std::int32_t>(num_qubits, dists_max_value));
    for (std::uint64_t source = 0; source < num_qubits; ++source) {
        std::deque<std::uint64_t> queue{source};
        dists[source][source] = 0;
        while (!queue.empty()) {
            const std::uint64_t here = queue.front();
            queue.pop_front();
            for (std::uint64_t next : neighbours[here]) {
                if (dists[source][next] != dists_max_value) continue;
                dists[source][next] = dists[source][here] + 1;
                queue.push_back(next);
            }
        }
    }
    return dists;
}

inline Device make_device(const std::vector<QubitPair>& edges, std::uint64_t num_qubits,
                          std::vector<std::string> metrics = {"n_cnots", "layers"}) {
    Device device;
    device.coupling_map = edges;
    device.dists = bfs_distances(edges, num_qubits);
    device.metrics_names = std::move(metrics);
    device.num_qubits = num_qubits;
    return device;
}

/// The 27-qubit heavy-hex map of a Falcon-class device.
inline std::vector<QubitPair> heavy_hex_27() {
    return {{0, 1},   {1, 2},   {2, 3},   {3, 5},   {1, 4},   {4, 7},   {5, 8},   {6, 7},   {7, 10},  {8, 9},
            {8, 11},  {10, 12}, {11, 14}, {12, 13}, {12, 15}, {13, 14}, {14, 16}, {15, 18}, {16, 19}, {17, 18},
            {18, 21}, {19, 20}, {19, 22}, {21, 23}, {22, 25}, {23, 24}, {24, 25}, {25, 26}};
}

/// A policy whose slot k scores the signs of its features with weights
/// 128, 64, ..., 1 from layer 0 down (rectified): it swaps the first
/// candidate that brings the earliest layer it changes closer, and otherwise
/// slot 0, a random candidate since candidates are shuffled. Never an empty slot
/// while a candidate exists, since ties go to the lower slot.
inline RoutingPolicy greedy_policy() {
    std::vector<float> b1(policy_hidden_count, 0.0f);
    std::vector<float> w1(policy_feature_count * policy_hidden_count, 0.0f);
    std::vector<float> w2(policy_hidden_count * policy_slot_count, 0.0f);
    std::vector<float> b2(policy_slot_count, 0.0f);
    for (std::size_t k = 0; k < policy_slot_count; ++k) {
        for (std::size_t layer = 0; layer < 8; ++layer) {
            w1[(8 * k + layer) * policy_hidden_count + k] = static_cast<float>(1 << (7 - layer));
        }
        w2[k * policy_slot_count + k] = 1.0f;
    }
    return RoutingPolicy(b1, w1, w2, b2);
}

}  // namespace korvex::routing::testing
