#pragma once
/// Synthesis of Pauli networks (a Clifford tableau and ordered Pauli rotations)
/// into h, s, sx, cx circuits with every rotation placed on a single qubit.
///
/// A result lists gate records in circuit order. ("cx", (a, b)) is a CNOT with
/// control a and target b. ("rx" | "ry" | "rz", (q, 0), (k, sign)) stands for
/// exp(-i sign theta_k sigma_q / 2), theta_k being the angle the caller gives
/// rotation k. So completed, the circuit implements the rotations in input
/// order first and then the inverse of the tableau's Clifford, up to a final
/// layer of Pauli gates and a global phase (see pauli_network.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clifford/circuit.hpp"
#include "common/model_config.hpp"
#include "models/dense_network.hpp"
#include "pauli/pauli_network.hpp"
#include "support/random.hpp"
#include "support/result.hpp"

namespace korvex::pauli {

/// What a chooser sees of one step.
struct StepView {
    /// The network before the step, in its own qubit labelling.
    const PauliNetwork& network;
    /// The qubit relabelling drawn for this step.
    std::span<const std::uint64_t> permutation;
    /// Its index in the model's valid permutations (and action permutations).
    std::size_t permutation_index;
};

/// The source of each step's choice: the network's greedy choice in the
/// module, a script in tests.
class ActionChooser {
public:
    virtual ~ActionChooser() = default;
    /// The policy output index for this step: an index into the step's action
    /// permutation, or the action count (or more) for the no-op.
    virtual std::uint64_t choose(const StepView& step) = 0;
};

/// Buffers of one policy evaluation, owned by the rollout so that its steps
/// allocate nothing once they have grown.
struct PolicyScratch {
    std::vector<std::uint8_t> observation;
    std::vector<std::uint64_t> pending;
    std::vector<std::uint64_t> ones;
    models::DenseScratch dense;
};

/// The observation of `network` under the qubit relabelling `permutation`: the
/// relabelled tableau beside the first `horizon` pending rotations in input
/// order, 2n rows of 2n + horizon entries, flattened row by row into
/// `scratch.observation`. The relabelling must name n qubits, each below n.
void observe(const PauliNetwork& network, const common::PauliModel& model,
             std::span<const std::uint64_t> permutation, PolicyScratch& scratch);

/// The greedy output index of the model's network on `scratch.observation`;
/// only entries equal to 1 count as ones.
std::uint64_t policy_argmax(const common::PauliModel& model, PolicyScratch& scratch);

/// The trained policy, used greedily.
class PolicyChooser final : public ActionChooser {
public:
    explicit PolicyChooser(const common::PauliModel& model) : model_(model) {}
    std::uint64_t choose(const StepView& step) override;

private:
    const common::PauliModel& model_;
    PolicyScratch scratch_;
};

/// The model named `model_id`, or "Model {model_id} not found".
Result<const common::PauliModel*> find_model(const common::PauliModels& models, const std::string& model_id);

/// One rollout: until the network is solved, draw a relabelling, ask `chooser`,
/// apply the chosen action and record it with the rotations it placed. Fails
/// with "Solution not found in pauli network synthesis" once more than
/// `step_limit` steps were needed.
Result<clifford::NamedGateList> attempt(const common::PauliModel& model, std::vector<std::uint8_t> tableau,
                                        std::vector<std::string> labels, ActionChooser& chooser,
                                        RandomGenerator& random);

/// One attempt on the flat 2n x 2n 0/1 tableau and the rotation labels.
Result<clifford::NamedGateList> synthesize(const common::PauliModels& models, const std::string& model_id,
                                           std::vector<std::uint8_t> tableau, std::vector<std::string> rotations,
                                           RandomGenerator& random);

/// The best of `num_runs` attempts by circuit metrics.
Result<clifford::NamedGateList> run(const common::PauliModels& models, const std::string& model_id,
                                    std::uint64_t num_runs, const std::vector<std::uint8_t>& tableau,
                                    const std::vector<std::string>& rotations, RandomGenerator& random);

}  // namespace korvex::pauli
