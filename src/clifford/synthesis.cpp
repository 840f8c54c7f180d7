#include "clifford/synthesis.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "models/dense_network.hpp"
#include "support/fault.hpp"

namespace korvex::clifford {

std::size_t PolicyChooser::choose(const StepView& step) {
    return models::greedy_action(models::evaluate_conv(network_, step.observation, scratch_));
}

Result<const common::CliffordModel*> find_model(const common::CliffordModels& models, const std::string& model_id) {
    const auto found = models.find(model_id);
    if (found == models.end()) return Failure{"Model " + model_id + " not found"};
    return &found->second;
}

Result<NamedGateList> attempt(const common::CliffordModel& model, std::vector<std::uint64_t> codes,
                              RandomGenerator& random, ActionChooser& chooser) {
    // The host's codes are read as documented in clifford/clifford.hpp. Forward
    // steps multiply the tableau X on the right (G1 ... Gk), inverse-side steps
    // on the left (Lm ... L1); once Lm ... L1 X G1 ... Gk is the identity,
    // X = L1 ... Lm Gk ... G1 as matrices (every gate is an involution on the
    // unsigned grid), which is the circuit G1, ..., Gk, Lm, ..., L1 in gate order.
    BlockTableau tableau = BlockTableau::from_codes(std::move(codes));
    NamedGateList forward;
    NamedGateList inverse_side;
    // Buffers of the step loop, allocated once per attempt.
    std::vector<std::uint64_t> observation;
    std::vector<std::uint64_t> inverse_observation(model.transpose_map.size());
    chooser.begin_attempt(tableau);
    for (std::uint64_t steps = 0;; ++steps) {
        if (tableau.is_identity()) {
            forward.insert(forward.end(), inverse_side.rbegin(), inverse_side.rend());
            return forward;
        }
        if (steps > model.step_limit) return Failure{"Solution not found in clifford synthesis"};

        const std::uint64_t k = random.below(model.valid_perms.size());
        const bool on_inverse_side = (random.next_u32() >> 31) != 0;
        const std::vector<std::uint64_t>& permutation = model.valid_perms[k];
        observation.resize(permutation.size());
        for (std::size_t i = 0; i < permutation.size(); ++i) observation[i] = at(tableau.codes, permutation[i]);
        std::span<const std::uint64_t> shown = observation;
        if (on_inverse_side) {
            inverse_view(observation, model.transpose_map, inverse_observation);
            shown = inverse_observation;
        }

        const std::size_t output = chooser.choose(StepView{shown, tableau, k, on_inverse_side});
        if (output == model.actions.size()) continue;  // the no-op output
        const common::Action& action = at(model.actions, at(at(model.act_perms, k), output));
        if (on_inverse_side) {
            tableau.apply_row_side(action);
            inverse_side.push_back(to_named_gate(action));
        } else {
            tableau.apply_column_side(action);
            forward.push_back(to_named_gate(action));
        }
    }
}

Result<NamedGateList> best_attempt(const common::CliffordModel& model, std::uint64_t num_runs,
                                   const std::vector<std::uint64_t>& codes, RandomGenerator& random,
                                   ActionChooser& chooser) {
    // The first success is always kept, whatever its metrics: a fixed ceiling
    // on them would report a long but valid circuit as no solution.
    std::optional<std::pair<CircuitMetrics, NamedGateList>> best;
    for (std::uint64_t run = 0; run < num_runs; ++run) {
        Result<NamedGateList> result = attempt(model, codes, random, chooser);
        if (!result) continue;
        const CircuitMetrics metrics = circuit_metrics(result.value(), model.qubits);
        if (!best || metrics < best->first) best.emplace(metrics, std::move(result).value());
    }
    if (!best) return Failure{"No solution found in " + std::to_string(num_runs) + " clifford synthesis runs."};
    return std::move(best->second);
}

Result<NamedGateList> synthesize(const common::CliffordModels& models, const std::string& model_id,
                                 std::vector<std::uint64_t> circuit, RandomGenerator& random) {
    const Result<const common::CliffordModel*> model = find_model(models, model_id);
    if (!model) return model.failure();
    PolicyChooser policy(model.value()->network);
    return attempt(*model.value(), std::move(circuit), random, policy);
}

Result<NamedGateList> run(const common::CliffordModels& models, const std::string& model_id, std::uint64_t num_runs,
                          const std::vector<std::uint64_t>& circuit, RandomGenerator& random) {
    const Result<const common::CliffordModel*> model = find_model(models, model_id);
    if (!model) return model.failure();
    PolicyChooser policy(model.value()->network);
    return best_attempt(*model.value(), num_runs, circuit, random, policy);
}

}  // namespace korvex::clifford
