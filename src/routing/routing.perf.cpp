// Benchmark of route and transpile on the 27-qubit heavy-hex map with random
// circuits of 100, 1,000 and 10,000 two-qubit gates: seconds per call and
// input gates per second. With --harness, the routing harness's maps and
// circuit sizes with the embedded policy instead (see harness_workloads).
//
// Until the routing policy is trained, the embedded untrained network picks
// empty candidate slots nearly every step and never finishes a circuit that
// needs swaps, so the calls below use the greedy stand-in policy of the tests
// (same network shape, same evaluation cost). The embedded policy's decision
// loop is timed separately, over a fixed number of steps.
//
// Measured in processor time on the shared 2-core build machine under heavy
// load (which slows even plain arithmetic about threefold): route with one
// run about 19,000 input gates per second (about 2.7 decision steps per gate
// at 17 us each), a call's cost growing linearly with the circuit and runs.
// --harness under the same load: 16.5 us per step on heavy-hex 115 (14.6 on
// heavy-hex 27, 17.0 on grid 8x8) before the lookahead layers were kept
// between swaps and the policy kernels rewritten, about 5 after.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "routing/env.hpp"
#include "routing/policy.hpp"
#include "routing/routing.hpp"
#include "routing/test_support.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;
using namespace korvex::routing;
using Clock = std::chrono::steady_clock;
using testing::Digest;
using testing::grid;

// Processor time of all threads of the process: on a shared machine the wall
// clock also counts time spent waiting for a core.
double processor_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::vector<HostGate> random_circuit(std::uint64_t gates, std::uint64_t num_qubits, RandomGenerator& random) {
    std::vector<HostGate> circuit;
    circuit.reserve(gates);
    for (std::uint64_t i = 0; i < gates; ++i) {
        const std::uint64_t a = random.below(num_qubits);
        std::uint64_t b = random.below(num_qubits - 1);
        if (b >= a) ++b;
        circuit.push_back(HostGate{random.below(4) == 0 ? 2u : 0u, {a, b}});
    }
    return circuit;
}

/// The 115-qubit heavy-hex map (seven hexagon rows) of the routing harness.
std::vector<QubitPair> heavy_hex_115() {
    return {
    {0, 49}, {0, 73}, {1, 73}, {1, 74}, {2, 74}, {2, 75}, {3, 75}, {3, 76}, {4, 76}, {4, 77}, {5, 77}, {5, 78},
    {6, 78}, {7, 49}, {7, 79}, {8, 79}, {8, 80}, {9, 80}, {9, 81}, {10, 81}, {10, 82}, {11, 82}, {11, 83},
    {12, 83}, {12, 84}, {13, 56}, {13, 84}, {14, 57}, {14, 85}, {15, 85}, {15, 86}, {16, 86}, {16, 87}, {17, 87},
    {17, 88}, {18, 88}, {18, 89}, {19, 89}, {19, 90}, {20, 56}, {20, 90}, {21, 57}, {21, 91}, {22, 91}, {22, 92},
    {23, 92}, {23, 93}, {24, 93}, {24, 94}, {25, 94}, {25, 95}, {26, 95}, {26, 96}, {27, 64}, {27, 96}, {28, 65},
    {28, 97}, {29, 97}, {29, 98}, {30, 98}, {30, 99}, {31, 99}, {31, 100}, {32, 100}, {32, 101}, {33, 101},
    {33, 102}, {34, 64}, {34, 102}, {35, 65}, {35, 103}, {36, 103}, {36, 104}, {37, 104}, {37, 105}, {38, 105},
    {38, 106}, {39, 106}, {39, 107}, {40, 107}, {40, 108}, {41, 72}, {41, 108}, {42, 109}, {43, 109}, {43, 110},
    {44, 110}, {44, 111}, {45, 111}, {45, 112}, {46, 112}, {46, 113}, {47, 113}, {47, 114}, {48, 72}, {48, 114},
    {50, 74}, {50, 80}, {51, 76}, {51, 82}, {52, 78}, {52, 84}, {53, 79}, {53, 85}, {54, 81}, {54, 87}, {55, 83},
    {55, 89}, {58, 86}, {58, 92}, {59, 88}, {59, 94}, {60, 90}, {60, 96}, {61, 91}, {61, 97}, {62, 93}, {62, 99},
    {63, 95}, {63, 101}, {66, 98}, {66, 104}, {67, 100}, {67, 106}, {68, 102}, {68, 108}, {69, 103}, {69, 109},
    {70, 105}, {70, 111}, {71, 107}, {71, 113}};
}

/// The routed gates, layouts and score of a run, in that order.
void add_result(Digest& digest, const RoutingResult& result) {
    for (const RoutingGate& gate : result.gates) {
        digest.add(static_cast<std::uint64_t>(gate.kind));
        digest.add(gate.code);
        digest.add(gate.q0);
        digest.add(gate.q1);
    }
    for (const auto* labels : {&result.start, &result.phys_to_log, &result.log_to_phys}) {
        for (std::uint64_t label : *labels) digest.add(label);
    }
    for (std::uint64_t value : result.score) digest.add(value);
    digest.add(result.complete);
}

/// The routing harness's workloads, one run each with the embedded policy
/// and a seeded generator: ten random circuits of 3n CX/CZ gates and three of
/// opaque gates on 16 qubits. Prints the processor time per decision step and
/// per routed two-qubit gate (a swap as three), and a digest of the results
/// that a change meant only to speed the router up must leave as it is.
void harness_workloads() {
    struct Workload {
        const char* name;
        std::vector<QubitPair> edges;
        std::uint64_t n;
    };
    const Workload workloads[] = {
        {"heavy-hex 27", testing::heavy_hex_27(), 27},
        {"heavy-hex 115", heavy_hex_115(), 115},
        {"grid 8x8", grid(8, 8), 64},
    };
    const RoutingPolicy& policy = RoutingPolicy::embedded();
    for (const Workload& workload : workloads) {
        const Device device = testing::make_device(workload.edges, workload.n, {"n_cnots", "layers"});
        RandomGenerator circuits(7);
        std::vector<std::vector<RoutingGate>> inputs;
        for (int k = 0; k < 13; ++k) {
            const bool opaque = k >= 10;
            const std::vector<HostGate> host = random_circuit(opaque ? 360 : 3 * workload.n, opaque ? 16 : workload.n,
                                                              circuits);
            std::vector<RoutingGate> gates;
            for (std::uint64_t i = 0; i < host.size(); ++i) {
                const std::uint64_t code = opaque ? 10 + i : host[i].code;
                gates.push_back(gate_from_host(code, host[i].qubits.first, host[i].qubits.second, i));
            }
            inputs.push_back(std::move(gates));
        }
        Digest digest;
        std::uint64_t steps = 0;
        std::uint64_t routed = 0;
        double processor = 0.0;
        for (int repeat = 0; repeat < 3; ++repeat) {
            for (std::size_t k = 0; k < inputs.size(); ++k) {
                RandomGenerator random(100 + k);
                const double begin = processor_seconds();
                RoutingEnv env(inputs[k], device, false);
                env.execute_ready();
                for (; !env.finished() && steps < max_routing_steps; ++steps) {
                    env.lookahead_layers();
                    env.shuffle_layers(random);
                    env.collect_candidates(random);
                    env.swap_features();
                    env.apply_slot(policy.choose_slot(env.features()));
                    env.execute_ready();
                }
                const RoutingResult result = env.result();
                processor += processor_seconds() - begin;
                for (const RoutingGate& gate : result.gates) routed += gate_cost(gate);
                if (repeat == 0) add_result(digest, result);
            }
        }
        std::printf("%-14s embedded policy: cpu %6.2f us/step %6.2f us/routed gate, %llu steps, digest %016llx\n",
                    workload.name, processor / static_cast<double>(steps) * 1e6,
                    processor / static_cast<double>(routed) * 1e6, static_cast<unsigned long long>(steps / 3),
                    static_cast<unsigned long long>(digest.value()));
    }
}

template <typename Call>
void report(const char* label, std::uint64_t gates, int repeats, Call&& call) {
    std::size_t output_gates = 0;
    const double processor_begin = processor_seconds();
    const Clock::time_point begin = Clock::now();
    for (int r = 0; r < repeats; ++r) {
        const Result<RoutedCircuit> result = call();
        if (!result.ok()) {
            std::printf("%-34s %6llu gates: failed: %s\n", label, static_cast<unsigned long long>(gates),
                        result.failure().message.c_str());
            return;
        }
        output_gates = result.value().gates.size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count() / repeats;
    const double processor = (processor_seconds() - processor_begin) / repeats;
    std::printf("%-30s %6llu gates: wall %8.4f s/call %8.0f gates/s | cpu %8.4f s/call %8.0f gates/s | %zu out\n",
                label, static_cast<unsigned long long>(gates), seconds, static_cast<double>(gates) / seconds,
                processor, static_cast<double>(gates) / processor, output_gates);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--harness") {
        harness_workloads();
        return 0;
    }
    const std::uint64_t n = 27;
    const Device device = testing::make_device(testing::heavy_hex_27(), n, {"n_cnots", "layers"});
    const RoutingPolicy stand_in = testing::greedy_policy();
    const RouterSettings settings;
    RandomGenerator random(2024);
    std::vector<std::uint64_t> trivial(n);
    for (std::uint64_t i = 0; i < n; ++i) trivial[i] = i;

    for (const std::uint64_t gates : {100u, 1000u, 10000u}) {
        const std::vector<HostGate> circuit = random_circuit(gates, n, random);
        const int repeats = gates <= 100 ? 20 : gates <= 1000 ? 5 : 1;
        report("route runs=1", gates, repeats, [&] { return route(settings, circuit, 1, device, stand_in); });
        report("route runs=2", gates, repeats, [&] { return route(settings, circuit, 2, device, stand_in); });
        const TranspileOptions options{1, 2, 1, 1, {trivial}, 1000};
        report("transpile runs=1 inner_its=2", gates, repeats,
               [&] { return transpile(settings, circuit, options, device, stand_in); });
    }

    // The embedded policy's decision loop: features, evaluation, swap.
    const std::vector<HostGate> circuit = random_circuit(1000, n, random);
    std::vector<RoutingGate> gates;
    for (std::uint64_t i = 0; i < circuit.size(); ++i) {
        gates.push_back(gate_from_host(circuit[i].code, circuit[i].qubits.first, circuit[i].qubits.second, i));
    }
    const std::uint64_t steps = 20000;
    const double processor_begin = processor_seconds();
    const RoutingResult capped = run_episode(gates, device, false, RoutingPolicy::embedded(), random, steps);
    const double processor = processor_seconds() - processor_begin;
    std::printf("embedded policy: %llu decision steps, cpu %.3f s (%.2f us/step), %s\n",
                static_cast<unsigned long long>(steps), processor, processor / static_cast<double>(steps) * 1e6,
                capped.complete ? "circuit complete" : "circuit incomplete at the cap");
    return 0;
}
