#pragma once
/// The router's host-facing driver: `route` from the trivial layout and
/// `transpile` with its search over start layouts, both over parallel runs.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/result.hpp"
#include "support/types.hpp"

namespace korvex::routing {

class RoutingPolicy;

/// The value of `dists` that marks a pair of qubits with no path between them.
inline constexpr std::int32_t dists_max_value = 2147483647;

/// One gate in host form: (code, (q0, q1)).
struct HostGate {
    std::uint64_t code = 0;
    QubitPair qubits{0, 0};
};

/// Error rate of a two-qubit gate per ordered physical pair.
using ErrorMap = std::unordered_map<QubitPair, double, QubitPairHash>;

/// The device description and ranking of one call, shared read-only by its runs.
struct Device {
    std::vector<QubitPair> coupling_map;
    std::vector<std::vector<std::int32_t>> dists;
    ErrorMap err_map;
    std::vector<std::string> metrics_names;
    std::uint64_t num_qubits = 0;
};

/// Largest `num_qubits` a call accepts. Every run sizes its layouts and
/// per-qubit tables by it, each on its own thread, so a count near 2^31 would
/// ask for tens of gigabytes per run and end in a swap storm or the kernel's
/// OOM kill instead of an error; its distance table could not be held anyway.
inline constexpr std::uint64_t max_device_qubits = std::uint64_t{1} << 20;

/// Decision steps a routing run may take before it gives up.
inline constexpr std::uint64_t max_routing_steps = 200'000'000;

/// The fixed settings of a `CircuitRouting` instance.
struct RouterSettings {
    bool absorb_leading_swaps_in_route = false;
    bool absorb_leading_swaps_in_transpile = true;
    /// Step cap of every run; a call whose runs all reach it fails.
    std::uint64_t max_steps = max_routing_steps;
};

/// The layout search of `transpile`.
struct TranspileOptions {
    std::uint64_t runs = 0;
    std::uint64_t inner_its = 0;
    std::uint64_t its = 0;
    std::uint64_t shots = 0;
    IndexLists layout;
    std::uint64_t max_seconds = 0;
};

/// A routed circuit and its layouts (start, phys_to_log, log_to_phys).
struct RoutedCircuit {
    std::vector<HostGate> gates;
    std::vector<std::uint64_t> start;
    std::vector<std::uint64_t> phys_to_log;
    std::vector<std::uint64_t> log_to_phys;
};

/// Routes `circuit` from the trivial layout with `runs` parallel runs.
Result<RoutedCircuit> route(const RouterSettings& settings, const std::vector<HostGate>& circuit, std::uint64_t runs,
                            const Device& device);

/// Routes `circuit` over the given start layouts, alternating passes, within a time limit.
Result<RoutedCircuit> transpile(const RouterSettings& settings, const std::vector<HostGate>& circuit,
                                const TranspileOptions& options, const Device& device);

/// `route` with `policy` in place of the module's own (tests and benchmarks).
Result<RoutedCircuit> route(const RouterSettings& settings, const std::vector<HostGate>& circuit, std::uint64_t runs,
                            const Device& device, const RoutingPolicy& policy);
/// `transpile` with `policy` in place of the module's own (tests and benchmarks).
Result<RoutedCircuit> transpile(const RouterSettings& settings, const std::vector<HostGate>& circuit,
                                const TranspileOptions& options, const Device& device, const RoutingPolicy& policy);

/// The indices of `values` ordered by increasing value, equal values in index
/// order; for a permutation, its inverse.
std::vector<std::uint64_t> argsort(const std::vector<std::uint64_t>& values);

}  // namespace korvex::routing
