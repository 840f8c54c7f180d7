/*
 * Turns a routed gate list into the numbers by which runs are compared. Each gate is expanded into
 * its cost in two-qubit updates, which advance the shared counters, the per-qubit layer tables and
 * the fidelity product. Metrics are read from that state without changing it, and a score lists
 * them in the caller's name order, so the first name weighs most in a comparison.
 */
#include "routing/metrics.hpp"

#include <algorithm>
#include <limits>

#include "support/fault.hpp"

namespace korvex::routing {
namespace {

// Only ASCII letters occur in the metric names, and the one non-ASCII
// character whose full Unicode lower case is a single ASCII letter (U+212A
// KELVIN SIGN, lower-cased to "k") lower-cases to a letter no name contains,
// so ASCII lower-casing matches exactly the names full lower-casing matches.
bool equals_lower_case(std::string_view name, std::string_view lower) noexcept {
    if (name.size() != lower.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The fraction is cut off, not rounded; a fidelity of 0.75 gives 250000.
std::uint64_t parts_per_million_lost(double fidelity) noexcept {
    const double value = (1.0 - fidelity) * 1000000.0;
    if (!(value > 0.0)) return 0;  // also NaN
    // The bound is 2^64, since converting a double that large to a 64-bit integer is undefined.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

Score worst_score() { return Score{std::numeric_limits<std::uint64_t>::max()}; }

bool better_score(const Score& s, const Score& t) noexcept {
    return std::lexicographical_compare(s.begin(), s.end(), t.begin(), t.end());
}

RoutingMetrics::RoutingMetrics(std::uint64_t num_qubits, const std::vector<std::string>& names,
                               const ErrorMap& err_map)
    : depth_(num_qubits, -1), cx_depth_(num_qubits, -1), names_(names), errors_(err_map) {}

void RoutingMetrics::add_two_qubit(std::uint64_t a, std::uint64_t b) {
    ++cx_count_;
    ++gate_count_;
    if (!errors_.empty()) {
        const auto found = errors_.find(QubitPair{a, b});
        // A pair without a known error leaves the product as it is, as if its error were 0.
        if (found != errors_.end()) fidelity_ *= 1.0 - found->second;
    }
    // Both indices are checked here, which covers the plain subscripts below, as the two tables
    // have the same size. An update lands one layer after the later qubit: depths 2 and 0 both
    // become 3.
    const std::int64_t layer = std::max(at(depth_, a), at(depth_, b)) + 1;
    depth_[a] = depth_[b] = layer;
    const std::int64_t cx_layer = std::max(cx_depth_[a], cx_depth_[b]) + 1;
    cx_depth_[a] = cx_depth_[b] = cx_layer;
    deepest_layer_ = std::max(deepest_layer_, layer);
    deepest_cx_layer_ = std::max(deepest_cx_layer_, cx_layer);
}

void RoutingMetrics::add_gate(const RoutingGate& gate) {
    const std::uint64_t cost = gate_cost(gate);
    // A cost of 3 adds three layers on the same pair; a cost of 0 changes nothing.
    for (std::uint64_t i = 0; i < cost; ++i) add_two_qubit(gate.q0, gate.q1);
}

std::uint64_t RoutingMetrics::value(std::string_view name) const {
    if (equals_lower_case(name, "noise")) return parts_per_million_lost(fidelity_);
    if (equals_lower_case(name, "n_cnots")) return cx_count_;
    if (equals_lower_case(name, "n_gates")) return gate_count_;
    // With no updates the deepest layer is still -1, so the result is 0.
    if (equals_lower_case(name, "cnot_layers")) return static_cast<std::uint64_t>(deepest_cx_layer_ + 1);
    if (equals_lower_case(name, "layers")) return static_cast<std::uint64_t>(deepest_layer_ + 1);
    raise_fault("This should be impossible");
}

Score RoutingMetrics::score() const {
    Score result;
    result.reserve(names_.size());
    for (const std::string& name : names_) result.push_back(value(name));
    return result;
}

}  // namespace korvex::routing
