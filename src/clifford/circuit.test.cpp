/*
 * Checks how an action becomes a gate record and how a gate list is reduced to the four numbers
 * that rank circuits. A helper builds the expected records with the extra pair at its default, so
 * plain equality covers that field too. Layer and gate counts come from a table of labelled cases;
 * the ordering and the faults on qubits out of range have their own tests.
 */
#include "clifford/circuit.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/fault.hpp"

namespace korvex::clifford {

// Kept out of the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// the namespace of CircuitMetrics itself.
void PrintTo(const CircuitMetrics& m, std::ostream* out) {
    *out << "(" << m.cx_depth << ", " << m.cx_count << ", " << m.depth << ", " << m.gate_count << ")";
}

namespace {

using common::Action;
using common::ActionKind;

NamedGate gate(std::string name, std::uint64_t q0, std::uint64_t q1 = 0) { return NamedGate{std::move(name), {q0, q1}}; }

TEST(ToNamedGate, NamesEveryKindAndZeroesTheUnusedFields) {
    // The 7 must not reach the record: a one-qubit gate writes 0 for its second qubit.
    EXPECT_EQ(to_named_gate(Action{ActionKind::h, 2, 7}), gate("h", 2));
    EXPECT_EQ(to_named_gate(Action{ActionKind::s, 1, 7}), gate("s", 1));
    EXPECT_EQ(to_named_gate(Action{ActionKind::sx, 3, 7}), gate("sx", 3));
    EXPECT_EQ(to_named_gate(Action{ActionKind::cx, 4, 1}), gate("cx", 4, 1));
    EXPECT_EQ(to_named_gate(Action{ActionKind::cx, 4, 1}).extra, (std::pair<std::uint64_t, std::int8_t>{0, 0}));
}

struct MetricsCase {
    const char* label;
    std::vector<NamedGate> gates;
    std::uint64_t qubits;
    CircuitMetrics expected;
};

TEST(CircuitMetrics, CountsLayersAndGates) {
    // In the chain, h puts qubit 0 on level 0, the first cx lifts qubits 0 and 1 to level 1, the
    // second lifts 1 and 2 to level 2: depth 3, cx depth 2. With 2^40 qubits, a level list sized
    // by the count would need 8 TiB.
    const std::vector<MetricsCase> cases = {
        {"empty", {}, 3, {0, 0, 0, 0}},
        {"two h on one qubit", {gate("h", 0), gate("h", 0)}, 1, {0, 0, 2, 2}},
        {"h shares the first layer of a cx", {gate("cx", 0, 1), gate("h", 2)}, 3, {1, 1, 1, 2}},
        {"chain", {gate("h", 0), gate("cx", 0, 1), gate("cx", 1, 2)}, 3, {2, 2, 3, 3}},
        {"sx and rotations count for nothing", {gate("sx", 0), gate("rz", 0), gate("H", 0), gate("s", 0)}, 1, {0, 0, 1, 1}},
        {"one-qubit gates do not raise the cx depth",
         {gate("cx", 0, 1), gate("h", 1), gate("s", 1), gate("cx", 1, 2)},
         3,
         {2, 2, 4, 4}},
        {"parallel cx", {gate("cx", 0, 1), gate("cx", 2, 3), gate("cx", 1, 2)}, 4, {2, 3, 2, 3}},
        {"a configured count far beyond the gates", {gate("cx", 0, 1)}, std::uint64_t{1} << 40, {1, 1, 1, 1}},
    };
    for (const MetricsCase& c : cases) {
        EXPECT_EQ(circuit_metrics(c.gates, c.qubits), c.expected) << c.label;
    }
}

TEST(CircuitMetrics, ComparesLexicographicallySmallerIsBetter) {
    EXPECT_LT((CircuitMetrics{1, 9, 9, 9}), (CircuitMetrics{2, 0, 0, 0}));
    EXPECT_LT((CircuitMetrics{1, 2, 3, 4}), (CircuitMetrics{1, 2, 3, 5}));
    EXPECT_FALSE((CircuitMetrics{1, 2, 3, 4}) < (CircuitMetrics{1, 2, 3, 4}));
}

TEST(CircuitMetrics, QubitBeyondTheCountIsAFault) {
    EXPECT_THROW(circuit_metrics(std::vector{gate("h", 3)}, 3), InternalFault);
    EXPECT_THROW(circuit_metrics(std::vector{gate("cx", 0, 3)}, 3), InternalFault);
    const std::uint64_t largest = ~std::uint64_t{0};
    // The index plus one wraps to 0 here, so the level lists are empty and the lookup faults.
    EXPECT_THROW(circuit_metrics(std::vector{gate("h", largest)}, largest), InternalFault);
    // Gates that are not counted are not checked either.
    EXPECT_EQ(circuit_metrics(std::vector{gate("sx", 3)}, 3), (CircuitMetrics{0, 0, 0, 0}));
}

}  // namespace
}  // namespace korvex::clifford
