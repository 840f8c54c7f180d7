#pragma once
/// Synthesis of Clifford tableaux (block codes) into h, s and cx circuits: a
/// policy is rolled out on the tableau, each step showing it the tableau under
/// a random cell relabelling and, on a random half of the steps, as the
/// tableau of the inverse operator, until the tableau is the identity.
///
/// Meaning of the result. With the codes read as in clifford/clifford.hpp
/// (block (i, j): left column image of X_j, right column image of Z_j; top
/// row X component on qubit i, bottom row Z component) and "cx" (q0, q1)
/// meaning control q0, target q1, a successful result implements the input
/// operator itself, up to a layer of Pauli gates: [6, 1, 4, 9] comes back as
/// h(0), cx(0, 1).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clifford/circuit.hpp"
#include "clifford/clifford.hpp"
#include "common/model_config.hpp"
#include "models/conv_network.hpp"
#include "support/random.hpp"
#include "support/result.hpp"

namespace korvex::clifford {

/// What one rollout step shows the code that chooses its action.
struct StepView {
    /// The codes as the policy sees them: relabelled by the valid permutation
    /// and, on an inverse-side step, in the inverse view.
    std::span<const std::uint64_t> observation;
    /// The tableau in its own labelling, before the step.
    const BlockTableau& tableau;
    /// Index of the valid permutation (and of its action permutation).
    std::size_t permutation;
    /// True when the chosen action will be applied on the row side.
    bool inverse_side;
};

/// The source of each step's choice: the network in the module, a script in
/// tests, an expert when training data is made.
class ActionChooser {
public:
    virtual ~ActionChooser() = default;
    /// Called once before the first step of every attempt.
    virtual void begin_attempt(const BlockTableau&) {}
    /// The network output index for this step: an index into the step's action
    /// permutation, or the action count for the no-op.
    virtual std::size_t choose(const StepView& step) = 0;
};

/// The greedy choice of a model's convolutional network.
class PolicyChooser final : public ActionChooser {
public:
    explicit PolicyChooser(const models::ConvPolicyNetwork& network) : network_(network) {}
    std::size_t choose(const StepView& step) override;

private:
    const models::ConvPolicyNetwork& network_;
    models::ConvScratch scratch_;
};

/// The model named `model_id`, or "Model {model_id} not found".
Result<const common::CliffordModel*> find_model(const common::CliffordModels& models, const std::string& model_id);

/// One rollout on `codes`. Succeeds with the forward gates followed by the
/// inverse-side gates in reverse order, or fails with "Solution not found in
/// clifford synthesis" once more than the model's step limit of steps were
/// taken. Each step draws the permutation index, then one 32-bit word whose
/// top bit selects the inverse side.
Result<NamedGateList> attempt(const common::CliffordModel& model, std::vector<std::uint64_t> codes,
                              RandomGenerator& random, ActionChooser& chooser);

/// The best of `num_runs` attempts by circuit metrics, earliest among equals,
/// or "No solution found in {num_runs} clifford synthesis runs.".
Result<NamedGateList> best_attempt(const common::CliffordModel& model, std::uint64_t num_runs,
                                   const std::vector<std::uint64_t>& codes, RandomGenerator& random,
                                   ActionChooser& chooser);

/// One attempt on the flat row-major block codes `circuit`.
Result<NamedGateList> synthesize(const common::CliffordModels& models, const std::string& model_id,
                                 std::vector<std::uint64_t> circuit, RandomGenerator& random);

/// The best of `num_runs` attempts by circuit metrics.
Result<NamedGateList> run(const common::CliffordModels& models, const std::string& model_id, std::uint64_t num_runs,
                          const std::vector<std::uint64_t>& circuit, RandomGenerator& random);

}  // namespace korvex::clifford
