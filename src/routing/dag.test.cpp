/*
 * Pins the DAG's observable behaviour by feeding it short gate sequences and comparing the outcome
 * as text, as edge counts, or through the latest-node map and the front. Gates are built with
 * gate(), inserted one at a time and read back by listing() in topological order, so an expected
 * string follows dependency order and not insertion order. Several tests name nodes by slot
 * number, which holds only while slots are handed out as 0, 1, 2 and a vacated slot is reused.
 */
#include "routing/dag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault.hpp"

namespace korvex::routing {
namespace {

// Leaves weight at its default of 3 and seq at 0, since the DAG numbers gates itself. An Other
// gate needs a code of its own, and 10 is the smallest one read as Other.
RoutingGate gate(GateKind kind, std::uint64_t q0, std::uint64_t q1) {
    RoutingGate result;
    result.kind = kind;
    result.q0 = q0;
    result.q1 = q1;
    if (kind == GateKind::Other) result.code = 10;
    return result;
}

// The table is indexed by the enumerator's number, so its order must match GateKind; a kind added
// there needs a name at the same position.
std::string name_of(GateKind kind) {
    static const char* const names[] = {"Cx", "Swap", "Cz", "Block", "DoubleCx", "Sequenced", "Fence", "Other"};
    return names[static_cast<int>(kind)];
}

// The DAG's gates in topological order, as "Cx(1,0) Cx(0,1)".
std::string listing(const CircuitDag& dag) {
    const auto order = dag.topological_order();
    // An empty optional means a cycle; returning a word makes the comparison fail with readable
    // text instead of dereferencing nothing.
    if (!order) return "cycle";
    std::string text;
    for (NodeId id : *order) {
        const RoutingGate& g = dag.node(id);
        if (!text.empty()) text += ' ';
        text += name_of(g.kind) + "(" + std::to_string(g.q0) + "," + std::to_string(g.q1) + ")";
    }
    return text;
}

// Adds up in-degrees, which counts an edge once, at its later gate. Slot numbers below the bound
// may be vacant, so contains is asked first.
std::uint64_t edge_count(const CircuitDag& dag) {
    std::uint64_t count = 0;
    for (NodeId id = 0; id < dag.graph().slot_bound(); ++id) {
        if (dag.graph().contains(id)) count += dag.graph().in_degree(id);
    }
    return count;
}

CircuitDag simplifying(std::uint64_t num_qubits = 4, bool absorb = false) {
    return CircuitDag(num_qubits, DagFlags{.simplify = true, .absorb_leading_swaps = absorb, .track_front = false});
}

// The start field is the layout expected after insertion; it differs from {0, 1, 2} only in rows
// where a swap was folded.
struct RuleCase {
    std::vector<RoutingGate> gates;
    bool absorb;
    std::string expected;
    std::vector<std::uint64_t> start;
};

using enum GateKind;

TEST(CircuitDag, InsertionRulesOnShortSequences) {
    // A swap equals three alternating Cx gates, so Swap(0,1) after Cx(0,1) cancels the first and
    // leaves Cx(1,0) Cx(0,1). With folding on, the same input becomes a leading swap followed by
    // Cx(1,0), and the swap goes into the layout. Two leading swaps compose in order: {0,1,2}
    // becomes {1,0,2} after Swap(0,1) and {1,2,0} after Swap(1,2). Swap(1,2) after Cx(0,1) stays,
    // because qubit 1 already has a gate.
    const std::vector<RuleCase> cases = {
        {{gate(Cx, 0, 1), gate(Cx, 0, 1)}, false, "", {0, 1, 2}},
        {{gate(Cx, 0, 1), gate(Cx, 1, 0)}, false, "Cx(0,1) Cx(1,0)", {0, 1, 2}},
        {{gate(Cx, 0, 1), gate(Swap, 0, 1)}, false, "Cx(1,0) Cx(0,1)", {0, 1, 2}},
        {{gate(Cx, 0, 1), gate(Swap, 0, 1)}, true, "Cx(1,0)", {1, 0, 2}},
        {{gate(Swap, 0, 1), gate(Cx, 0, 1)}, false, "Cx(0,1) Cx(1,0)", {0, 1, 2}},
        {{gate(Cz, 0, 1), gate(Cz, 1, 0)}, false, "", {0, 1, 2}},
        {{gate(Block, 0, 1), gate(Cx, 1, 0)}, false, "Block(0,1)", {0, 1, 2}},
        {{gate(DoubleCx, 0, 1), gate(Cx, 0, 1)}, false, "Block(0,1)", {0, 1, 2}},
        {{gate(Cx, 0, 1), gate(Cx, 1, 2), gate(Cx, 0, 1)}, false, "Cx(0,1) Cx(1,2) Cx(0,1)", {0, 1, 2}},
        {{gate(Swap, 0, 1)}, true, "", {1, 0, 2}},
        {{gate(Swap, 0, 1), gate(Swap, 1, 2)}, true, "", {1, 2, 0}},
        {{gate(Cx, 0, 1), gate(Swap, 1, 2)}, true, "Cx(0,1) Swap(1,2)", {0, 1, 2}},
        // A swap of a qubit with itself is no identity with a gate on a pair:
        // it must neither flip the Cx nor cancel the swap.
        {{gate(Cx, 0, 1), gate(Swap, 0, 0)}, false, "Cx(0,1) Swap(0,0)", {0, 1, 2}},
        {{gate(Swap, 0, 1), gate(Swap, 1, 1)}, false, "Swap(0,1) Swap(1,1)", {0, 1, 2}},
        // Markers stay in place; merging would drop the ordering they carry.
        {{gate(Sequenced, 0, 0), gate(Block, 0, 0)}, false, "Sequenced(0,0) Block(0,0)", {0, 1, 2}},
        {{gate(Fence, 1, 1), gate(DoubleCx, 1, 1)}, false, "Fence(1,1) DoubleCx(1,1)", {0, 1, 2}},
    };
    for (const RuleCase& c : cases) {
        CircuitDag dag = simplifying(3, c.absorb);
        std::string input;
        for (const RoutingGate& g : c.gates) {
            input += name_of(g.kind) + "(" + std::to_string(g.q0) + "," + std::to_string(g.q1) + ") ";
            dag.insert_gate(g);
        }
        EXPECT_EQ(listing(dag), c.expected) << "input " << input << (c.absorb ? "absorbing" : "");
        EXPECT_EQ(dag.start_layout(), c.start) << "input " << input;
    }
}

TEST(CircuitDag, PairTableForEveryKindFollowingEveryKind) {
    // Rows: the new gate g on (0, 1); columns: the earlier gate o on (0, 1).
    const std::vector<GateKind> kinds = {Cx, Swap, Cz, Block, DoubleCx, Other};
    // A swap that follows Cz or Other moves in front of it and flips its operands, so Cz(0,1) then
    // Swap(0,1) lists as Swap(0,1) Cz(1,0). A Block takes in whatever meets it on the same pair; a
    // swap arriving after it turns it into Block(1,0). A DoubleCx in either position gives
    // Block(0,1), even next to a swap.
    const std::vector<std::vector<std::string>> expected = {
        {"", "Cx(0,1) Cx(1,0)", "Cz(0,1) Cx(0,1)", "Block(0,1)", "Block(0,1)", "Other(0,1) Cx(0,1)"},
        {"Cx(1,0) Cx(0,1)", "", "Swap(0,1) Cz(1,0)", "Block(1,0)", "Block(0,1)", "Swap(0,1) Other(1,0)"},
        {"Cx(0,1) Cz(0,1)", "Swap(0,1) Cz(0,1)", "", "Block(0,1)", "Block(0,1)", "Other(0,1) Cz(0,1)"},
        {"Block(0,1)", "Block(0,1)", "Block(0,1)", "Block(0,1)", "Block(0,1)", "Block(0,1)"},
        {"Block(0,1)", "Block(0,1)", "Block(0,1)", "Block(0,1)", "Block(0,1)", "Block(0,1)"},
        {"Cx(0,1) Other(0,1)", "Swap(0,1) Other(0,1)", "Cz(0,1) Other(0,1)", "Block(0,1)", "Block(0,1)",
         "Other(0,1) Other(0,1)"},
    };
    for (std::size_t row = 0; row < kinds.size(); ++row) {
        for (std::size_t column = 0; column < kinds.size(); ++column) {
            // Folding is off by default here, so a Swap inserted first stays in the graph for the
            // second gate to meet.
            CircuitDag dag = simplifying();
            dag.insert_gate(gate(kinds[column], 0, 1));
            dag.insert_gate(gate(kinds[row], 0, 1));
            EXPECT_EQ(listing(dag), expected[row][column])
                << name_of(kinds[row]) << " after " << name_of(kinds[column]);
        }
    }
}

TEST(CircuitDag, WithoutSimplifyEveryGateIsAdded) {
    CircuitDag dag(3, DagFlags{.simplify = false, .absorb_leading_swaps = false, .track_front = true});
    dag.insert_gate(gate(Cx, 0, 1));
    dag.insert_gate(gate(Cx, 0, 1));
    dag.insert_gate(gate(Swap, 0, 1));
    EXPECT_EQ(listing(dag), "Cx(0,1) Cx(0,1) Swap(0,1)");
    // Two gates that share both qubits are joined by one edge, so the chain of three has two
    // edges, not four.
    EXPECT_EQ(edge_count(dag), 2u);
}

TEST(CircuitDag, CancellationEmptiesTheLatestNodeMap) {
    CircuitDag dag = simplifying();
    dag.insert_gate(gate(Cx, 0, 1));
    dag.insert_gate(gate(Cx, 0, 1));
    EXPECT_EQ(dag.node_count(), 0u);
    EXPECT_FALSE(dag.last_node(0));
    EXPECT_FALSE(dag.last_node(1));
    // Both gates drew a number although neither is left; a cancellation does not give numbers
    // back.
    EXPECT_EQ(dag.next_seq(), 2u);
}

TEST(CircuitDag, RemovalRepairsTheLatestNodeFromPredecessors) {
    CircuitDag dag = simplifying();
    dag.insert_gate(gate(Cx, 0, 1));  // slot 0
    dag.insert_gate(gate(Cx, 1, 2));  // slot 1
    dag.insert_gate(gate(Cx, 1, 2));  // cancels slot 1
    // With slot 1 gone, qubit 1 falls back to the predecessor in slot 0, while qubit 2 had no
    // earlier gate and loses its entry.
    EXPECT_EQ(dag.last_node(0), NodeId{0});
    EXPECT_EQ(dag.last_node(1), NodeId{0});
    EXPECT_FALSE(dag.last_node(2));
    // A new gate takes the slot vacated last.
    dag.insert_gate(gate(Cz, 2, 3));
    EXPECT_EQ(dag.last_node(2), NodeId{1});
    EXPECT_EQ(listing(dag), "Cz(2,3) Cx(0,1)");
}

TEST(CircuitDag, SequencedGatesAreChainedAcrossQubits) {
    CircuitDag dag = simplifying();
    dag.insert_gate(gate(Sequenced, 0, 0));
    dag.insert_gate(gate(Sequenced, 3, 3));
    // The two gates share no qubit, so this edge comes from last_sequenced alone.
    EXPECT_EQ(dag.graph().in_degree(1), 1u);
    EXPECT_EQ(*dag.graph().predecessors(1).begin(), NodeId{0});
    EXPECT_EQ(dag.last_sequenced(), NodeId{1});
    // The previous Sequenced gate is also the qubit's latest: one edge, not two.
    dag.insert_gate(gate(Sequenced, 3, 3));
    EXPECT_EQ(dag.graph().in_degree(2), 1u);
}

// The Fence reads the latest node of all four qubits but becomes the latest node of qubit 0 only,
// so a later gate on qubit 3 would still depend on slot 1 and not on the Fence.
TEST(CircuitDag, FenceDependsOnEveryLatestGateButOwnsOnlyItsFirstQubit) {
    CircuitDag dag = simplifying();
    dag.insert_gate(gate(Cx, 0, 1));  // slot 0
    dag.insert_gate(gate(Cz, 2, 3));  // slot 1
    dag.insert_gate(gate(Cx, 1, 2));  // slot 2
    dag.insert_gate(gate(Fence, 0, 0));
    // Latest gates: 0 -> slot 0, 1 and 2 -> slot 2, 3 -> slot 1; one edge each.
    EXPECT_EQ(dag.graph().in_degree(3), 3u);
    EXPECT_EQ(dag.last_node(0), NodeId{3});
    EXPECT_EQ(dag.last_node(1), NodeId{2});
    EXPECT_EQ(dag.last_node(3), NodeId{1});
}

// Slot 2 waits for slot 0 through qubit 1 and for slot 1 through qubit 2; slot 3 waits for slot 0
// through qubit 0 and for slot 2 through qubit 1. Hence two pending predecessors each.
TEST(CircuitDag, FrontRebuildAndRetire) {
    CircuitDag dag(4, DagFlags{.simplify = false, .absorb_leading_swaps = false, .track_front = true});
    dag.insert_gate(gate(Cx, 0, 1));  // 0
    dag.insert_gate(gate(Cx, 2, 3));  // 1
    dag.insert_gate(gate(Cx, 1, 2));  // 2
    dag.insert_gate(gate(Cx, 0, 1));  // 3
    dag.rebuild_front();
    EXPECT_EQ(dag.front().ready, (std::vector<NodeId>{0, 1}));
    EXPECT_EQ(dag.front().pending.count(2), 2);
    EXPECT_EQ(dag.front().pending.count(3), 2);
    // With track_front set, remove_node updates the front itself. Slot 2 drops from 2 to 1 here
    // and reaches 0 with the next removal, which moves it from pending to ready.
    dag.remove_node(1);
    EXPECT_EQ(dag.front().ready, (std::vector<NodeId>{0}));
    EXPECT_EQ(dag.front().pending.count(2), 1);
    dag.remove_node(0);
    EXPECT_EQ(dag.front().ready, (std::vector<NodeId>{2}));
    EXPECT_EQ(dag.front().pending.count(3), 1);
    EXPECT_FALSE(dag.front().pending.contains(2));
}

// The search from slot 0 finishes slot 2 and then slot 0; the search from slot 1 finishes last.
// Reversed, that is 1, 0, 2, so the second gate inserted is listed first.
TEST(CircuitDag, TopologicalOrderIsReversedDepthFirstFinishOrder) {
    CircuitDag dag = simplifying();
    dag.insert_gate(gate(Cx, 0, 1));
    dag.insert_gate(gate(Cx, 2, 3));
    dag.insert_gate(gate(Cx, 1, 2));
    EXPECT_EQ(listing(dag), "Cx(2,3) Cx(0,1) Cx(1,2)");
}

// Qubit 2 has no earlier gate, so the swap counts as leading, but a layout of two qubits has
// entries only for 0 and 1.
TEST(CircuitDag, AbsorbedSwapOutsideTheLayoutIsAFault) {
    CircuitDag dag = simplifying(2, true);
    EXPECT_THROW(dag.insert_gate(gate(Swap, 0, 2)), InternalFault);
}

TEST(GateCodes, NamedAndOtherCodesRoundTripAndSevenToNineFail) {
    for (std::uint64_t code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 10u, 11u, 4000u}) {
        const RoutingGate g = gate_from_host(code, 3, 4, 7);
        EXPECT_EQ(host_code(g), code);
        EXPECT_EQ(g.weight, 3u);
        EXPECT_EQ(g.seq, 7u);
        EXPECT_EQ(g.code, code >= 10 ? code : 0);
        EXPECT_EQ(g.kind == GateKind::Other, code >= 10);
    }
    for (std::uint64_t code : {7u, 8u, 9u}) EXPECT_THROW(gate_from_host(code, 0, 1, 0), InternalFault);
}

TEST(GateCodes, CostPerKind) {
    const std::vector<std::pair<GateKind, std::uint64_t>> costs = {
        {Cx, 1}, {Swap, 3}, {Cz, 1}, {Block, 3}, {DoubleCx, 2}, {Sequenced, 0}, {Fence, 0}, {Other, 3}};
    // These records carry the default weight 3, so costs of 0, 1 and 2 show that weight is ignored
    // for the named kinds.
    for (const auto& [kind, cost] : costs) EXPECT_EQ(gate_cost(gate(kind, 0, 1)), cost) << name_of(kind);
    RoutingGate heavy = gate(Other, 0, 1);
    heavy.weight = 7;
    EXPECT_EQ(gate_cost(heavy), 7u);
}

}  // namespace
}  // namespace korvex::routing
