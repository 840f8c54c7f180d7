#include "pauli/synthesis.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "support/fault.hpp"

namespace korvex::pauli {
namespace {

const char* rotation_gate_name(Axis axis) {
    switch (axis) {
        case Axis::x:
            return "rx";
        case Axis::y:
            return "ry";
        case Axis::z:
            return "rz";
    }
    raise_fault("unknown rotation axis");
}

}  // namespace

Result<const common::PauliModel*> find_model(const common::PauliModels& models, const std::string& model_id) {
    const auto found = models.find(model_id);
    if (found == models.end()) return Failure{"Model " + model_id + " not found"};
    return &found->second;
}

void observe(const PauliNetwork& network, const common::PauliModel& model,
             std::span<const std::uint64_t> permutation, PolicyScratch& scratch) {
    const std::uint64_t n = network.num_qubits;
    const std::uint64_t side = 2 * n;
    const std::uint64_t horizon = model.horizon;
    // The horizon comes from the host's configuration: one whose matrix size
    // wraps around would index far beyond the buffer sized by the wrapped value.
    expect(side == 0 || horizon <= std::numeric_limits<std::uint64_t>::max() / side - side,
           "horizon too large for an observation");
    const std::uint64_t columns = side + horizon;
    expect(permutation.size() >= n, "valid permutation shorter than the number of qubits");
    for (std::uint64_t q = 0; q < n; ++q) expect(permutation[q] < n, "valid permutation names a qubit beyond n");

    const auto relabel = [&](std::uint64_t index) {
        return index < n ? permutation[index] : n + permutation[index - n];
    };

    std::vector<std::uint64_t>& pending = scratch.pending;
    pending.clear();
    for (NodeIndex k = 0; k < network.dag.node_count(); ++k) pending.push_back(network.dag.weight(k));
    std::sort(pending.begin(), pending.end());
    const std::uint64_t shown = std::min<std::uint64_t>(horizon, pending.size());

    std::vector<std::uint8_t>& out = scratch.observation;
    out.assign(side * columns, 0);
    for (std::uint64_t r = 0; r < side; ++r) {
        const std::uint64_t source_row = relabel(r);
        std::uint8_t* row = out.data() + r * columns;
        // A change of qubit labels moves the tableau's rows and columns together,
        // but only the rows of a rotation column.
        for (std::uint64_t c = 0; c < side; ++c) row[c] = network.entry(source_row, relabel(c));
        for (std::uint64_t m = 0; m < shown; ++m) row[side + m] = network.entry(source_row, side + pending[m]);
    }
}

std::uint64_t policy_argmax(const common::PauliModel& model, PolicyScratch& scratch) {
    std::vector<std::uint64_t>& ones = scratch.ones;
    ones.clear();
    for (std::uint64_t i = 0; i < scratch.observation.size(); ++i) {
        if (scratch.observation[i] == 1) ones.push_back(i);
    }
    return models::greedy_action(models::evaluate(model.network, ones, scratch.dense));
}

std::uint64_t PolicyChooser::choose(const StepView& step) {
    // The horizon comes from the host's configuration. An observation row wider
    // than the network's inputs would put every later tableau row, each holding
    // a one, beyond them; refused here, before the observation is allocated, a
    // horizon near 2^30 cannot ask for gigabytes on every step.
    const std::uint64_t side = 2 * step.network.num_qubits;
    const std::uint64_t inputs = model_.network.layers[0].cols;
    expect(side == 0 || (model_.horizon <= inputs && side <= inputs - model_.horizon),
           "horizon too large for the network's inputs");
    observe(step.network, model_, step.permutation, scratch_);
    return policy_argmax(model_, scratch_);
}

Result<clifford::NamedGateList> attempt(const common::PauliModel& model, std::vector<std::uint8_t> tableau,
                                        std::vector<std::string> labels, ActionChooser& chooser,
                                        RandomGenerator& random) {
    PauliNetwork network = new_network(std::move(tableau), std::move(labels));
    clifford::NamedGateList gates;
    for (std::uint64_t step = 0;; ++step) {
        // Tested before the step limit, so a solved network costs no evaluation and no draw.
        if (is_solved(network)) return gates;
        if (step > model.step_limit) return Failure{"Solution not found in pauli network synthesis"};
        const std::uint64_t k = random.below(model.valid_perms.size());
        const std::uint64_t output = chooser.choose(StepView{network, model.valid_perms[k], k});
        // Output indices past the action list are the policy's no-op; the step still counts.
        if (output >= model.actions.size()) continue;
        const common::Action& action = at(model.actions, at(at(model.act_perms, k), output));
        const std::vector<RotationEmission> emissions = apply_action(network, action);
        gates.push_back(clifford::to_named_gate(action));
        for (const RotationEmission& emission : emissions) {
            // The sign is the rotation's sign as conjugated by every gate so far.
            const std::int8_t sign = network.paulis[emission.rotation].rotation_sign();
            gates.push_back(clifford::NamedGate{rotation_gate_name(emission.axis),
                                                {emission.qubit, 0},
                                                {emission.rotation, sign}});
        }
    }
}

Result<clifford::NamedGateList> synthesize(const common::PauliModels& models, const std::string& model_id,
                                           std::vector<std::uint8_t> tableau, std::vector<std::string> rotations,
                                           RandomGenerator& random) {
    const Result<const common::PauliModel*> model = find_model(models, model_id);
    if (!model) return model.failure();
    PolicyChooser chooser(*model.value());
    return attempt(*model.value(), std::move(tableau), std::move(rotations), chooser, random);
}

Result<clifford::NamedGateList> run(const common::PauliModels& models, const std::string& model_id,
                                    std::uint64_t num_runs, const std::vector<std::uint8_t>& tableau,
                                    const std::vector<std::string>& rotations, RandomGenerator& random) {
    const Result<const common::PauliModel*> found = find_model(models, model_id);
    if (!found) return found.failure();
    const common::PauliModel& model = *found.value();
    PolicyChooser chooser(model);
    // The first success is kept whatever its cost: a ceiling on the cost would
    // report "no solution" for a valid but very large circuit.
    clifford::CircuitMetrics best_cost{};
    std::optional<clifford::NamedGateList> best;
    for (std::uint64_t run_index = 0; run_index < num_runs; ++run_index) {
        Result<clifford::NamedGateList> result = attempt(model, tableau, rotations, chooser, random);
        if (!result) continue;
        const clifford::CircuitMetrics cost = clifford::circuit_metrics(result.value(), model.qubits);
        // Strictly better only: among equal costs the earliest attempt stays.
        if (!best || cost < best_cost) {
            best_cost = cost;
            best = std::move(result).value();
        }
    }
    if (!best) {
        return Failure{"No solution found in " + std::to_string(num_runs) +
                       " pauli network synthesis runs for model " + model_id + "."};
    }
    return std::move(*best);
}

}  // namespace korvex::pauli
