#pragma once
/// Gate records of the Clifford and Pauli-network results, and the metrics by
/// which their `run` methods rank circuits.

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/model_config.hpp"
#include "support/types.hpp"

namespace korvex::clifford {

/// One gate of a result circuit; the host sees (name, (q0, q1), (extra.0, extra.1)).
struct NamedGate {
    /// "h", "s", "sx", "cx", or a rotation name of the Pauli-network engine.
    std::string name;
    /// (q0, q1); q1 is 0 for one-qubit gates.
    QubitPair qubits{0, 0};
    /// (0, 0) for h, s, sx, cx; (rotation index, sign) for rx, ry, rz.
    std::pair<std::uint64_t, std::int8_t> extra{0, 0};

    bool operator==(const NamedGate&) const = default;
};

using NamedGateList = std::vector<NamedGate>;

/// Ranking of a result circuit. The member order is the comparison order, so
/// the defaulted ordering is lexicographic and "better" means "less".
struct CircuitMetrics {
    /// Layers when only "cx" gates are counted.
    std::uint64_t cx_depth = 0;
    /// Number of "cx" gates.
    std::uint64_t cx_count = 0;
    /// Layers of the "h", "s" and "cx" gates.
    std::uint64_t depth = 0;
    /// Number of "h", "s" and "cx" gates.
    std::uint64_t gate_count = 0;

    auto operator<=>(const CircuitMetrics&) const = default;
};

/// The record of a chosen action: ("h" | "s" | "sx", (q0, 0)) or ("cx", (q0, q1)), extra (0, 0).
NamedGate to_named_gate(const common::Action& action);

/// Metrics of `gates` on n qubits. Only "h", "s" and "cx" count; every other
/// name (sx, rotations) is skipped. A counted gate on a qubit of n or more is
/// an internal fault.
CircuitMetrics circuit_metrics(std::span<const NamedGate> gates, std::uint64_t qubits);

}  // namespace korvex::clifford
