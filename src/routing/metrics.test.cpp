/*
 * Checks the score that RoutingMetrics builds from a gate list, and the ordering that better_score
 * puts on such scores. The helpers make one gate or run a whole list through a fresh
 * RoutingMetrics, so no case sees another's counts. A score holds one value per requested name, in
 * request order, and a lower score is better. Bad names and qubits must raise InternalFault.
 */
#include "routing/metrics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/fault.hpp"

namespace korvex::routing {
namespace {

RoutingGate gate(GateKind kind, std::uint64_t q0, std::uint64_t q1) {
    RoutingGate result;
    result.kind = kind;
    result.q0 = q0;
    result.q1 = q1;
    return result;
}

// The default of four qubits covers the highest index used in the tables, qubit 3.
Score score_of(const std::vector<RoutingGate>& gates, const std::vector<std::string>& names,
               const ErrorMap& errors = {}, std::uint64_t num_qubits = 4) {
    RoutingMetrics metrics(num_qubits, names, errors);
    for (const RoutingGate& g : gates) metrics.add_gate(g);
    return metrics.score();
}

const std::vector<std::string> all_names = {"noise", "n_cnots", "n_gates", "cnot_layers", "layers"};

TEST(RoutingMetrics, ExamplesPerName) {
    using enum GateKind;
    struct Case {
        std::string label;
        std::vector<RoutingGate> gates;
        ErrorMap errors;
        Score expected;  // in the order of all_names
    };
    // A swap costs three CNOTs, so error 0.5 on its pair gives 1000000 * (1 - 0.5^3) = 875000. The
    // lookup is directional: an entry for (1, 0) leaves a swap on (0, 1) at noise 0. In the
    // per-kind case the first two gates run side by side and the third waits for both, so depth 6
    // is the total 8 less the cheaper parallel gate's 2.
    const std::vector<Case> cases = {
        {"empty", {}, {}, {0, 0, 0, 0, 0}},
        {"swap with error on its pair", {gate(Swap, 0, 1)}, {{{0, 1}, 0.5}}, {875000, 3, 3, 3, 3}},
        {"swap with error on the reversed pair", {gate(Swap, 0, 1)}, {{{1, 0}, 0.5}}, {0, 3, 3, 3, 3}},
        {"error above one", {gate(Cx, 0, 1)}, {{{0, 1}, 2.5}}, {2500000, 1, 1, 1, 1}},
        {"error below zero", {gate(Cx, 0, 1)}, {{{0, 1}, -0.5}}, {0, 1, 1, 1, 1}},
        {"parallel gates share a layer", {gate(Cx, 0, 1), gate(Cz, 2, 3)}, {}, {0, 2, 2, 1, 1}},
        {"chain", {gate(Cx, 0, 1), gate(Cx, 1, 2), gate(Cz, 2, 3), gate(Cx, 0, 1)}, {}, {0, 4, 4, 3, 3}},
        {"costs per kind",
         {gate(DoubleCx, 0, 1), gate(Block, 2, 3), gate(Other, 0, 2)},
         {},
         {0, 8, 8, 6, 6}},
        {"markers count nothing", {gate(Sequenced, 0, 0), gate(Fence, 1, 2)}, {}, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(score_of(c.gates, all_names, c.errors), c.expected) << c.label;
}

TEST(RoutingMetrics, NamesMatchRegardlessOfCaseAndRepeat) {
    const std::vector<RoutingGate> gates = {gate(GateKind::Swap, 0, 1), gate(GateKind::Cx, 1, 2)};
    // The swap's 3 and the Cx's 1 share qubit 1, so count and depth are both 4; a repeated name
    // yields a repeated entry.
    EXPECT_EQ(score_of(gates, {"N_CNOTS", "Layers", "layers"}), (Score{4, 4, 4}));
    EXPECT_EQ(score_of(gates, {}), Score{});
}

TEST(RoutingMetrics, UnknownNameOrQubitIsAFault) {
    const ErrorMap errors;
    const std::vector<std::string> misspelled = {"n_cnot"};
    RoutingMetrics metrics(2, misspelled, errors);
    metrics.add_two_qubit(0, 1);
    try {
        // The misspelled name passes construction and gate adding, and faults only when the score
        // is read.
        metrics.score();
        ADD_FAILURE() << "expected a fault";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "This should be impossible");
    }
    // The Kelvin sign lower-cases to "k" only; no name matches it.
    EXPECT_THROW(metrics.value("n_\xE2\x84\xAA"), InternalFault);
    // With two qubits the valid indices are 0 and 1, so 2 is the first one out of range.
    EXPECT_THROW(metrics.add_two_qubit(0, 2), InternalFault);
}

TEST(ScoreOrder, LexicographicWithShorterPrefixFirst) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(better_score({1, 9}, {2, 0}));
    EXPECT_FALSE(better_score({2, 0}, {1, 9}));
    EXPECT_TRUE(better_score({1}, {1, 0}));
    EXPECT_FALSE(better_score({1, 2}, {1, 2}));
    EXPECT_TRUE(better_score({top - 1}, worst_score()));
    EXPECT_TRUE(better_score({}, worst_score()));
    EXPECT_FALSE(better_score(worst_score(), worst_score()));
    // A first entry at the maximum still lets the second decide.
    EXPECT_TRUE(better_score({top, 0}, {top, 1}));
}

}  // namespace
}  // namespace korvex::routing
