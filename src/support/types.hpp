#pragma once
/// Plain values shared by the engines and the host layer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvex {

/// An ordered pair of qubit indices: a gate (q1, q2), a swap or a coupling edge.
using QubitPair = std::pair<std::uint64_t, std::uint64_t>;
/// Hash of a qubit pair, for maps keyed by ordered pairs.
struct QubitPairHash {
    std::size_t operator()(const QubitPair& pair) const noexcept {
        return std::hash<std::uint64_t>{}(pair.first * 0x9E3779B97F4A7C15ull ^ pair.second);
    }
};

/// Gates or swaps in circuit order; the host sees a list of 2-tuples.
using QubitPairList = std::vector<QubitPair>;
/// A list of index lists: permutations of qubits, cells or action indices.
using IndexLists = std::vector<std::vector<std::uint64_t>>;

/// One model description of the host: configuration key to text value.
using TextMap = std::unordered_map<std::string, std::string>;
/// The host's `model_info`: one text map per model.
using ModelInfoList = std::vector<TextMap>;
/// Model name to its coupling-map edges (`cmap`).
using CouplingMaps = std::unordered_map<std::string, std::vector<QubitPair>>;
/// Model name to index lists (`valid_perms`, `act_perms`).
using IndexListsByModel = std::unordered_map<std::string, IndexLists>;
/// One host action gate: a name ("h", "s", "cx", ...) and its qubit indices.
using GateSpec = std::pair<std::string, std::vector<std::uint64_t>>;
/// Model name to its action gates (`act_gates`).
using GateSpecsByModel = std::unordered_map<std::string, std::vector<GateSpec>>;

}  // namespace korvex
