// Policy steps per second of the permutation search for the 8- and 33-qubit
// networks. A step is one relabelling, one inverse draw and one network
// evaluation (n column additions of 512, then 512 x 256 and 256 x A). Both
// sizes should run at about 20 000 steps per second (50 us a step) on one
// core of the development machine: the 512 x 256 product and the 768
// single-precision tanh calls take nearly all of it, and neither depends on n.
//
// Usage: permutation_synthesis_perf [CPU seconds per model, default 2]

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <sstream>

#include "permutation/attempt.hpp"

namespace {

using korvex::IndexLists;
using korvex::QubitPair;
using korvex::RandomGenerator;
namespace common = korvex::common;
namespace permutation = korvex::permutation;

struct Setup {
    const char* name;
    std::uint64_t qubits;
    std::vector<QubitPair> edges;
};

std::vector<std::uint64_t> identity(std::uint64_t n) {
    std::vector<std::uint64_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::uint64_t{0});
    return perm;
}

std::vector<QubitPair> line_with_extra(std::uint64_t n, std::uint64_t edges) {
    std::vector<QubitPair> map;
    for (std::uint64_t i = 0; i + 1 < n; ++i) map.emplace_back(i, i + 1);
    for (std::uint64_t i = 0; map.size() < edges; ++i) map.emplace_back(i, i + 2);
    return map;
}

void measure(const Setup& setup, double seconds) {
    std::vector<std::uint64_t> reversal = identity(setup.qubits);
    std::reverse(reversal.begin(), reversal.end());
    const korvex::ModelInfoList info = {{{"model_name", setup.name},
                                         {"qubits", std::to_string(setup.qubits)},
                                         {"coupling_map_hash", "bench"},
                                         {"default_n_steps", "1000"}}};
    std::ostringstream messages;
    const common::PermutationModels models = common::build_permutation_models(
        info, {{setup.name, setup.edges}}, {{setup.name, IndexLists{identity(setup.qubits), reversal}}},
        "/models/permutation-ai-models", messages);
    if (models.empty()) {
        std::cerr << messages.str();
        std::exit(1);
    }
    const common::PermutationModel& model = models.at(setup.name);

    korvex::models::DenseScratch dense;
    const permutation::Policy network = permutation::greedy_policy(model.network, dense);
    std::uint64_t steps = 0;
    const permutation::Policy counted = [&](std::span<const std::uint64_t> ones) {
        ++steps;
        return network(ones);
    };
    RandomGenerator random(12345);
    permutation::AttemptScratch scratch;
    std::uint64_t attempts = 0;
    std::uint64_t solved = 0;
    // Process CPU time, so that a busy machine slows the figure less.
    const std::clock_t start = std::clock();
    double elapsed = 0.0;
    while (elapsed < seconds) {
        // A uniformly random target keeps the policy busy for many steps.
        std::vector<std::uint64_t> data = identity(setup.qubits);
        for (std::uint64_t i = data.size(); i > 1; --i) std::swap(data[i - 1], data[random.below(i)]);
        solved += permutation::attempt(model, std::move(data), random, counted, scratch).ok();
        ++attempts;
        elapsed = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    }
    std::printf("%-32s %2llu qubits: %9.0f steps/s (%.1f us/step, %llu steps, %llu attempts, %llu solved)\n",
                setup.name, static_cast<unsigned long long>(setup.qubits), steps / elapsed, 1e6 * elapsed / steps,
                static_cast<unsigned long long>(steps), static_cast<unsigned long long>(attempts),
                static_cast<unsigned long long>(solved));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    // Each network has one output per coupling edge plus the no-op.
    measure({"permutation_sb3_8qL_v1", 8, line_with_extra(8, 7)}, seconds);
    measure({"permutation_sb3_33q_tovask_v1", 33, line_with_extra(33, 34)}, seconds);
    return 0;
}
