// Steps per second of the Clifford rollout: one relabelled (and on half of the
// steps inverse) observation, one network evaluation and one gate on the
// tableau per step. The dense layers take almost all of it (the convolution
// table and the tableau work are below 2 %). A 9-qubit step (first layer
// 512 x 1296, about 0.8 M multiply-adds) should take under 100 us on an idle
// AVX2 core; a 3-qubit step under 30 us.
//
// Usage: clifford_synthesis_perf [seconds per model, default 1]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clifford/clifford.hpp"
#include "clifford/synthesis.hpp"
#include "models/catalogue.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;
using namespace korvex::clifford;

// h and s on every qubit and cx both ways along a line: 4n - 2 actions.
std::vector<common::Action> line_actions(std::uint64_t n) {
    std::vector<common::Action> actions;
    for (std::uint64_t q = 0; q < n; ++q) {
        actions.push_back({common::ActionKind::h, q, 0});
        actions.push_back({common::ActionKind::s, q, 0});
    }
    for (std::uint64_t q = 0; q + 1 < n; ++q) {
        actions.push_back({common::ActionKind::cx, q, q + 1});
        actions.push_back({common::ActionKind::cx, q + 1, q});
    }
    return actions;
}

class CountingChooser final : public ActionChooser {
public:
    explicit CountingChooser(const models::ConvPolicyNetwork& network) : policy_(network) {}
    std::size_t choose(const StepView& step) override {
        ++steps;
        return policy_.choose(step);
    }
    std::uint64_t steps = 0;

private:
    PolicyChooser policy_;
};

void measure(const std::string& name, std::uint64_t n, double seconds) {
    common::CliffordModel model;
    model.qubits = n;
    model.step_limit = 1000;
    model.actions = line_actions(n);
    std::vector<std::uint64_t> cells(n * n), outputs(model.actions.size());
    for (std::uint64_t i = 0; i < cells.size(); ++i) cells[i] = i;
    for (std::uint64_t i = 0; i < outputs.size(); ++i) outputs[i] = i;
    model.valid_perms = {cells};
    model.act_perms = {outputs};
    model.transpose_map = transpose_map(n);
    Result<models::ConvPolicyNetwork> network =
        models::load_conv_policy("/models/clifford-ai-models/" + name + ".safetensors", n);
    if (!network) {
        std::printf("%s: %s\n", name.c_str(), network.failure().message.c_str());
        std::exit(1);
    }
    model.network = std::move(network).value();

    RandomGenerator random(1);
    BlockTableau scrambled = BlockTableau::identity(n);
    for (int g = 0; g < 500; ++g) scrambled.apply_column_side(model.actions[random.below(model.actions.size())]);

    CountingChooser chooser(model.network);
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    while (elapsed < seconds) {
        (void)attempt(model, scrambled.codes, random, chooser);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("%-16s n=%llu  %8.2f us/step  (%llu steps)\n", name.c_str(), static_cast<unsigned long long>(n),
                1e6 * elapsed / static_cast<double>(chooser.steps), static_cast<unsigned long long>(chooser.steps));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    measure("mc_ft_3qL_v2", 3, seconds);
    measure("vec_4qL_v1", 4, seconds);
    measure("vec_ft_6qL_v1", 6, seconds);
    measure("mc_ft_7qH_v3", 7, seconds);
    measure("vec_9qL_v4", 9, seconds);
    return 0;
}
