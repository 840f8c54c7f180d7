#include "clifford/circuit.hpp"

#include <algorithm>

#include "support/fault.hpp"

namespace korvex::clifford {

NamedGate to_named_gate(const common::Action& action) {
    switch (action.kind) {
        case common::ActionKind::h:
            return NamedGate{"h", {action.first, 0}, {0, 0}};
        case common::ActionKind::s:
            return NamedGate{"s", {action.first, 0}, {0, 0}};
        case common::ActionKind::sx:
            return NamedGate{"sx", {action.first, 0}, {0, 0}};
        case common::ActionKind::cx:
            return NamedGate{"cx", {action.first, action.second}, {0, 0}};
    }
    raise_fault("unknown action kind");
}

CircuitMetrics circuit_metrics(std::span<const NamedGate> gates, std::uint64_t qubits) {
    // A gate's level is one above the highest level on its qubits, starting
    // from level 0, so the levels in use are always 0..max and the layer count
    // is the highest level plus one: a running maximum replaces a set of levels.
    // Levels are kept up to the highest counted qubit only: `qubits` comes from
    // the host's configuration, and a count near 2^31 would otherwise ask for
    // gigabytes per call. A qubit at or beyond `qubits` still faults below.
    std::uint64_t width = 0;
    for (const NamedGate& gate : gates) {
        if (gate.name == "h" || gate.name == "s") {
            width = std::max(width, gate.qubits.first + 1);
        } else if (gate.name == "cx") {
            width = std::max({width, gate.qubits.first + 1, gate.qubits.second + 1});
        }
    }
    width = std::min(width, qubits);
    std::vector<std::int64_t> level_all(width, -1);
    std::vector<std::int64_t> level_cx(width, -1);
    std::int64_t top_all = -1;
    std::int64_t top_cx = -1;
    CircuitMetrics metrics;
    for (const NamedGate& gate : gates) {
        if (gate.name == "h" || gate.name == "s") {
            metrics.gate_count += 1;
            std::int64_t& level = at(level_all, gate.qubits.first);
            level += 1;
            top_all = std::max(top_all, level);
        } else if (gate.name == "cx") {
            metrics.cx_count += 1;
            metrics.gate_count += 1;
            std::int64_t& all0 = at(level_all, gate.qubits.first);
            std::int64_t& all1 = at(level_all, gate.qubits.second);
            const std::int64_t v = std::max(all0, all1) + 1;
            all0 = all1 = v;
            std::int64_t& cx0 = at(level_cx, gate.qubits.first);
            std::int64_t& cx1 = at(level_cx, gate.qubits.second);
            const std::int64_t w = std::max(cx0, cx1) + 1;
            cx0 = cx1 = w;
            top_all = std::max(top_all, v);
            top_cx = std::max(top_cx, w);
        }
    }
    metrics.depth = static_cast<std::uint64_t>(top_all + 1);
    metrics.cx_depth = static_cast<std::uint64_t>(top_cx + 1);
    return metrics;
}

}  // namespace korvex::clifford
