// Steps per second of the Pauli-network rollout, and the cost of the network
// update alone. A step is one relabelled observation, one evaluation of the
// dense policy (first layer 512 x 112..216, added column by column for the
// ones only; then 256 x 512 and A x 256) and one action on the network. The
// 256 x 512 layer dominates: a step should take under 40 us on an idle AVX2
// core for every shipped size. One action on a 6-qubit network with 200
// pending rotations (12 rows of 212 bytes, 200 string updates) should take
// well under 5 us.
//
// Usage: pauli_synthesis_perf [seconds per measurement, default 1]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/catalogue.hpp"
#include "models/safetensors.hpp"
#include "pauli/synthesis.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;
using namespace korvex::pauli;

// h, s, sx on every qubit and cx both ways along a line: 5n - 2 actions.
std::vector<common::Action> line_actions(std::uint64_t n) {
    std::vector<common::Action> actions;
    for (std::uint64_t q = 0; q < n; ++q) {
        actions.push_back({common::ActionKind::h, q, 0});
        actions.push_back({common::ActionKind::s, q, 0});
        actions.push_back({common::ActionKind::sx, q, 0});
    }
    for (std::uint64_t q = 0; q + 1 < n; ++q) {
        actions.push_back({common::ActionKind::cx, q, q + 1});
        actions.push_back({common::ActionKind::cx, q + 1, q});
    }
    return actions;
}

std::vector<std::string> random_labels(std::uint64_t n, std::size_t count, RandomGenerator& random) {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < count; ++i) {
        std::string label = random.coin() ? "-" : "";
        std::string letters;
        do {
            letters.clear();
            for (std::uint64_t q = 0; q < n; ++q) letters += "IXYZ"[random.below(4)];
        } while (letters.find_first_not_of('I') == std::string::npos);
        labels.push_back(label + letters);
    }
    return labels;
}

/// The tableau block of a network after `count` random actions from the identity.
std::vector<std::uint8_t> scrambled_tableau(const std::vector<common::Action>& actions, std::uint64_t n,
                                            RandomGenerator& random) {
    std::vector<std::uint8_t> identity(4 * n * n, 0);
    for (std::uint64_t r = 0; r < 2 * n; ++r) identity[r * 2 * n + r] = 1;
    PauliNetwork network = new_network(identity, {});
    for (int g = 0; g < 500; ++g) apply_action(network, actions[random.below(actions.size())]);
    return network.matrix;
}

class CountingChooser final : public ActionChooser {
public:
    explicit CountingChooser(const common::PauliModel& model) : policy_(model) {}
    std::uint64_t choose(const StepView& step) override {
        ++steps;
        return policy_.choose(step);
    }
    std::uint64_t steps = 0;

private:
    PolicyChooser policy_;
};

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void measure_rollout(const std::string& name, std::uint64_t n, double seconds) {
    common::PauliModel model;
    model.qubits = n;
    model.horizon = 6;
    model.step_limit = 300;
    model.actions = line_actions(n);
    std::vector<std::uint64_t> qubits(n), outputs(model.actions.size() + 1);
    for (std::uint64_t i = 0; i < n; ++i) qubits[i] = i;
    for (std::uint64_t i = 0; i < outputs.size(); ++i) outputs[i] = i;
    model.valid_perms = {qubits};
    model.act_perms = {outputs};
    const std::string path = models::weight_path("/models/pauli-ai-models", name);
    Result<models::WeightBlob> blob = models::find_weight_blob(models::ModelFamily::pauli_network, path);
    Result<models::TensorMap> tensors = blob ? models::parse_safetensors(blob.value())
                                             : Result<models::TensorMap>(blob.failure());
    Result<models::DenseNetwork> network =
        tensors ? models::load_dense_network(tensors.value(), models::Activation::relu,
                                             models::OnesOrder::bias_then_columns)
                : Result<models::DenseNetwork>(tensors.failure());
    if (!network) {
        std::printf("%s: %s\n", name.c_str(), network.failure().message.c_str());
        std::exit(1);
    }
    model.network = std::move(network).value();

    RandomGenerator random(1);
    const std::vector<std::uint8_t> tableau = scrambled_tableau(model.actions, n, random);
    const std::vector<std::string> labels = random_labels(n, 20, random);
    CountingChooser chooser(model);
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    while (elapsed < seconds) {
        (void)attempt(model, tableau, labels, chooser, random);
        elapsed = since(start);
    }
    std::printf("%-24s n=%llu  %8.2f us/step  (%llu steps)\n", name.c_str(), static_cast<unsigned long long>(n),
                1e6 * elapsed / static_cast<double>(chooser.steps), static_cast<unsigned long long>(chooser.steps));
}

void measure_update(std::uint64_t n, std::size_t rotations, double seconds) {
    RandomGenerator random(2);
    const std::vector<common::Action> actions = line_actions(n);
    std::vector<std::uint8_t> identity(4 * n * n, 0);
    for (std::uint64_t r = 0; r < 2 * n; ++r) identity[r * 2 * n + r] = 1;
    // Weight-n rotations are rarely placed, so the network stays this size.
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < rotations; ++i) {
        std::string letters;
        for (std::uint64_t q = 0; q < n; ++q) letters += "XYZ"[random.below(3)];
        labels.push_back(letters);
    }
    PauliNetwork network = new_network(identity, labels);
    std::uint64_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    while (elapsed < seconds) {
        for (int i = 0; i < 1000; ++i) apply_action(network, actions[random.below(actions.size())]);
        count += 1000;
        elapsed = since(start);
    }
    std::printf("update n=%llu, %zu rotations (%llu pending at the end)  %8.3f us/action\n",
                static_cast<unsigned long long>(n), rotations,
                static_cast<unsigned long long>(network.dag.node_count()), 1e6 * elapsed / static_cast<double>(count));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    measure_rollout("pauli_network_4q_L_4", 4, seconds);
    measure_rollout("pauli_network_5q_L_4", 5, seconds);
    measure_rollout("pauli_network_6q_L_3_ft", 6, seconds);
    measure_update(6, 200, seconds);
    return 0;
}
