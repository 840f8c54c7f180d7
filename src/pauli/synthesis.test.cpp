#include "pauli/synthesis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pauli/unitary_simulator.test.hpp"
#include "support/fault.hpp"

namespace korvex::pauli {
namespace {

using clifford::NamedGate;
using clifford::NamedGateList;
using common::Action;
using common::ActionKind;

Action h(std::uint64_t q) { return {ActionKind::h, q, 0}; }
Action s(std::uint64_t q) { return {ActionKind::s, q, 0}; }
Action sx(std::uint64_t q) { return {ActionKind::sx, q, 0}; }
Action cx(std::uint64_t a, std::uint64_t b) { return {ActionKind::cx, a, b}; }

std::vector<std::uint8_t> identity_tableau(std::uint64_t n) {
    std::vector<std::uint8_t> t(4 * n * n, 0);
    for (std::uint64_t r = 0; r < 2 * n; ++r) t[r * 2 * n + r] = 1;
    return t;
}

std::vector<std::uint64_t> iota(std::uint64_t count) {
    std::vector<std::uint64_t> out(count);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = i;
    return out;
}

std::string describe(const NamedGateList& gates) {
    std::string out;
    for (const NamedGate& g : gates) {
        out += g.name;
        out += '(';
        out += std::to_string(g.qubits.first);
        out += ',';
        out += std::to_string(g.qubits.second);
        out += ')';
        if (g.extra != std::pair<std::uint64_t, std::int8_t>{0, 0}) {
            out += '[';
            out += std::to_string(g.extra.first);
            out += g.extra.second < 0 ? '-' : '+';
            out += ']';
        }
        out += ' ';
    }
    return out;
}

/// A layer with every weight zero and the given bias.
models::DenseLayer constant_layer(std::size_t rows, std::size_t cols, std::vector<float> bias) {
    return models::DenseLayer::from_row_major(rows, cols, std::vector<float>(rows * cols, 0.0f), std::move(bias));
}

/// A model whose network always prefers output `output` of `outputs`.
common::PauliModel constant_model(std::vector<Action> actions, std::uint64_t inputs, std::uint64_t outputs,
                                  std::uint64_t output) {
    common::PauliModel model;
    std::vector<float> logits(outputs, 0.0f);
    logits.at(output) = 1.0f;
    model.network.layers = {constant_layer(1, inputs, {0.0f}), constant_layer(1, 1, {0.0f}),
                            constant_layer(outputs, 1, logits)};
    model.network.activation = models::Activation::relu;
    model.network.ones_order = models::OnesOrder::bias_then_columns;
    model.act_perms = {iota(actions.size())};
    model.actions = std::move(actions);
    model.horizon = 6;
    model.step_limit = 100;
    return model;
}

/// Plays a fixed list of output indices, then the no-op forever.
class ScriptedChooser final : public ActionChooser {
public:
    explicit ScriptedChooser(std::vector<std::uint64_t> outputs) : outputs_(std::move(outputs)) {}
    std::uint64_t choose(const StepView& step) override {
        seen_permutations.push_back(step.permutation_index);
        return calls_ < outputs_.size() ? outputs_[calls_++] : std::uint64_t{1} << 40;
    }
    std::vector<std::size_t> seen_permutations;

private:
    std::vector<std::uint64_t> outputs_;
    std::size_t calls_ = 0;
};

/// Every h, s, sx on each qubit and cx on every ordered pair.
std::vector<Action> all_actions(std::uint64_t n) {
    std::vector<Action> actions;
    for (std::uint64_t q = 0; q < n; ++q) {
        actions.push_back(h(q));
        actions.push_back(s(q));
        actions.push_back(sx(q));
    }
    for (std::uint64_t a = 0; a < n; ++a) {
        for (std::uint64_t b = 0; b < n; ++b) {
            if (a != b) actions.push_back(cx(a, b));
        }
    }
    return actions;
}

common::PauliModel scripted_model(std::uint64_t n) {
    common::PauliModel model;
    model.actions = all_actions(n);
    model.valid_perms = {iota(n)};
    model.act_perms = {iota(model.actions.size())};
    model.qubits = n;
    model.horizon = 6;
    model.step_limit = 100000;
    return model;
}

/// A classical reducer, independent of any policy: it first brings the lowest
/// pending rotation (always in the front) to a single Z and lets a cx place it,
/// then eliminates the tableau qubit by qubit, turning generator image j into
/// X_j and image n + j into Z_j with gates that leave qubits below j alone.
class ReducingChooser final : public ActionChooser {
public:
    explicit ReducingChooser(const std::vector<Action>& actions) {
        for (std::size_t i = 0; i < actions.size(); ++i) {
            index_[{actions[i].kind, actions[i].first, actions[i].kind == ActionKind::cx ? actions[i].second : 0}] = i;
        }
    }

    std::uint64_t choose(const StepView& step) override {
        const Action action = next_action(step.network);
        return index_.at({action.kind, action.first, action.second});
    }

private:
    static Action next_action(const PauliNetwork& network) {
        const std::uint64_t n = network.num_qubits;
        auto x_bit = [&](std::uint64_t q, std::uint64_t column) { return network.entry(q, column) != 0; };
        auto z_bit = [&](std::uint64_t q, std::uint64_t column) { return network.entry(n + q, column) != 0; };
        auto support = [&](std::uint64_t column) {
            std::vector<std::uint64_t> qubits;
            for (std::uint64_t q = 0; q < n; ++q) {
                if (x_bit(q, column) || z_bit(q, column)) qubits.push_back(q);
            }
            return qubits;
        };

        if (network.dag.node_count() > 0) {
            std::uint64_t rotation = network.dag.weight(0);
            for (NodeIndex k = 1; k < network.dag.node_count(); ++k) rotation = std::min(rotation, network.dag.weight(k));
            const std::uint64_t column = 2 * n + rotation;
            const std::vector<std::uint64_t> qubits = support(column);
            for (const std::uint64_t q : qubits) {
                if (x_bit(q, column)) return z_bit(q, column) ? sx(q) : h(q);  // Y -> Z, X -> Z
            }
            // All Z: cx (a, b) moves the Z of a onto b.
            if (qubits.size() >= 2) return cx(qubits[0], qubits[1]);
            return cx(qubits[0], (qubits[0] + 1) % n);  // leaves Z_q alone and triggers placement
        }

        for (std::uint64_t j = 0; j < n; ++j) {
            const std::vector<std::uint64_t> image_x = support(j);
            const bool x_done = image_x.size() == 1 && image_x[0] == j && x_bit(j, j) && !z_bit(j, j);
            if (!x_done) {
                for (const std::uint64_t q : image_x) {
                    if (z_bit(q, j)) return x_bit(q, j) ? s(q) : h(q);  // Y -> X, Z -> X
                }
                if (!x_bit(j, j)) return cx(image_x[0], j);
                for (const std::uint64_t q : image_x) {
                    if (q != j) return cx(j, q);
                }
            }
            const std::uint64_t column = n + j;
            const std::vector<std::uint64_t> image_z = support(column);
            const bool z_done = image_z.size() == 1 && image_z[0] == j && z_bit(j, column) && !x_bit(j, column);
            if (z_done) continue;
            // Gates that fix X_j: sx on j, anything above j, cx with target j.
            if (x_bit(j, column)) return sx(j);
            for (const std::uint64_t q : image_z) {
                if (q != j && x_bit(q, column)) return z_bit(q, column) ? sx(q) : h(q);
            }
            for (const std::uint64_t q : image_z) {
                if (q != j) return cx(q, j);
            }
        }
        raise_fault("reducer asked to act on a solved network");
    }

    std::map<std::tuple<ActionKind, std::uint64_t, std::uint64_t>, std::size_t> index_;
};

/// A random Clifford as a circuit of h, s and cx (control, target), as a matrix.
testing::Unitary random_clifford(int n, RandomGenerator& random) {
    testing::Unitary u = testing::Unitary::identity(n);
    for (int g = 0; g < 6 * n * n; ++g) {
        const int q = static_cast<int>(random.below(n));
        switch (random.below(3)) {
            case 0:
                testing::apply_one(u, q, testing::gate_h);
                break;
            case 1:
                testing::apply_one(u, q, testing::gate_s);
                break;
            default: {
                int other = static_cast<int>(random.below(n - 1));
                if (other >= q) ++other;
                testing::apply_cnot(u, q, other);
            }
        }
    }
    return u;
}

/// The tableau of `c`: column j is the image c g_j c^dagger of X_j (j < n) or
/// Z_{j-n}, read off by matching against every Pauli; rows 0..n-1 hold its X
/// bits and rows n..2n-1 its Z bits; element r * 2n + col.
std::vector<std::uint8_t> tableau_of(const testing::Unitary& c) {
    const int n = c.num_qubits;
    const testing::Unitary c_dagger = testing::adjoint(c);
    std::vector<std::uint8_t> tableau(4 * n * n, 0);
    for (int column = 0; column < 2 * n; ++column) {
        std::string generator(n, 'I');
        generator[n - 1 - (column % n)] = column < n ? 'X' : 'Z';
        bool found = false;
        const std::string image = testing::pauli_letters_of(
            testing::multiply(testing::multiply(c, testing::letters_matrix(generator)), c_dagger), found);
        EXPECT_TRUE(found);
        for (int q = 0; q < n; ++q) {
            const char letter = image[n - 1 - q];
            tableau[q * 2 * n + column] = letter == 'X' || letter == 'Y';
            tableau[(n + q) * 2 * n + column] = letter == 'Z' || letter == 'Y';
        }
    }
    return tableau;
}

/// The unitary of a result, rotation k turned by sign * angles[k].
testing::Unitary circuit_unitary(const NamedGateList& gates, int n, const std::vector<double>& angles) {
    testing::Unitary u = testing::Unitary::identity(n);
    for (const NamedGate& g : gates) {
        const int q = static_cast<int>(g.qubits.first);
        if (g.name == "h") testing::apply_one(u, q, testing::gate_h);
        else if (g.name == "s") testing::apply_one(u, q, testing::gate_s);
        else if (g.name == "sx") testing::apply_one(u, q, testing::gate_sx);
        else if (g.name == "cx") testing::apply_cnot(u, q, static_cast<int>(g.qubits.second));
        else {
            EXPECT_TRUE(g.name == "rx" || g.name == "ry" || g.name == "rz") << g.name;
            EXPECT_TRUE(g.extra.second == 1 || g.extra.second == -1);
            const double angle = g.extra.second * angles.at(g.extra.first);
            testing::apply_one(u, q, testing::rotation_gate(static_cast<char>(std::toupper(g.name[1])), angle));
        }
    }
    return u;
}

/// exp(-i theta P / 2) = cos(theta / 2) I - i sin(theta / 2) P for a signed label.
testing::Unitary rotation_unitary(const std::string& label, double angle) {
    const bool negative = label[0] == '-';
    std::string letters;
    for (const char c : label) {
        if (c == 'I' || c == 'X' || c == 'Y' || c == 'Z') letters += c;
    }
    testing::Unitary p = testing::letters_matrix(letters);
    testing::Unitary out = testing::Unitary::identity(p.num_qubits);
    const testing::Complex minus_i(0, -1);
    for (std::size_t i = 0; i < out.entries.size(); ++i) {
        out.entries[i] = out.entries[i] * std::cos(angle / 2) +
                         minus_i * std::sin(angle / 2) * (negative ? -1.0 : 1.0) * p.entries[i];
    }
    return out;
}

/// The meaning of a result: with C the Clifford of the tableau and
/// R = R_{K-1} ... R_0 the rotations in input order (R_k = exp(-i theta_k P_k / 2)),
/// the circuit V equals L C^-1 R for a Pauli layer L, up to a global phase.
/// So V R^dagger C must be a Pauli operator.
TEST(PauliSynthesisMeaning, ScriptedReductionImplementsRotationsThenInverseClifford) {
    RandomGenerator random(2024);
    const std::vector<std::string> prefixes = {"", "+", "-", "1", "-1", "+1"};
    int rotations_placed = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 2 + trial % 3;
        const testing::Unitary clifford = random_clifford(n, random);
        std::vector<std::string> labels;
        std::vector<double> angles;
        const std::uint64_t count = random.below(7);
        for (std::uint64_t k = 0; k < count; ++k) {
            std::string letters;
            do {
                letters.clear();
                for (int q = 0; q < n; ++q) letters += "IXYZ"[random.below(4)];
            } while (letters.find_first_not_of('I') == std::string::npos);
            labels.push_back(prefixes[random.below(prefixes.size())] + letters);
            angles.push_back((random.uniform_double() * 2 - 1) * M_PI);
        }

        const common::PauliModel model = scripted_model(n);
        ReducingChooser chooser(model.actions);
        const Result<NamedGateList> result = attempt(model, tableau_of(clifford), labels, chooser, random);
        ASSERT_TRUE(result) << result.failure().message;

        std::vector<int> placements(labels.size(), 0);
        for (const NamedGate& g : result.value()) {
            if (g.name[0] == 'r') ++placements.at(g.extra.first);
        }
        for (std::size_t k = 0; k < labels.size(); ++k) EXPECT_EQ(placements[k], 1) << "rotation " << k;
        rotations_placed += static_cast<int>(labels.size());

        testing::Unitary rotations = testing::Unitary::identity(n);
        for (std::size_t k = 0; k < labels.size(); ++k) {
            rotations = testing::multiply(rotation_unitary(labels[k], angles[k]), rotations);
        }
        const testing::Unitary circuit = circuit_unitary(result.value(), n, angles);
        const testing::Unitary residue =
            testing::multiply(testing::multiply(circuit, testing::adjoint(rotations)), clifford);
        bool is_pauli = false;
        testing::pauli_letters_of(residue, is_pauli);
        EXPECT_TRUE(is_pauli) << "trial " << trial << ", " << n << " qubits, rotations " << ::testing::PrintToString(labels)
                              << "\n" << describe(result.value());
    }
    EXPECT_GT(rotations_placed, 100);
}

TEST(PauliSynthesisMeaning, ZzRotationBetweenTwoCnots) {
    // cx (0, 1) is control 0, target 1: CX (I x Z rotation on 1) CX is the ZZ rotation.
    const common::PauliModel model = scripted_model(2);
    ScriptedChooser chooser({6, 6});  // cx(0, 1) twice
    ASSERT_EQ(describe({clifford::to_named_gate(model.actions[6])}), "cx(0,1) ");
    RandomGenerator random(1);
    const Result<NamedGateList> result = attempt(model, identity_tableau(2), {"ZZ"}, chooser, random);
    ASSERT_TRUE(result);
    EXPECT_EQ(describe(result.value()), "cx(0,1) rz(1,0)[0+] cx(0,1) ");
    const std::vector<double> angles{0.7};
    EXPECT_TRUE(testing::equal_up_to_phase(circuit_unitary(result.value(), 2, angles), rotation_unitary("ZZ", 0.7)));
}

TEST(PauliAttempt, RecordsActionsThenTheRotationsTheyPlace) {
    struct Case {
        std::string name;
        std::uint64_t n;
        std::vector<std::string> labels;
        std::vector<Action> script;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"negative rotation", 3, {"-ZII"}, {cx(0, 1), cx(0, 1)}, "cx(0,1) rz(2,0)[0-] cx(0,1) "},
        {"positive rotation", 3, {"ZII"}, {cx(0, 1), cx(0, 1)}, "cx(0,1) rz(2,0)[0+] cx(0,1) "},
        {"records carry input positions, not emission order",
         3,
         {"XZI", "IIX", "IIZ", "-IIZ"},
         {cx(1, 2), cx(1, 2), h(2), cx(2, 1), h(2), h(2), cx(2, 1), h(2)},
         "cx(1,2) rx(0,0)[1+] rz(0,0)[3-] rz(0,0)[2+] cx(1,2) h(2,0) cx(2,1) rz(1,0)[0+] h(2,0) h(2,0) cx(2,1) "
         "h(2,0) "},
        {"already single-qubit rotations wait for a cx",
         2,
         {"-IY", "XI"},
         {h(1), h(1), sx(0), cx(0, 1), cx(0, 1), sx(0)},
         "h(1,0) h(1,0) sx(0,0) cx(0,1) rz(0,0)[0-] rx(1,0)[1+] cx(0,1) sx(0,0) "},
    };
    for (const Case& c : cases) {
        common::PauliModel model = scripted_model(c.n);
        std::vector<std::uint64_t> outputs;
        for (const Action& a : c.script) {
            for (std::size_t i = 0; i < model.actions.size(); ++i) {
                const Action& candidate = model.actions[i];
                if (candidate.kind == a.kind && candidate.first == a.first &&
                    (a.kind != ActionKind::cx || candidate.second == a.second)) {
                    outputs.push_back(i);
                }
            }
        }
        ScriptedChooser chooser(outputs);
        RandomGenerator random(3);
        const Result<NamedGateList> result = attempt(model, identity_tableau(c.n), c.labels, chooser, random);
        ASSERT_TRUE(result) << c.name << ": " << result.failure().message;
        EXPECT_EQ(describe(result.value()), c.expected) << c.name;
    }
}

TEST(PauliAttempt, SolvedStartCostsNoStepAndNoDraw) {
    common::PauliModel model = scripted_model(2);
    model.valid_perms.clear();  // a draw would fault
    for (const auto& tableau : {std::vector<std::uint8_t>{}, identity_tableau(2)}) {
        ScriptedChooser chooser({});
        RandomGenerator random(5);
        const Result<NamedGateList> result = attempt(model, tableau, {}, chooser, random);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result.value().empty());
        EXPECT_TRUE(chooser.seen_permutations.empty());
        RandomGenerator fresh(5);
        EXPECT_EQ(random.next_u64(), fresh.next_u64());
    }
    // A step is needed, so the empty permutation list faults.
    ScriptedChooser chooser({});
    RandomGenerator random(5);
    EXPECT_THROW(attempt(model, identity_tableau(2), {"IZ"}, chooser, random), InternalFault);
}

TEST(PauliAttempt, StepLimitCountsNoOpSteps) {
    // cx(0, 1) twice solves; a no-op output before them still takes a step.
    const std::uint64_t cx01 = 6;
    const std::uint64_t no_op = 8;
    struct Case {
        std::uint64_t step_limit;
        std::vector<std::uint64_t> outputs;
        bool solved;
    };
    const std::vector<Case> cases = {
        {0, {cx01, cx01}, false}, {1, {cx01, cx01}, true}, {1, {no_op, cx01, cx01}, false},
        {2, {no_op, cx01, cx01}, true}, {2, {cx01, 1000, cx01}, true},
    };
    for (const Case& c : cases) {
        common::PauliModel model = scripted_model(2);
        model.step_limit = c.step_limit;
        ScriptedChooser chooser(c.outputs);
        RandomGenerator random(9);
        const Result<NamedGateList> result = attempt(model, identity_tableau(2), {"IZ"}, chooser, random);
        EXPECT_EQ(result.ok(), c.solved) << "limit " << c.step_limit << ", " << c.outputs.size() << " outputs";
        if (result) {
            EXPECT_EQ(describe(result.value()), "cx(0,1) rz(0,0)[0+] cx(0,1) ");
        } else {
            EXPECT_EQ(result.failure().message, "Solution not found in pauli network synthesis");
            EXPECT_EQ(chooser.seen_permutations.size(), c.step_limit + 1);
        }
    }
}

TEST(PauliAttempt, MapsOutputsThroughTheDrawnPermutationRow) {
    common::PauliModel model;
    model.actions = {cx(0, 1), h(0), h(1)};
    model.valid_perms = {{0, 1}, {1, 0}};
    model.act_perms = {{0, 1, 2}, {0, 2, 1}};
    model.step_limit = 100;
    // The tableau of h on both qubits; output 1 is h(0) under permutation 0 and
    // h(1) under permutation 1, so the walk ends once both counts are odd.
    std::vector<std::uint8_t> tableau(16, 0);
    for (const auto& [r, c] : {std::pair{0, 2}, {2, 0}, {1, 3}, {3, 1}}) tableau[r * 4 + c] = 1;
    ScriptedChooser chooser(std::vector<std::uint64_t>(100, 1));
    RandomGenerator random(11);
    RandomGenerator replay = random;
    const Result<NamedGateList> result = attempt(model, tableau, {}, chooser, random);
    ASSERT_TRUE(result);
    ASSERT_EQ(chooser.seen_permutations.size(), result.value().size());
    std::string expected;
    for (std::size_t step = 0; step < chooser.seen_permutations.size(); ++step) {
        const std::uint64_t k = replay.below(2);
        EXPECT_EQ(chooser.seen_permutations[step], k) << step;
        expected += k == 0 ? "h(0,0) " : "h(1,0) ";
    }
    EXPECT_EQ(describe(result.value()), expected);

    // A row too short for the output, or naming an action beyond the list.
    for (const std::vector<std::uint64_t>& row : {std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0, 3, 2}}) {
        common::PauliModel faulty = model;
        faulty.valid_perms = {{0, 1}};
        faulty.act_perms = {row};
        ScriptedChooser always_one({1});
        EXPECT_THROW(attempt(faulty, tableau, {}, always_one, random), InternalFault);
    }
}

TEST(PauliObserve, RelabelsTableauRowsAndColumnsAndShowsPendingRotationsInOrder) {
    // Two qubits; rotation 0 (Z on qubit 0) is placed by the first cx, which
    // moves rotation 2 into node slot 0; rotations 1 (XZ) and 2 (ZX) stay.
    PauliNetwork network = new_network(identity_tableau(2), {"IZ", "XZ", "ZX"});
    apply_action(network, cx(0, 1));
    apply_action(network, cx(0, 1));
    ASSERT_EQ(network.dag.node_count(), 2u);
    ASSERT_EQ(network.dag.weight(0), 2u);
    network.matrix[0 * network.width() + 3] = 1;  // an off-diagonal tableau entry at (0, 3)

    common::PauliModel model;
    model.horizon = 3;
    PolicyScratch scratch;
    observe(network, model, std::vector<std::uint64_t>{1, 0}, scratch);
    ASSERT_EQ(scratch.observation.size(), 4u * 7u);
    auto o = [&](int r, int c) { return int(scratch.observation[r * 7 + c]); };
    // pi = (1, 0, 3, 2): entry (0, 3) of the network shows at (1, 2).
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) EXPECT_EQ(o(r, c), int(r == c || (r == 1 && c == 2))) << r << "," << c;
    }
    // Pending rotations in input order, rows read through pi (x1, x0, z1, z0),
    // then an empty column. XZ has x1 and z0; ZX has x0 and z1.
    const int rotation1[4] = {1, 0, 0, 1};
    const int rotation2[4] = {0, 1, 1, 0};
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(o(r, 4), rotation1[r]) << r;
        EXPECT_EQ(o(r, 5), rotation2[r]) << r;
        EXPECT_EQ(o(r, 6), 0) << r;
    }

    EXPECT_THROW(observe(network, model, std::vector<std::uint64_t>{1}, scratch), InternalFault);
    EXPECT_THROW(observe(network, model, std::vector<std::uint64_t>{0, 2}, scratch), InternalFault);
}

TEST(PauliPolicy, CountsOnlyEntriesEqualToOne) {
    // An identity network: the logits are the 0/1 reading of the observation.
    common::PauliModel model;
    std::vector<float> identity(16, 0.0f);
    for (int i = 0; i < 4; ++i) identity[i * 5] = 1.0f;
    for (int l = 0; l < 3; ++l) {
        model.network.layers[l] = models::DenseLayer::from_row_major(4, 4, identity, std::vector<float>(4, 0.0f));
    }
    model.network.activation = models::Activation::relu;
    model.network.ones_order = models::OnesOrder::bias_then_columns;
    PolicyScratch scratch;
    const std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> cases = {
        {{2, 0, 1, 1}, 2}, {{0, 0, 0, 0}, 0}, {{0, 0, 0, 1}, 3}, {{1, 1, 1, 1}, 0}, {{3, 2, 255, 1}, 3},
    };
    for (const auto& [observation, expected] : cases) {
        scratch.observation = observation;
        EXPECT_EQ(policy_argmax(model, scratch), expected);
    }
}

TEST(PauliSynthesize, FindsModelAndRunsThePolicy) {
    common::PauliModels models;
    models.emplace("cx01", constant_model({cx(0, 1), h(0)}, 2 * 2 * (2 * 2 + 6), 3, 0));
    models.at("cx01").valid_perms = {{0, 1}};
    RandomGenerator random(4);
    const Result<NamedGateList> missing = synthesize(models, "nope", {}, {}, random);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.failure().message, "Model nope not found");

    const Result<NamedGateList> empty = synthesize(models, "cx01", {}, {}, random);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value().empty());

    const Result<NamedGateList> placed = synthesize(models, "cx01", identity_tableau(2), {"-ZZ"}, random);
    ASSERT_TRUE(placed);
    EXPECT_EQ(describe(placed.value()), "cx(0,1) rz(1,0)[0-] cx(0,1) ");

    models.at("cx01").step_limit = 0;
    const Result<NamedGateList> failed = synthesize(models, "cx01", identity_tableau(2), {"-ZZ"}, random);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.failure().message, "Solution not found in pauli network synthesis");
}

TEST(PauliRun, KeepsTheFirstCheapestSuccess) {
    // Output 0 is cx(0, 1) under permutation 0 and h(0) under permutation 1: a
    // random walk on the tableau of cx(0, 1) whose attempts differ in cost, some
    // passing the step limit.
    common::PauliModels models;
    common::PauliModel model = constant_model({cx(0, 1), h(0)}, 2 * 2 * (2 * 2 + 6), 3, 0);
    model.valid_perms = {{0, 1}, {0, 1}};
    model.act_perms = {{0, 1}, {1, 0}};
    model.step_limit = 12;
    model.qubits = 2;
    models.emplace("walk", model);
    std::vector<std::uint8_t> tableau = identity_tableau(2);
    tableau[1 * 4 + 0] = 1;  // cx(0, 1): X_0 -> X_0 X_1, Z_1 -> Z_0 Z_1
    tableau[2 * 4 + 3] = 1;

    int successes = 0;
    std::set<std::string> distinct_results;
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
        RandomGenerator random(seed);
        RandomGenerator replay = random;
        const Result<NamedGateList> best = run(models, "walk", 8, tableau, {"IZ"}, random);

        PolicyChooser chooser(model);
        std::optional<NamedGateList> expected;
        clifford::CircuitMetrics expected_cost{};
        for (int i = 0; i < 8; ++i) {
            Result<NamedGateList> one = attempt(model, tableau, {"IZ"}, chooser, replay);
            if (!one) continue;
            ++successes;
            distinct_results.insert(describe(one.value()));
            const clifford::CircuitMetrics cost = clifford::circuit_metrics(one.value(), 2);
            if (!expected || cost < expected_cost) {
                expected_cost = cost;
                expected = one.value();
            }
        }
        ASSERT_EQ(best.ok(), expected.has_value()) << "seed " << seed;
        if (best) {
            EXPECT_EQ(describe(best.value()), describe(*expected)) << "seed " << seed;
        }
        // Both consumed the same draws.
        EXPECT_EQ(random.next_u64(), replay.next_u64());
    }
    // The walk must give the ranking something to choose from.
    EXPECT_GT(successes, 3);
    EXPECT_LT(successes, 40);
    EXPECT_GT(distinct_results.size(), 2u);
}

TEST(PauliRun, ReportsFailuresWithTheirMessages) {
    common::PauliModels models;
    common::PauliModel model = constant_model({cx(0, 1)}, 2 * 2 * (2 * 2 + 6), 2, 1);  // always the no-op
    model.valid_perms = {{0, 1}};
    model.qubits = 2;
    models.emplace("idle", model);
    RandomGenerator random(6);

    const Result<NamedGateList> missing = run(models, "absent", 0, {}, {}, random);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.failure().message, "Model absent not found");

    const Result<NamedGateList> none = run(models, "idle", 0, {}, {}, random);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.failure().message, "No solution found in 0 pauli network synthesis runs for model idle.");

    const Result<NamedGateList> stuck = run(models, "idle", 3, identity_tableau(2), {"ZZ"}, random);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.failure().message, "No solution found in 3 pauli network synthesis runs for model idle.");

    const Result<NamedGateList> empty = run(models, "idle", 1, {}, {}, random);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value().empty());
}

TEST(PauliRun, CostUsesTheModelQubitCount) {
    // The tableau's qubit count is never compared with the model's; only the
    // cost computation in run sees a gate beyond it.
    common::PauliModels models;
    common::PauliModel model = constant_model({cx(0, 1)}, 2 * 2 * (2 * 2 + 6), 2, 0);
    model.valid_perms = {{0, 1}};
    model.qubits = 1;
    models.emplace("narrow", model);
    RandomGenerator random(8);
    EXPECT_TRUE(synthesize(models, "narrow", identity_tableau(2), {"ZZ"}, random));
    EXPECT_THROW(run(models, "narrow", 2, identity_tableau(2), {"ZZ"}, random), InternalFault);
}

}  // namespace
}  // namespace korvex::pauli
