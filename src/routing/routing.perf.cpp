// Benchmark of route and transpile on the 27-qubit heavy-hex map with random
// circuits of 100, 1,000 and 10,000 two-qubit gates: seconds per call and
// input gates per second.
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

#include <chrono>
#include <cstdio>
#include <ctime>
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

int main() {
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
