/*
 * Checks the graph and the network against results worked out by hand and, in the last test,
 * against unitary matrices. Small builders supply gates and an identity tableau, and emissions are
 * turned into short strings so that their order is compared along with their content. Labels are
 * read from the right: the last letter belongs to qubit 0. The hand-made cases pin down the order
 * of emission and of faults, while the random test checks that the row operations agree with
 * conjugation by the same gates.
 */
#include "pauli/pauli_network.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pauli/pauli_dag.hpp"
#include "pauli/unitary_simulator.test.hpp"
#include "support/fault.hpp"
#include "support/random.hpp"

namespace korvex::pauli {
namespace {

using common::Action;
using common::ActionKind;

// The second operand is a filler, since apply_action reads it for cx alone.
Action h(std::uint64_t q) { return {ActionKind::h, q, 0}; }
Action s(std::uint64_t q) { return {ActionKind::s, q, 0}; }
Action sx(std::uint64_t q) { return {ActionKind::sx, q, 0}; }
Action cx(std::uint64_t a, std::uint64_t b) { return {ActionKind::cx, a, b}; }

std::vector<std::uint8_t> identity_tableau(std::uint64_t n) {
    std::vector<std::uint8_t> t(4 * n * n, 0);
    // Row r has its one at index r * (2n + 1), so n = 2 sets entries 0, 5, 10 and 15.
    for (std::uint64_t r = 0; r < 2 * n; ++r) t[r * 2 * n + r] = 1;
    return t;
}

std::string describe(const std::vector<RotationEmission>& emissions) {
    std::string out;
    for (const RotationEmission& e : emissions) {
        out += '(';
        out += std::to_string(e.qubit);
        out += ',';
        // Indexing relies on the enum values x = 0, y = 1, z = 2; qubit 2, axis y, rotation 1
        // gives (2,Y,1).
        out += "XYZ"[static_cast<int>(e.axis)];
        out += ',';
        out += std::to_string(e.rotation);
        out += ')';
    }
    return out;
}

std::vector<std::uint64_t> weights_in_node_order(const PauliDag& dag) {
    std::vector<std::uint64_t> out;
    for (NodeIndex k = 0; k < dag.node_count(); ++k) out.push_back(dag.weight(k));
    return out;
}

/// A fault raised by `body`, with its message, or "" when none was raised.
template <typename Body>
std::string fault_message(Body body) {
    try {
        body();
    } catch (const InternalFault& fault) {
        return fault.what();
    }
    return "";
}

TEST(PauliDag, RemovalMovesTheLastNodeIntoTheFreedSlot) {
    PauliDag dag;
    for (std::uint64_t i = 0; i < 4; ++i) dag.add_node(i);
    dag.add_edge(2, 1);
    dag.add_edge(3, 1);
    dag.add_edge(3, 0);
    dag.add_edge(2, 0);
    // Node 1 takes the edges 2 -> 1 and 3 -> 1 with it, leaving two of four. Node 3 then moves
    // into slot 1, so the incoming list of node 0 changes from 3, 2 to 1, 2.
    dag.remove_node(1);
    EXPECT_EQ(weights_in_node_order(dag), (std::vector<std::uint64_t>{0, 3, 2}));
    EXPECT_EQ(dag.edge_count, 2u);
    // Rotation 3 kept its edge to rotation 0 under its new index.
    EXPECT_EQ(dag.nodes[1].outgoing, (std::vector<NodeIndex>{0}));
    EXPECT_EQ(dag.nodes[2].outgoing, (std::vector<NodeIndex>{0}));
    EXPECT_EQ(dag.nodes[0].incoming, (std::vector<NodeIndex>{1, 2}));
    dag.remove_node(0);
    EXPECT_EQ(weights_in_node_order(dag), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(dag.edge_count, 0u);
    EXPECT_TRUE(dag.in_front(0) && dag.in_front(1));
    dag.remove_node(1);
    EXPECT_EQ(weights_in_node_order(dag), (std::vector<std::uint64_t>{2}));
}

TEST(PauliNetworkBuild, LaysOutTableauAndRotationColumns) {
    // Rotation 0 is XZ (X on qubit 1, Z on qubit 0); rotation 1 is -Y on qubit 0.
    std::vector<std::uint8_t> tableau(16);
    // Ones at 0, 3, 6, 9, 12 and 15 do not form an identity, and the block must still come back
    // entry for entry.
    for (std::size_t i = 0; i < 16; ++i) tableau[i] = static_cast<std::uint8_t>(i % 3 == 0);
    const PauliNetwork network = new_network(tableau, {"XZ", "-IY"});
    ASSERT_EQ(network.num_qubits, 2u);
    ASSERT_EQ(network.width(), 6u);
    for (std::uint64_t r = 0; r < 4; ++r) {
        for (std::uint64_t c = 0; c < 4; ++c) EXPECT_EQ(network.entry(r, c), tableau[r * 4 + c]);
    }
    // Rows: x0, x1, z0, z1.
    const std::vector<std::uint8_t> column0{0, 1, 1, 0}, column1{1, 0, 1, 0};
    for (std::uint64_t r = 0; r < 4; ++r) {
        EXPECT_EQ(network.entry(r, 4), column0[r]) << r;
        // Y sets both the x0 and the z0 row; its minus sign leaves no trace in the column.
        EXPECT_EQ(network.entry(r, 5), column1[r]) << r;
    }
    // XZ and Y on qubit 0 anticommute: one edge from rotation 1 to rotation 0.
    EXPECT_EQ(network.dag.edge_count, 1u);
    EXPECT_EQ(network.dag.nodes[1].outgoing, (std::vector<NodeIndex>{0}));
    EXPECT_FALSE(is_solved(network));
}

TEST(PauliNetworkBuild, EmptyInputIsSolved) {
    // Length 0 gives n = 0, so the loops do not run and both conditions of is_solved hold with
    // nothing to compare.
    const PauliNetwork network = new_network({}, {});
    EXPECT_EQ(network.num_qubits, 0u);
    EXPECT_TRUE(network.matrix.empty());
    EXPECT_TRUE(is_solved(network));
    EXPECT_TRUE(is_solved(new_network(identity_tableau(3), {})));
}

TEST(PauliNetworkBuild, FaultsInTheirOrder) {
    EXPECT_EQ(fault_message([] { new_network(identity_tableau(2), {"ZX", "XYZ"}); }),
              "Number of qubits differ for Clifford (2 qubits) and Paulis (3 qubits)");
    // Labels are checked before the tableau length.
    EXPECT_EQ(fault_message([] { new_network(std::vector<std::uint8_t>(8), {"ZX", "zx"}); }),
              "Pauli string label is not valid.");
    // Lengths 8 and 9 both give n = 1 after rounding down, and neither equals 4.
    EXPECT_NE(fault_message([] { new_network(std::vector<std::uint8_t>(8), {}); }), "");
    EXPECT_NE(fault_message([] { new_network(std::vector<std::uint8_t>(9), {}); }), "");
    // The tableau length is checked before the rotation lengths.
    EXPECT_NE(fault_message([] { new_network(std::vector<std::uint8_t>(9), {"XYZ"}); }).find("tableau"),
              std::string::npos);
}

// In the case about slot 1, rotation 0 stays on two qubits, and rotation 1 is emitted in the first
// pass while it still blocks 2 and 3. Its removal puts rotation 3 into slot 1, so the second pass
// emits 3 before 2.
TEST(PauliNetworkEmission, FollowsTheDagAndTheSwapWithLastOrder) {
    struct Case {
        std::string name;
        std::vector<std::string> labels;
        std::vector<Action> actions;
        std::vector<std::string> emitted;  ///< per action
    };
    // In the last case the two rotations anticommute. The first cx turns XZ into YY and leaves ZI
    // on one qubit, but blocked; the second cx restores XZ. After h(0) it is XX, which the final
    // cx reduces to X on qubit 1, and the next pass then emits ZI as Z.
    const std::vector<Case> cases = {
        {"single-qubit rotations wait for a cx",
         {"IIZ", "YII"},
         {h(2), s(0), sx(1), cx(0, 1)},
         {"", "", "", "(0,Z,0)(2,Y,1)"}},
        {"anticommuting pair on one qubit is placed over two passes",
         {"XII", "ZII"},
         {cx(0, 1)},
         {"(2,X,0)(2,Z,1)"}},
        {"commuting pair is placed in one pass in node order", {"ZII", "ZII"}, {cx(0, 1)}, {"(2,Z,0)(2,Z,1)"}},
        {"node 3 moved into slot 1 is examined before node 2",
         {"XZI", "IIX", "IIZ", "IIZ"},
         {cx(1, 2)},
         {"(0,X,1)(0,Z,3)(0,Z,2)"}},
        {"a cx that leaves every rotation on two qubits emits nothing", {"ZZI", "IXX"}, {cx(2, 0)}, {""}},
        {"cx (0, 1) reduces ZZ to Z on the target, and the second restores nothing",
         {"ZZ"},
         {cx(0, 1), cx(0, 1)},
         {"(1,Z,0)", ""}},
        {"a blocked rotation waits for the one it anticommutes with",
         {"XZ", "ZI"},
         {cx(1, 0), cx(1, 0), h(0), cx(1, 0)},
         {"", "", "", "(1,X,0)(1,Z,1)"}},
    };
    for (const Case& c : cases) {
        const std::uint64_t n = c.labels[0].size();
        // The network persists across the steps of a case, so each expected string holds only what
        // that action added.
        PauliNetwork network = new_network(identity_tableau(n), c.labels);
        for (std::size_t step = 0; step < c.actions.size(); ++step) {
            EXPECT_EQ(describe(apply_action(network, c.actions[step])), c.emitted[step]) << c.name << ", step " << step;
        }
    }
}

TEST(PauliNetworkEmission, ClearsEmittedColumnsAndKeepsTheirStrings) {
    PauliNetwork network = new_network(identity_tableau(3), {"-ZII", "XXI"});
    // The cx leaves Z on qubit 2 alone, and XXI still spans two qubits, so only rotation 0 goes;
    // its column is 2n + 0 = 6.
    ASSERT_EQ(describe(apply_action(network, cx(0, 1))), "(2,Z,0)");
    for (std::uint64_t r = 0; r < 6; ++r) EXPECT_EQ(network.entry(r, 6), 0) << r;
    EXPECT_EQ(network.paulis[0].rotation_sign(), -1);
    EXPECT_EQ(weights_in_node_order(network.dag), (std::vector<std::uint64_t>{1}));
    // The emitted string still follows the gates.
    apply_action(network, h(2));
    EXPECT_EQ(network.paulis[0], from_label("-XII").value());
}

TEST(PauliNetworkEmission, IdentityRotationAndQubitOutOfRangeAreFaults) {
    PauliNetwork identity_rotation = new_network(identity_tableau(2), {"II"});
    // An h runs no emission, so the identity goes unnoticed until the first cx.
    EXPECT_NO_THROW(apply_action(identity_rotation, h(0)));
    EXPECT_THROW(apply_action(identity_rotation, cx(0, 1)), InternalFault);

    PauliNetwork network = new_network(identity_tableau(2), {"XZ"});
    EXPECT_THROW(apply_action(network, h(2)), InternalFault);
    EXPECT_THROW(apply_action(network, cx(0, 2)), InternalFault);
    EXPECT_THROW(apply_action(network, cx(5, 0)), InternalFault);
}

TEST(PauliNetworkSolved, NeedsIdentityTableauAndNoPendingRotation) {
    PauliNetwork network = new_network(identity_tableau(2), {"IZ"});
    EXPECT_FALSE(is_solved(network));
    // The cx emits Z on qubit 0 but also changes the tableau, so an empty graph is not enough; the
    // same cx again undoes the row operations.
    apply_action(network, cx(0, 1));
    EXPECT_EQ(network.dag.node_count(), 0u);
    EXPECT_FALSE(is_solved(network));
    apply_action(network, cx(0, 1));
    EXPECT_TRUE(is_solved(network));

    std::vector<std::uint8_t> tableau = identity_tableau(2);
    tableau[0] = 2;  // byte equality: only 1 counts as a diagonal 1
    EXPECT_FALSE(is_solved(new_network(tableau, {})));
    PauliNetwork swapped = new_network(identity_tableau(2), {});
    // One h swaps rows 1 and 3 of the identity, and the second swaps them back.
    apply_action(swapped, h(1));
    EXPECT_FALSE(is_solved(swapped));
    apply_action(swapped, h(1));
    EXPECT_TRUE(is_solved(swapped));
}

/// After random actions, tableau column j must be the image U g_j U^dagger of
/// generator g_j (X_j, then Z_j) and every rotation column the image of its
/// rotation, with U the product of the actions' gates as matrices.
TEST(PauliNetworkUpdate, ColumnsAreTheConjugatedGenerators) {
    RandomGenerator random(7);
    for (int trial = 0; trial < 20; ++trial) {
        const int n = 2 + static_cast<int>(random.below(2));
        // Rotations of weight >= 2 on all qubits, so that none is emitted.
        const std::vector<std::string> labels = n == 2 ? std::vector<std::string>{"XY", "ZZ"}
                                                       : std::vector<std::string>{"XYZ", "ZZX"};
        PauliNetwork network = new_network(identity_tableau(n), labels);
        testing::Unitary u = testing::Unitary::identity(n);
        for (int step = 0; step < 12; ++step) {
            const std::uint64_t q = random.below(n);
            std::uint64_t other = random.below(n - 1);
            // Skipping over q gives a distinct qubit: with n = 3 and q = 1, draws 0 and 1 become 0
            // and 2.
            if (other >= q) ++other;
            switch (random.below(4)) {
                // Each gate goes to the network and to the matrix in the same order, so u stays
                // the product the columns are checked against.
                case 0: apply_action(network, h(q)); testing::apply_one(u, q, testing::gate_h); break;
                case 1: apply_action(network, s(q)); testing::apply_one(u, q, testing::gate_s); break;
                case 2: apply_action(network, sx(q)); testing::apply_one(u, q, testing::gate_sx); break;
                default:
                    // Emission may fire here; columns of emitted rotations are checked as zero.
                    apply_action(network, cx(q, other));
                    testing::apply_cnot(u, q, other);
            }
        }
        const testing::Unitary u_dagger = testing::adjoint(u);
        auto image_letters = [&](const testing::Unitary& generator) {
            bool found = false;
            std::string letters = testing::pauli_letters_of(testing::multiply(testing::multiply(u, generator), u_dagger), found);
            EXPECT_TRUE(found);
            return letters;
        };
        auto column_letters = [&](std::uint64_t column) {
            std::string letters(n, 'I');
            for (int q = 0; q < n; ++q) {
                // The two bits index the letters as x + 2z, so both set gives 3, which is Y. Signs
                // are not compared, as the matrix holds none.
                const bool x = network.entry(q, column), z = network.entry(n + q, column);
                letters[n - 1 - q] = "IXZY"[x + 2 * z];
            }
            return letters;
        };
        for (int j = 0; j < n; ++j) {
            std::string x_j(n, 'I'), z_j(n, 'I');
            x_j[n - 1 - j] = 'X';
            z_j[n - 1 - j] = 'Z';
            EXPECT_EQ(column_letters(j), image_letters(testing::letters_matrix(x_j))) << "trial " << trial;
            EXPECT_EQ(column_letters(n + j), image_letters(testing::letters_matrix(z_j))) << "trial " << trial;
        }
        std::vector<bool> pending(labels.size(), false);
        // Removals reshuffle the slots, so a pending rotation is identified by its weight and not
        // by its node index.
        for (NodeIndex k = 0; k < network.dag.node_count(); ++k) pending[network.dag.weight(k)] = true;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const std::string expected = pending[i] ? image_letters(testing::letters_matrix(labels[i])) : std::string(n, 'I');
            EXPECT_EQ(column_letters(2 * n + i), expected) << "trial " << trial << " rotation " << i;
        }
    }
}

}  // namespace
}  // namespace korvex::pauli
