/*
 * Checks the rollout in attempt, the selection in best_attempt and the named entry points
 * synthesize and run against an independent matrix oracle. Most tests replace the network with a
 * chooser that already knows which gates to remove, so the expected circuit is known exactly while
 * the random relabelling and side of each step still come from the rollout. A test encodes a
 * circuit's matrix into codes, hands the same circuit to the chooser as its script, and compares
 * the returned records with it. The last tests load a real network and judge its results only by
 * their matrix, since its choices are not predictable. Generators have fixed seeds and are shared
 * within a test, so an extra draw shifts everything after it.
 */
#include "clifford/synthesis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

#include "clifford/gf2_oracle.test.hpp"
#include "models/conv_network.hpp"
#include "support/fault.hpp"
#include "support/random.hpp"

namespace korvex::clifford {

// GoogleTest finds this by argument-dependent lookup, which is why it stands outside the unnamed
// namespace below. The second qubit is printed for single-qubit gates too, as in s(0,0).
void PrintTo(const NamedGate& gate, std::ostream* out) {
    *out << gate.name << "(" << gate.qubits.first << "," << gate.qubits.second << ")";
}

namespace {

using common::Action;
using common::ActionKind;
using common::CliffordModel;
using namespace gf2_oracle;

// A model without a network: the tests choose the actions. Two relabellings:
// the identity, and the qubit reversal with its action permutation, so that a
// chooser's output means different actions under the two.
CliffordModel scripted_model(std::uint64_t n, std::uint64_t step_limit) {
    // The result is consistent by construction: entry k of valid_perms and entry k of act_perms
    // describe the same relabelling, because attempt uses one drawn index for both.
    CliffordModel model;
    model.qubits = n;
    model.step_limit = step_limit;
    model.actions = all_actions(n);
    model.transpose_map = transpose_map(n);
    const std::size_t count = model.actions.size();
    std::vector<std::uint64_t> identity_cells(n * n), reversed_cells(n * n);
    for (std::uint64_t i = 0; i < n * n; ++i) identity_cells[i] = i;
    // Cell (i, j) shows the block at (n-1-i, n-1-j). For n = 2 the list is 3, 2, 1, 0, so diagonal
    // blocks stay on the diagonal and the identity still looks like the identity.
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) reversed_cells[i * n + j] = (n - 1 - i) * n + (n - 1 - j);
    }
    std::vector<std::uint64_t> identity_actions(count), reversed_actions(count);
    for (std::size_t a = 0; a < count; ++a) {
        identity_actions[a] = a;
        // Output a under the reversal means the action with both qubits reversed.
        Action mirrored = model.actions[a];
        // With n = 3, cx(0, 1) becomes cx(2, 1) and h(0) becomes h(2). The second qubit has a
        // meaning only for cx, so it is neither mirrored nor compared for the other kinds.
        mirrored.first = n - 1 - mirrored.first;
        if (mirrored.kind == ActionKind::cx) mirrored.second = n - 1 - mirrored.second;
        // The search needs an action set that is closed under the reversal. An action without a
        // mirror image would keep the initial entry 0 and silently stand for action 0.
        for (std::size_t b = 0; b < count; ++b) {
            const Action& candidate = model.actions[b];
            if (candidate.kind == mirrored.kind && candidate.first == mirrored.first &&
                (candidate.kind != ActionKind::cx || candidate.second == mirrored.second)) {
                reversed_actions[a] = b;
            }
        }
    }
    model.valid_perms = {identity_cells, reversed_cells};
    model.act_perms = {identity_actions, reversed_actions};
    return model;
}

// Undoes a known circuit c1 ... cm: a forward step multiplies on the right and
// so removes c1, an inverse-side step removes cm. Outputs are chosen through
// the step's action permutation; with probability `noop_rate` it passes.
class CircuitChooser : public ActionChooser {
public:
    // The model is held by reference and has to outlive the chooser. The circuit is a list of
    // indices into model.actions, in gate order.
    CircuitChooser(const CliffordModel& model, std::vector<std::size_t> circuit, double noop_rate = 0.0)
        : model_(model), circuit_(std::move(circuit)), noop_rate_(noop_rate) {}

    // choose consumes remaining_, so the script is refilled here. Without this call the deque is
    // empty and every step passes.
    void begin_attempt(const BlockTableau&) override { remaining_.assign(circuit_.begin(), circuit_.end()); }

    std::size_t choose(const StepView& step) override {
        if (step.inverse_side) ++inverse_steps; else ++forward_steps;
        // The no-op is the action count, one past the last valid output. A pass leaves remaining_
        // untouched, so the same gate is offered again on a later step.
        if (remaining_.empty() || noise_.uniform_double() < noop_rate_) return model_.actions.size();
        std::size_t wanted;
        // Both ends shrink towards the middle. For c1 c2 c3, a forward step followed by two
        // inverse-side steps removes c1, then c3, then c2, and attempt joins the two lists back
        // into c1 c2 c3.
        if (step.inverse_side) {
            wanted = remaining_.back();
            remaining_.pop_back();
        } else {
            wanted = remaining_.front();
            remaining_.pop_front();
        }
        const std::vector<std::uint64_t>& outputs = model_.act_perms.at(step.permutation);
        // This inverts the action permutation: attempt maps an output to act_perms[k][output], so
        // the output to return is the position at which the wanted action stands.
        return std::find(outputs.begin(), outputs.end(), wanted) - outputs.begin();
    }

    int forward_steps = 0;
    int inverse_steps = 0;

private:
    const CliffordModel& model_;
    std::vector<std::size_t> circuit_;
    std::deque<std::size_t> remaining_;
    double noop_rate_;
    // A separate generator with its own seed, so passing on a step does not change the
    // permutations and sides that the rollout draws from its generator.
    RandomGenerator noise_{99};
};

// Any choice, from a function of the step.
class FunctionChooser : public ActionChooser {
public:
    explicit FunctionChooser(std::function<std::size_t(const StepView&)> choose) : choose_(std::move(choose)) {}
    std::size_t choose(const StepView& step) override {
        // attempt asks for exactly one choice per step, no-ops included, so this counts the steps
        // taken.
        ++calls;
        return choose_(step);
    }
    int calls = 0;

private:
    std::function<std::size_t(const StepView&)> choose_;
};

std::vector<Action> actions_of(const CliffordModel& model, const std::vector<std::size_t>& indices) {
    std::vector<Action> actions;
    for (std::size_t index : indices) actions.push_back(model.actions[index]);
    return actions;
}

std::vector<NamedGate> records_of(const std::vector<Action>& actions) {
    std::vector<NamedGate> records;
    for (const Action& action : actions) records.push_back(to_named_gate(action));
    return records;
}

// Reverses to_named_gate for the gates used here. Any name other than h or s is taken as cx, so
// records of other gates must not be passed in.
Action action_of(const NamedGate& record) {
    const ActionKind kind = record.name == "h" ? ActionKind::h : record.name == "s" ? ActionKind::s : ActionKind::cx;
    return Action{kind, record.qubits.first, record.qubits.second};
}

std::vector<std::size_t> random_circuit(const CliffordModel& model, std::size_t length, RandomGenerator& random) {
    std::vector<std::size_t> circuit(length);
    for (auto& index : circuit) index = random.below(model.actions.size());
    return circuit;
}

// Fixes the block convention that the other tests rely on when they build inputs with encode. In
// row-major order 6 is block (0, 0), 1 is (0, 1), 4 is (1, 0) and 9 is (1, 1).
TEST(CliffordCodes, HThenCxIsTheDocumentedExample) {
    const std::vector<Action> circuit = {{ActionKind::h, 0, 0}, {ActionKind::cx, 0, 1}};
    EXPECT_EQ(encode(circuit_matrix(circuit, 2), 2), (std::vector<std::uint64_t>{6, 1, 4, 9}));
}

// The rollout returns the circuit that was undone, gate for gate, whichever
// sides and relabellings the steps drew, with no-ops in between; the oracle
// confirms that the records, applied on the column side to the identity, give
// the input's inverse.
TEST(Attempt, ReturnsTheUndoneCircuitOverBothSides) {
    RandomGenerator random(21);
    int forward_steps = 0, inverse_steps = 0;
    for (std::uint64_t n : {1, 2, 3, 5}) {
        const CliffordModel model = scripted_model(n, 1000);
        for (int trial = 0; trial < 25; ++trial) {
            const std::vector<std::size_t> circuit = random_circuit(model, 1 + random.below(12), random);
            const BitMatrix matrix = circuit_matrix(actions_of(model, circuit), n);
            CircuitChooser chooser(model, circuit, 0.2);
            // With one pass in five on average and at most 12 gates, the limit of 1000 leaves
            // ample room, so a failure here points at the rollout and not at the budget.
            const Result<NamedGateList> result = attempt(model, encode(matrix, n), random, chooser);
            forward_steps += chooser.forward_steps;
            inverse_steps += chooser.inverse_steps;
            ASSERT_TRUE(result.ok()) << result.failure().message;
            BlockTableau applied = BlockTableau::identity(n);
            for (const NamedGate& record : result.value()) applied.apply_column_side(action_of(record));
            // The inverse appears because the rollout ends when X G1 ... Gm is the identity, so
            // the product G1 ... Gm built on the identity equals the inverse of X.
            EXPECT_EQ(decode(applied.codes, n), inverse(matrix));
            // A circuit that passes through the identity ends early, with a prefix-and-suffix of itself.
            const std::vector<NamedGate> expected = records_of(actions_of(model, circuit));
            if (result.value().size() == expected.size()) {
                EXPECT_EQ(result.value(), expected);
            }
        }
    }
    // Guards the test itself: if the draws hardly ever chose one side, the comparisons above could
    // pass without exercising it.
    EXPECT_GT(forward_steps, 100);
    EXPECT_GT(inverse_steps, 100);
}

TEST(Attempt, IdentityAndEmptyInputsTakeNoStep) {
    const CliffordModel model = scripted_model(3, 10);
    // Throwing turns any request for a choice into a test failure, which shows that the identity
    // check comes before the first step.
    FunctionChooser chooser([](const StepView&) -> std::size_t { throw std::logic_error("no step expected"); });
    RandomGenerator random(1);
    // The word is drawn from a copy, so random keeps its state. Comparing it with the next word of
    // another copy after the attempts reveals any draw in between.
    const std::uint64_t before = RandomGenerator(random).next_u64();
    for (const std::vector<std::uint64_t>& codes :
         std::vector<std::vector<std::uint64_t>>{{9, 0, 0, 0, 9, 0, 0, 0, 9}, {}}) {
        const Result<NamedGateList> result = attempt(model, codes, random, chooser);
        ASSERT_TRUE(result.ok());
        EXPECT_TRUE(result.value().empty());
    }
    EXPECT_EQ(RandomGenerator(random).next_u64(), before) << "the identity drew random numbers";
}

// The limit is tested before each step, so a limit of L allows L + 1 steps;
// no-op steps count as steps and leave no record.
TEST(Attempt, FailsAfterStepLimitPlusOneSteps) {
    for (std::uint64_t limit : {0, 1, 4}) {
        const CliffordModel model = scripted_model(2, limit);
        const std::vector<std::uint64_t> s_on_qubit_0 = encode(circuit_matrix({{ActionKind::s, 0, 0}}, 2), 2);
        RandomGenerator random(limit);
        FunctionChooser noop([&](const StepView&) { return model.actions.size(); });
        const Result<NamedGateList> idle = attempt(model, s_on_qubit_0, random, noop);
        ASSERT_FALSE(idle.ok());
        EXPECT_EQ(idle.failure().message, "Solution not found in clifford synthesis");
        // With a limit of 4 the steps numbered 0 to 4 run, which makes five calls, and the check
        // fails the attempt when the counter reaches 5.
        EXPECT_EQ(noop.calls, static_cast<int>(limit + 1));

        // One step is allowed even with a limit of 0, so one gate can be undone.
        FunctionChooser undo_s([&](const StepView& step) -> std::size_t {
            // Under the reversal s(0) is reached through the output whose mirrored action it is,
            // so the output has to be looked up anew for each step's permutation.
            const auto& outputs = model.act_perms[step.permutation];
            return std::find(outputs.begin(), outputs.end(), 1) - outputs.begin();  // action 1 is s(0)
        });
        // With a limit of 0 the counter is already 1 after the gate, above the limit. The attempt
        // still succeeds because the loop tests for the identity before it tests the limit.
        const Result<NamedGateList> undone = attempt(model, s_on_qubit_0, random, undo_s);
        ASSERT_TRUE(undone.ok());
        EXPECT_EQ(undone.value(), (NamedGateList{{"s", {0, 0}}}));
    }
}

TEST(Attempt, InconsistentModelsAreFaults) {
    // An h block on qubit 0 keeps this from being the identity, so attempt has to take a step and
    // reach the inconsistent part of the model.
    const std::vector<std::uint64_t> codes = {6, 0, 0, 9};
    RandomGenerator random(3);
    FunctionChooser first([](const StepView&) { return std::size_t{0}; });

    CliffordModel sx_model = scripted_model(2, 5);
    // Output 0 means this action only under the identity relabelling; the reversal sends it to an
    // action on the other qubit. The seed therefore has to draw index 0 within the six steps that
    // a limit of 5 allows.
    sx_model.actions[0] = Action{ActionKind::sx, 0, 0};
    try {
        (void)attempt(sx_model, codes, random, first);
        ADD_FAILURE() << "sx was applied";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "Unsupported operation for Cliffords.");
    }

    CliffordModel no_perms = scripted_model(2, 5);
    // With no permutations the draw becomes below(0), and that is where the fault is expected,
    // before any cell is read.
    no_perms.valid_perms.clear();
    EXPECT_THROW((void)attempt(no_perms, codes, random, first), InternalFault);

    CliffordModel no_act_perms = scripted_model(2, 5);
    no_act_perms.act_perms.clear();
    EXPECT_THROW((void)attempt(no_act_perms, codes, random, first), InternalFault);

    CliffordModel far_action = scripted_model(2, 5);
    // Both permutations are changed so that the fault does not depend on which one is drawn. The
    // entry is used as an action index and gets no no-op treatment, which applies to outputs
    // alone.
    for (auto& perm : far_action.act_perms) perm[0] = far_action.actions.size() + 1;
    EXPECT_THROW((void)attempt(far_action, codes, random, first), InternalFault);

    const CliffordModel model = scripted_model(2, 5);
    // The action count itself would be the no-op, so the first output that is out of range is one
    // above it.
    FunctionChooser beyond([&](const StepView&) { return model.actions.size() + 1; });
    EXPECT_THROW((void)attempt(model, codes, random, beyond), InternalFault);

    CliffordModel far_cell = scripted_model(2, 5);
    // Two qubits give four cells, 0 to 3, so cell 4 is the first one outside the tableau.
    for (auto& perm : far_cell.valid_perms) perm[3] = 4;
    EXPECT_THROW((void)attempt(far_cell, codes, random, first), InternalFault);
}

// Undoes one of several circuits per attempt, in order; an empty script idles
// until the step limit.
class ScriptsChooser : public ActionChooser {
public:
    ScriptsChooser(const CliffordModel& model, std::vector<std::vector<std::size_t>> scripts)
        : model_(model), scripts_(std::move(scripts)) {}
    void begin_attempt(const BlockTableau& tableau) override {
        // Each attempt takes the next script, and at() throws once they run out, so a test must
        // supply at least as many scripts as runs. The chooser is rebuilt rather than assigned
        // because its reference member rules out assignment.
        current_ = std::make_unique<CircuitChooser>(model_, scripts_.at(attempts_++));
        current_->begin_attempt(tableau);
    }
    std::size_t choose(const StepView& step) override { return current_->choose(step); }

private:
    const CliffordModel& model_;
    std::vector<std::vector<std::size_t>> scripts_;
    std::size_t attempts_ = 0;
    std::unique_ptr<CircuitChooser> current_;
};

std::size_t index_of(const CliffordModel& model, Action wanted) {
    for (std::size_t a = 0; a < model.actions.size(); ++a) {
        const Action& action = model.actions[a];
        if (action.kind == wanted.kind && action.first == wanted.first &&
            (action.kind != ActionKind::cx || action.second == wanted.second)) {
            return a;
        }
    }
    // ADD_FAILURE records the failure without leaving the function, so a valid index is still
    // returned and the caller can go on.
    ADD_FAILURE() << "no action " << describe(wanted);
    return 0;
}

TEST(BestAttempt, KeepsTheEarliestOfTheBestMetrics) {
    const CliffordModel model = scripted_model(2, 20);
    const std::size_t h0 = index_of(model, {ActionKind::h, 0, 0}), h1 = index_of(model, {ActionKind::h, 1, 0});
    const std::size_t s1 = index_of(model, {ActionKind::s, 1, 0});
    const std::vector<std::size_t> in_order = {h0, h1}, reversed = {h1, h0};
    // s h s h s equals h on the unsigned grid, and no part of it is the identity.
    const std::vector<std::size_t> longer = {h0, s1, h1, s1, h1, s1};
    const std::vector<std::uint64_t> codes = encode(circuit_matrix(actions_of(model, in_order), 2), 2);
    // Each script is run on the same codes, so both circuits must describe the same operator.
    // Otherwise the longer one would never reach the identity and its attempt would fail.
    ASSERT_EQ(codes, encode(circuit_matrix(actions_of(model, longer), 2), 2));
    RandomGenerator random(8);

    // The first run fails, the longer circuit becomes the first best, in_order beats it, and
    // reversed only ties. Replacement needs strictly smaller metrics, so the tie leaves in_order
    // in place.
    ScriptsChooser first_best(model, {{}, longer, in_order, reversed});
    const Result<NamedGateList> best = best_attempt(model, 4, codes, random, first_best);
    ASSERT_TRUE(best.ok());
    EXPECT_EQ(best.value(), records_of(actions_of(model, in_order)));

    // The same two circuits in the other order give the other winner, which shows that position
    // decides between equals and not the gates themselves.
    ScriptsChooser second_order(model, {reversed, in_order});
    EXPECT_EQ(best_attempt(model, 2, codes, random, second_order).value(), records_of(actions_of(model, reversed)));

    ScriptsChooser worse_only(model, {{}, longer, {}});
    EXPECT_EQ(best_attempt(model, 3, codes, random, worse_only).value(), records_of(actions_of(model, longer)));

    ScriptsChooser idle(model, {{}, {}, {}});
    EXPECT_EQ(best_attempt(model, 3, codes, random, idle).failure().message,
              "No solution found in 3 clifford synthesis runs.");
    // The scripts of idle are used up by the call before, yet reusing it works because zero runs
    // never begin an attempt.
    EXPECT_EQ(best_attempt(model, 0, codes, random, idle).failure().message,
              "No solution found in 0 clifford synthesis runs.");
}

// A found circuit is kept however deep it is.
TEST(BestAttempt, KeepsACircuitOfTenThousandCxLayers) {
    const std::uint64_t n = 8;
    // Undoing takes one step per gate, 10000 in all, so the limit has to lie above that for the
    // attempt to finish.
    const CliffordModel model = scripted_model(n, 20000);
    RandomGenerator random(17);
    std::vector<std::size_t> circuit;
    std::uint64_t shared = 0;
    while (circuit.size() < 10000) {
        // Every cx shares a qubit with the one before, so each is a layer of its own.
        std::uint64_t other = random.below(n);
        if (other == shared) continue;
        // The coin sets only the direction. Either way the new gate touches shared, the qubit
        // carried over from the previous cx, so the two cannot be placed in one layer.
        circuit.push_back(random.coin() ? index_of(model, {ActionKind::cx, shared, other})
                                        : index_of(model, {ActionKind::cx, other, shared}));
        shared = other;
    }
    const std::vector<std::uint64_t> codes = encode(circuit_matrix(actions_of(model, circuit), n), n);
    ScriptsChooser chooser(model, {circuit});
    const Result<NamedGateList> result = best_attempt(model, 1, codes, random, chooser);
    ASSERT_TRUE(result.ok()) << result.failure().message;
    EXPECT_EQ(circuit_metrics(result.value(), n).cx_depth, 10000u);
}

// The three-qubit line: h and s on every qubit, cx both ways on each edge.
common::CliffordModels catalogue_models(std::uint64_t step_limit) {
    CliffordModel model;
    model.qubits = 3;
    model.step_limit = step_limit;
    // The order matters, because the network's output a is read as action a through the identity
    // permutation below. Index 10, the action count, is the no-op.
    model.actions = {{ActionKind::h, 0, 0},  {ActionKind::s, 0, 0},  {ActionKind::h, 1, 0},  {ActionKind::s, 1, 0},
                     {ActionKind::h, 2, 0},  {ActionKind::s, 2, 0},  {ActionKind::cx, 0, 1}, {ActionKind::cx, 1, 0},
                     {ActionKind::cx, 1, 2}, {ActionKind::cx, 2, 1}};
    model.valid_perms = {{0, 1, 2, 3, 4, 5, 6, 7, 8}};
    model.act_perms = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
    model.transpose_map = transpose_map(3);
    const Result<models::ConvPolicyNetwork> network =
        models::load_conv_policy("/models/clifford-ai-models/mc_ft_3qL_v2.safetensors", 3);
    EXPECT_TRUE(network.ok());
    // The network is stored inside the model, and PolicyChooser keeps only a reference to it, so
    // the returned map must stay alive during a synthesis.
    model.network = network.value();
    common::CliffordModels models;
    models.emplace("line3", std::move(model));
    return models;
}

TEST(Synthesize, LooksTheModelUpByExactName) {
    const common::CliffordModels models = catalogue_models(5);
    RandomGenerator random(4);
    const std::vector<std::uint64_t> identity = {9, 0, 0, 0, 9, 0, 0, 0, 9};
    EXPECT_EQ(synthesize(models, "line", identity, random).failure().message, "Model line not found");
    // The trailing space belongs to the looked-up name and is repeated in the message, hence the
    // two spaces before "not found".
    EXPECT_EQ(synthesize(models, "line3 ", identity, random).failure().message, "Model line3  not found");
    // The lookup comes before the runs, so an unknown name is reported even when zero runs are
    // asked for.
    EXPECT_EQ(run(models, "nope", 0, identity, random).failure().message, "Model nope not found");
    EXPECT_EQ(run(models, "nope", 5, identity, random).failure().message, "Model nope not found");
    EXPECT_TRUE(synthesize(models, "line3", identity, random).value().empty());
    EXPECT_TRUE(run(models, "line3", 2, identity, random).value().empty());
    EXPECT_TRUE(synthesize(models, "line3", {}, random).value().empty());
    // With a known model and zero runs, even the identity has no solution, since only an attempt
    // can recognise it.
    EXPECT_EQ(run(models, "line3", 0, identity, random).failure().message,
              "No solution found in 0 clifford synthesis runs.");
}

// Whatever the (untrained) policy chooses, a success is a correct circuit
// made of the model's actions.
TEST(Synthesize, PolicySuccessesAreCorrectCircuits) {
    const common::CliffordModels models = catalogue_models(30);
    const CliffordModel& model = models.at("line3");
    const std::vector<NamedGate> allowed = records_of(model.actions);
    RandomGenerator random(6);
    for (int trial = 0; trial < 40; ++trial) {
        // Targets are built from one to three of the model's own actions, so a short solution
        // exists for each, although the policy may not find it within its steps.
        std::vector<std::size_t> circuit(1 + random.below(3));
        for (auto& index : circuit) index = random.below(model.actions.size());
        const BitMatrix matrix = circuit_matrix(actions_of(model, circuit), 3);
        const Result<NamedGateList> result = synthesize(models, "line3", encode(matrix, 3), random);
        if (!result) {
            // Running out of steps is an accepted outcome here, but no other failure is, so a
            // lookup problem would still show up.
            EXPECT_EQ(result.failure().message, "Solution not found in clifford synthesis");
            continue;
        }
        for (const NamedGate& record : result.value()) {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), record), allowed.end());
        }
        std::vector<Action> gates;
        for (const NamedGate& record : result.value()) gates.push_back(action_of(record));
        // The circuit's matrix is compared with the input itself, not with its inverse: the
        // records in gate order implement the operator that was given.
        EXPECT_EQ(circuit_matrix(gates, 3), matrix);
    }
}

}  // namespace
}  // namespace korvex::clifford
