#pragma once
/// Helpers shared by the routing tests and benchmark: devices built from
/// coupling maps with breadth-first distances, and a hand-built stand-in
/// policy that routes greedily, for as long as the embedded policy is untrained.

#include <cstdint>
#include <cstring>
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

/// A rows x columns grid, row-major qubit numbers.
inline std::vector<QubitPair> grid(std::uint64_t rows, std::uint64_t columns) {
    std::vector<QubitPair> edges;
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < columns; ++c) {
            const std::uint64_t q = r * columns + c;
            if (c + 1 < columns) edges.push_back({q, q + 1});
            if (r + 1 < rows) edges.push_back({q, q + columns});
        }
    }
    return edges;
}

/// 64-bit FNV-1a over words: fingerprints of routing runs that must not change
/// when the router is only made faster.
class Digest {
public:
    void add(std::uint64_t word) {
        for (int byte = 0; byte < 8; ++byte) {
            value_ ^= (word >> (8 * byte)) & 0xff;
            value_ *= 0x100000001b3ull;
        }
    }
    void add_float(float value) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        add(bits);
    }
    void add_all(const std::vector<std::uint64_t>& words) {
        add(words.size());
        for (std::uint64_t word : words) add(word);
    }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 0xcbf29ce484222325ull;
};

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
