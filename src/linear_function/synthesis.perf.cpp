// Steps per second of the linear-function rollout: one network evaluation,
// one Gumbel-max draw and one row addition per step (a 9-qubit step should
// take under 10 us), and the CPU time of whole run calls.
//
// Usage: linear_function_synthesis_perf [seconds per size, default 1]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "linear_function/models.hpp"
#include "linear_function/synthesis.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;
using namespace korvex::linear_function;

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// An invertible matrix far from the identity: the identity after a long
// random walk of row additions along the model's edges.
std::vector<float> scrambled(const BuiltinModelSpec& table_row, RandomGenerator& random) {
    const std::uint64_t n = table_row.qubits;
    std::vector<float> matrix(n * n, 0.0f);
    for (std::uint64_t r = 0; r < n; ++r) matrix[r * n + r] = 1.0f;
    for (int step = 0; step < 1000; ++step) {
        const auto [control, target] = table_row.actions[random.below(2 * (n - 1))];
        for (std::uint64_t k = 0; k < n; ++k) {
            matrix[target * n + k] = std::fabs(matrix[control * n + k] - matrix[target * n + k]);
        }
    }
    return matrix;
}

// Rollout steps on a live matrix, driven here rather than through whole
// attempts, which for an untrained model may never reach the identity; the
// cost of a step does not depend on the weights.
// The machine is shared, so the figure is the fastest of many rounds of
// thread CPU time, next to the wall-clock mean.
void measure(const LinearFunctionModels& models, std::uint64_t model_id, double seconds) {
    const BuiltinModelSpec& table_row = builtin_model_table()[model_id];
    RandomGenerator random(20261213 + model_id);
    std::vector<float> matrix = scrambled(table_row, random);
    StepScratch scratch;
    QubitPairList gates;
    constexpr int round_steps = 200;
    gates.reserve(round_steps);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t steps = 0;
    double elapsed = 0.0;
    double fastest_round = INFINITY;
    while (elapsed < seconds) {
        gates.clear();
        const double round_start = thread_cpu_seconds();
        for (int i = 0; i < round_steps; ++i) {
            rollout_step(models.networks[model_id], table_row, matrix, scratch, random, gates);
        }
        fastest_round = std::min(fastest_round, thread_cpu_seconds() - round_start);
        steps += round_steps;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double step_us = 1e6 * fastest_round / round_steps;
    std::printf("model %2llu (n = %llu): %6.2f us/step = %7.0f steps/s (fastest round of CPU time); "
                "wall-clock mean %6.2f us/step\n",
                static_cast<unsigned long long>(model_id), static_cast<unsigned long long>(table_row.qubits), step_us,
                1e6 / step_us, 1e6 * elapsed / static_cast<double>(steps));
}

// Whole synthesize calls on the 3-qubit model, which even an untrained network
// finishes: the rate includes the identity tests, the input check and the
// result list.
void measure_synthesize(const LinearFunctionModels& models, double seconds) {
    const BuiltinModelSpec& table_row = builtin_model_table()[0];
    RandomGenerator random(7);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t steps = 0;
    std::uint64_t calls = 0;
    double elapsed = 0.0;
    while (elapsed < seconds) {
        std::vector<float> matrix = scrambled(table_row, random);
        Result<QubitPairList> result = synthesize(models, 0, matrix, random);
        if (!result) {
            std::printf("synthesize failed: %s\n", result.failure().message.c_str());
            return;
        }
        steps += result.value().size();
        ++calls;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("synthesize, model 0: %llu calls, %.1f gates per call, %9.0f gates/s\n",
                static_cast<unsigned long long>(calls), static_cast<double>(steps) / static_cast<double>(calls),
                static_cast<double>(steps) / elapsed);
}

// A uniformly random invertible matrix, by rejection of singular ones.
std::vector<float> uniform_invertible(std::uint64_t n, RandomGenerator& random) {
    for (;;) {
        std::vector<std::uint32_t> rows(n);
        for (auto& row : rows) row = static_cast<std::uint32_t>(random.next_u64() & ((1u << n) - 1));
        std::vector<std::uint32_t> reduced = rows;
        bool invertible = true;
        for (std::uint64_t column = 0; column < n && invertible; ++column) {
            std::uint64_t pivot = column;
            while (pivot < n && ((reduced[pivot] >> column) & 1u) == 0) ++pivot;
            if (pivot == n) {
                invertible = false;
                break;
            }
            std::swap(reduced[column], reduced[pivot]);
            for (std::uint64_t r = 0; r < n; ++r) {
                if (r != column && ((reduced[r] >> column) & 1u)) reduced[r] ^= reduced[column];
            }
        }
        if (!invertible) continue;
        std::vector<float> matrix(n * n);
        for (std::uint64_t r = 0; r < n; ++r) {
            for (std::uint64_t k = 0; k < n; ++k) matrix[r * n + k] = static_cast<float>((rows[r] >> k) & 1u);
        }
        return matrix;
    }
}

// Whole run(id, 100, M) calls on uniform targets, as the harness makes them:
// the median CPU time of a call and the mean length it returns.
void measure_run(const LinearFunctionModels& models, std::uint64_t model_id, int calls) {
    const BuiltinModelSpec& table_row = builtin_model_table()[model_id];
    RandomGenerator random(2026 + model_id);
    std::vector<double> seconds;
    double gates = 0.0;
    for (int call = 0; call < calls; ++call) {
        const std::vector<float> matrix = uniform_invertible(table_row.qubits, random);
        const double start = thread_cpu_seconds();
        const Result<QubitPairList> result = run(models, model_id, 100, matrix, random);
        seconds.push_back(thread_cpu_seconds() - start);
        if (!result) {
            std::printf("run failed: %s\n", result.failure().message.c_str());
            return;
        }
        gates += static_cast<double>(result.value().size());
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("run(%2llu, 100, M), n = %llu: median %6.1f ms of CPU over %d uniform targets, mean %.1f CNOTs\n",
                static_cast<unsigned long long>(model_id), static_cast<unsigned long long>(table_row.qubits),
                1e3 * seconds[seconds.size() / 2], calls, gates / calls);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const auto load_start = std::chrono::steady_clock::now();
    const LinearFunctionModels models = load_linear_function_models();
    const double load_ms =
        1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
    std::printf("loading 29 networks: %.1f ms\n", load_ms);
    // Model ids 0, 5 and 19 are the first of 3, 6 and 9 qubits.
    for (const std::uint64_t model_id : {0ull, 5ull, 19ull}) measure(models, model_id, seconds);
    measure_synthesize(models, seconds);
    // The trained models of 6, 8 and 9 qubits.
    for (const std::uint64_t model_id : {5ull, 13ull, 19ull}) measure_run(models, model_id, 20);
    return 0;
}
