#pragma once
/// The score of a routed circuit: one unsigned value per caller-chosen metric
/// name, compared lexicographically (smaller is better).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "routing/dag.hpp"
#include "routing/routing.hpp"

namespace korvex::routing {

/// One value per metric name, in the order of the names.
using Score = std::vector<std::uint64_t>;

/// The score a run starts from and any first result beats: [2^64 - 1].
Score worst_score();

/// Whether score `s` is better than `t`: lexicographically smaller as unsigned
/// values, a proper prefix being smaller; equal scores are not better.
bool better_score(const Score& s, const Score& t) noexcept;

/// Accumulates the metrics of one routed gate list, fed gate by gate in order.
class RoutingMetrics {
public:
    /// `names` and `err_map` must outlive the accumulator (they are the call's
    /// read-only inputs, shared by its runs).
    RoutingMetrics(std::uint64_t num_qubits, const std::vector<std::string>& names, const ErrorMap& err_map);

    /// One two-qubit update on physical qubits a and b; either at or beyond
    /// the qubit count is an internal fault.
    void add_two_qubit(std::uint64_t a, std::uint64_t b);
    /// The updates a gate stands for: its cost, all on its ordered pair.
    void add_gate(const RoutingGate& gate);
    /// The value of one metric, the name matched regardless of letter case;
    /// an unknown name is the internal fault "This should be impossible".
    std::uint64_t value(std::string_view name) const;
    /// The value of every name, in order.
    Score score() const;

private:
    /// Per physical qubit, the two-qubit layer of its latest update (-1 before any).
    std::vector<std::int64_t> depth_;
    /// A second layer table, updated by the same rule as `depth_`.
    std::vector<std::int64_t> cx_depth_;
    // Layers grow by at most one above the deepest layer so far, starting at
    // 0, so the set of layer values ever written is exactly 0 .. deepest: the
    // number of distinct values is the deepest layer plus one.
    std::int64_t deepest_layer_ = -1;
    std::int64_t deepest_cx_layer_ = -1;
    const std::vector<std::string>& names_;
    const ErrorMap& errors_;
    std::uint64_t cx_count_ = 0;
    std::uint64_t gate_count_ = 0;
    /// Product of (1 - error) over the updates on pairs with a known error.
    double fidelity_ = 1.0;
};

}  // namespace korvex::routing
