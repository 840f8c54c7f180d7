#include "routing/routing.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "routing/device.hpp"
#include "routing/env.hpp"
#include "routing/policy.hpp"
#include "support/fault.hpp"
#include "support/random.hpp"

namespace korvex::routing {
namespace {

std::vector<std::uint64_t> identity(std::uint64_t n) {
    std::vector<std::uint64_t> labels(n);
    std::iota(labels.begin(), labels.end(), std::uint64_t{0});
    return labels;
}

/// The result a call starts from: no gates, identity layouts, the worst score.
RoutingResult empty_result(std::uint64_t num_qubits) {
    RoutingResult result;
    result.start = identity(num_qubits);
    result.phys_to_log = result.start;
    result.log_to_phys = result.start;
    result.score = worst_score();
    return result;
}

std::vector<RoutingGate> to_routing_gates(const std::vector<HostGate>& circuit) {
    std::vector<RoutingGate> gates;
    gates.reserve(circuit.size());
    for (std::uint64_t i = 0; i < circuit.size(); ++i) {
        gates.push_back(gate_from_host(circuit[i].code, circuit[i].qubits.first, circuit[i].qubits.second, i));
    }
    return gates;
}

RoutedCircuit to_routed_circuit(const RoutingResult& result) {
    RoutedCircuit routed;
    routed.gates.reserve(result.gates.size());
    for (const RoutingGate& gate : result.gates) routed.gates.push_back({host_code(gate), {gate.q0, gate.q1}});
    routed.start = result.start;
    routed.phys_to_log = result.phys_to_log;
    routed.log_to_phys = result.log_to_phys;
    return routed;
}

Failure incomplete_failure(std::uint64_t max_steps) {
    return Failure{"Routing could not complete the circuit: every run reached its limit of " +
                   std::to_string(max_steps) + " steps with gates left unrouted"};
}

std::string unroutable_message(const std::vector<HostGate>& circuit, std::uint64_t index) {
    const HostGate& gate = circuit[index];
    return "Cannot route gate " + std::to_string(index) + " (code " + std::to_string(gate.code) + " on qubits (" +
           std::to_string(gate.qubits.first) + ", " + std::to_string(gate.qubits.second) +
           ")): the coupling map can never bring its qubits onto a coupled pair";
}

/// One routing run on its own thread. Nothing may escape a thread, so every
/// fault is caught here, reported with its source location, and noted.
struct RunSlot {
    std::optional<RoutingResult> result;
    bool faulted = false;
};

void run_on_thread(RunSlot& slot, const std::vector<RoutingGate>& gates, const Device& device, bool absorb,
                   const RoutingPolicy& policy, std::uint64_t max_steps) {
    try {
        slot.result = run_episode(gates, device, absorb, policy, thread_generator(), max_steps);
    } catch (const InternalFault& fault) {
        slot.faulted = true;
        std::fprintf(stderr, "korvex: internal fault in a routing run at %s: %s\n", fault.location().c_str(),
                     fault.what());
    } catch (const std::exception& error) {
        slot.faulted = true;
        std::fprintf(stderr, "korvex: internal fault in a routing run at %s:%d: %s\n", __FILE__, __LINE__,
                     error.what());
    } catch (...) {
        slot.faulted = true;
        std::fprintf(stderr, "korvex: internal fault in a routing run at %s:%d: unknown exception\n", __FILE__,
                     __LINE__);
    }
}

/// `runs` parallel runs of `gates`; the best complete result by score, the
/// earlier run winning ties. With no runs, the empty result; when every run
/// stopped at its step cap, a failure. A fault in any run ends the call with
/// "Thread panicked" once all runs have finished.
Result<RoutingResult> best_of_runs(const std::vector<RoutingGate>& gates, std::uint64_t runs, bool absorb,
                                   std::uint64_t max_steps, const Device& device, const RoutingPolicy& policy) {
    RoutingResult best = empty_result(device.num_qubits);
    if (runs == 0) return best;
    std::vector<RunSlot> slots(runs);
    std::vector<std::thread> threads;
    threads.reserve(runs);
    bool started_all = true;
    for (std::uint64_t r = 0; r < runs; ++r) {
        try {
            threads.emplace_back(run_on_thread, std::ref(slots[r]), std::cref(gates), std::cref(device), absorb,
                                 std::cref(policy), max_steps);
        } catch (const std::system_error&) {
            started_all = false;
            break;
        }
    }
    bool panicked = false;
    bool any_complete = false;
    for (std::uint64_t r = 0; r < threads.size(); ++r) {
        threads[r].join();
        RunSlot& slot = slots[r];
        panicked = panicked || slot.faulted;
        if (!slot.result) continue;
        // A run stopped by its step cap lacks gates: never a result.
        if (!slot.result->complete) {
            slot.result.reset();
            continue;
        }
        // A complete run without gates is a valid result too: its swaps may all
        // have been folded into its layouts. The first complete run is taken
        // whatever its score: a score at the maximum must not leave the empty
        // result standing for a circuit that has gates.
        if (!any_complete || better_score(slot.result->score, best.score)) best = std::move(*slot.result);
        any_complete = true;
        slot.result.reset();
    }
    if (!started_all) raise_fault("could not start a routing thread");
    if (panicked) raise_fault("Thread panicked");
    if (!any_complete) return incomplete_failure(max_steps);
    return best;
}

std::vector<RoutingGate> relabelled(const std::vector<RoutingGate>& gates, const std::vector<std::uint64_t>& map) {
    std::vector<RoutingGate> result = gates;
    for (RoutingGate& gate : result) {
        gate.q0 = at(map, gate.q0);
        gate.q1 = at(map, gate.q1);
    }
    return result;
}

/// The gates of `gates` with their qubits read through `layout`, or nothing
/// when a qubit lies beyond it (the search faults on that shot when it gets there).
std::optional<std::vector<RoutingGate>> placed_if_possible(const std::vector<RoutingGate>& gates,
                                                           const std::vector<std::uint64_t>& layout) {
    for (const RoutingGate& gate : gates) {
        if (gate.q0 >= layout.size() || gate.q1 >= layout.size()) return std::nullopt;
    }
    return relabelled(gates, layout);
}

/// Refuses a device too large to route before anything is sized by it.
void check_device_size(const Device& device) {
    if (device.num_qubits > max_device_qubits) {
        raise_fault("num_qubits " + std::to_string(device.num_qubits) + " exceeds the largest device routed (" +
                    std::to_string(max_device_qubits) + " qubits)");
    }
}

}  // namespace

std::vector<std::uint64_t> argsort(const std::vector<std::uint64_t>& values) {
    std::vector<std::uint64_t> order = identity(values.size());
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return values[a] < values[b]; });
    return order;
}

Result<RoutedCircuit> route(const RouterSettings& settings, const std::vector<HostGate>& circuit, std::uint64_t runs,
                            const Device& device, const RoutingPolicy& policy) {
    check_device_size(device);
    const std::vector<RoutingGate> gates = to_routing_gates(circuit);
    if (runs > 0) {
        // Runs place label i on physical qubit i.
        if (const auto unroutable = first_unroutable_gate(gates, device)) {
            return Failure{unroutable_message(circuit, *unroutable)};
        }
    }
    Result<RoutingResult> best =
        best_of_runs(gates, runs, settings.absorb_leading_swaps_in_route, settings.max_steps, device, policy);
    if (!best) return best.failure();
    return to_routed_circuit(best.value());
}

Result<RoutedCircuit> transpile(const RouterSettings& settings, const std::vector<HostGate>& circuit,
                                const TranspileOptions& options, const Device& device, const RoutingPolicy& policy) {
    using Clock = std::chrono::steady_clock;
    check_device_size(device);
    const std::vector<RoutingGate> gates = to_routing_gates(circuit);
    const std::uint64_t n = device.num_qubits;
    const bool absorb = settings.absorb_leading_swaps_in_transpile;
    RoutingResult best = empty_result(n);
    bool found = false;
    const Clock::time_point began = Clock::now();
    const auto limit = std::chrono::duration<double>(static_cast<double>(options.max_seconds));

    // Fail at once, before any routing, when a start layout puts a gate where
    // no swaps can make it runnable.
    if (options.runs > 0 && options.inner_its > 0 && options.its > 0) {
        const std::uint64_t checked = std::min<std::uint64_t>(options.shots, options.layout.size());
        for (std::uint64_t s = 0; s < checked; ++s) {
            const auto placed = placed_if_possible(gates, options.layout[s]);
            if (!placed) continue;
            if (const auto unroutable = first_unroutable_gate(*placed, device)) {
                return Failure{unroutable_message(circuit, *unroutable) + " in start layout " + std::to_string(s)};
            }
        }
    }

    // A pass's circuit names each qubit by the physical qubit it occupies when
    // the pass starts; cur[i] is that label for circuit qubit i.
    for (std::uint64_t s = 0; s < options.shots; ++s) {
        const std::vector<std::uint64_t>& lay = at(options.layout, s);
        std::vector<RoutingGate> start_gates = relabelled(gates, lay);
        std::vector<std::uint64_t> start_labels(n);
        for (std::uint64_t i = 0; i < n; ++i) start_labels[i] = at(lay, i);

        for (std::uint64_t it = 0; it < options.its; ++it) {
            std::vector<RoutingGate> g = start_gates;
            std::vector<std::uint64_t> cur = start_labels;
            for (std::uint64_t p = 0; p < options.inner_its; ++p) {
                const bool reversed = p % 2 == 1;
                if (reversed) std::reverse(g.begin(), g.end());
                Result<RoutingResult> pass = best_of_runs(g, options.runs, absorb, settings.max_steps, device, policy);
                if (!pass) return pass.failure();
                RoutingResult& res = pass.value();
                // Label -> physical qubit where the routed gates, read forwards, start.
                std::vector<std::uint64_t> start_position;
                // Physical qubit -> label where they end, for the reported layout.
                std::vector<std::uint64_t> end_labels;
                if (reversed) {
                    std::reverse(res.gates.begin(), res.gates.end());
                    std::reverse(g.begin(), g.end());
                    // Read forwards, the reversed pass starts where it ended and
                    // ends where it started.
                    start_position = res.log_to_phys;
                    res.log_to_phys = argsort(res.start);
                    end_labels = res.start;
                } else {
                    start_position = argsort(res.start);
                    end_labels = res.phys_to_log;
                }
                // With no runs a pass yields only the empty starting result.
                if ((!found && options.runs > 0) || better_score(res.score, best.score)) {
                    found = true;
                    best.gates = res.gates;
                    best.score = res.score;
                    std::vector<std::uint64_t> circuit_start(n);
                    std::vector<std::uint64_t> circuit_end(n);
                    for (std::uint64_t i = 0; i < n; ++i) {
                        circuit_start[i] = at(start_position, at(cur, i));
                        circuit_end[i] = at(res.log_to_phys, cur[i]);
                    }
                    best.start = argsort(circuit_start);
                    best.log_to_phys = std::move(circuit_end);
                    const std::vector<std::uint64_t> circuit_of_label = argsort(cur);
                    best.phys_to_log.assign(end_labels.size(), 0);
                    for (std::uint64_t q = 0; q < end_labels.size(); ++q) {
                        best.phys_to_log[q] = at(circuit_of_label, end_labels[q]);
                    }
                    start_gates = g;
                    start_labels = cur;
                }
                // The next pass starts where this one's run ended.
                const std::vector<std::uint64_t> position = argsort(res.phys_to_log);
                g = relabelled(g, position);
                for (std::uint64_t& label : cur) label = at(position, label);
                if (Clock::now() - began > limit) return to_routed_circuit(best);
            }
        }
    }
    return to_routed_circuit(best);
}

Result<RoutedCircuit> route(const RouterSettings& settings, const std::vector<HostGate>& circuit, std::uint64_t runs,
                            const Device& device) {
    return route(settings, circuit, runs, device, RoutingPolicy::embedded());
}

Result<RoutedCircuit> transpile(const RouterSettings& settings, const std::vector<HostGate>& circuit,
                                const TranspileOptions& options, const Device& device) {
    return transpile(settings, circuit, options, device, RoutingPolicy::embedded());
}

}  // namespace korvex::routing
