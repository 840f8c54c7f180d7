/*
 * Checks the device reads and the unroutable-gate search on small coupling maps, where the
 * expected answer can be worked out by hand. Some cases overwrite single distances to show that
 * the table, and not the coupling map, decides whether a pair counts as coupled.
 */
#include "routing/device.hpp"

#include <gtest/gtest.h>

#include "routing/test_support.hpp"
#include "support/fault.hpp"

namespace korvex::routing {
namespace {

TEST(Device, IncidentEdgesInEdgeOrderWithSelfLoopsTwice) {
    EXPECT_EQ(build_incident_edges({{0, 1}, {1, 2}, {0, 1}}, 3), (IndexLists{{0, 2}, {0, 1, 2}, {1}}));
    EXPECT_EQ(build_incident_edges({{3, 3}}, 4), (IndexLists{{}, {}, {}, {0, 0}}));
    EXPECT_THROW(build_incident_edges({{0, 3}}, 3), InternalFault);
}

TEST(Device, CoupledMeansDistanceBelowTwo) {
    // Zero and negative distances count as coupled; column 4 and row 1 are out of bounds and
    // fault.
    const DistanceTable dists = {{1, 0, 2, -5}};
    EXPECT_TRUE(coupled(dists, 0, 0));
    EXPECT_TRUE(coupled(dists, 0, 1));
    EXPECT_FALSE(coupled(dists, 0, 2));
    EXPECT_TRUE(coupled(dists, 0, 3));
    EXPECT_THROW(coupled(dists, 0, 4), InternalFault);
    EXPECT_THROW(coupled(dists, 1, 0), InternalFault);
}

TEST(Device, UnroutableGatesAreFoundBeforeRouting) {
    struct Case {
        std::string label;
        std::vector<QubitPair> edges;
        std::uint64_t num_qubits;
        std::vector<RoutingGate> gates;
        std::optional<std::uint64_t> expected;
    };
    const auto g = [](std::uint64_t code, std::uint64_t q0, std::uint64_t q1) {
        return gate_from_host(code, q0, q1, 0);
    };
    const std::vector<QubitPair> two_lines = {{0, 1}, {2, 3}};
    // In the second case gates 0 and 1 stay inside {0, 1} and {2, 3}, and gate 2 on (1, 2) is the
    // first to span both, so the answer is its position, 2.
    const std::vector<Case> cases = {
        {"connected line", {{0, 1}, {1, 2}, {2, 3}}, 4, {g(0, 0, 3), g(1, 3, 1)}, std::nullopt},
        {"across components", two_lines, 4, {g(0, 0, 1), g(2, 3, 2), g(0, 1, 2)}, 2},
        {"isolated qubit", {{0, 1}}, 3, {g(0, 0, 1), g(10, 2, 0)}, 1},
        {"markers need a coupled pair too", two_lines, 4, {g(6, 0, 3)}, 0},
        {"one qubit twice is coupled to itself", {}, 2, {g(5, 1, 1)}, std::nullopt},
        {"qubit beyond the count is left to the run", two_lines, 4, {g(0, 0, 7)}, std::nullopt},
    };
    for (const Case& c : cases) {
        const Device device = testing::make_device(c.edges, c.num_qubits);
        EXPECT_EQ(first_unroutable_gate(c.gates, device), c.expected) << c.label;
    }
    // A table that calls some pair of the two components coupled is believed.
    Device odd = testing::make_device(two_lines, 4);
    // The gate is on (0, 2), but its labels can travel to 1 and 3, so this one entry is enough.
    odd.dists[1][3] = 1;
    EXPECT_EQ(first_unroutable_gate({g(0, 0, 2)}, odd), std::nullopt);
    // A qubit never at distance below 2 from itself cannot run a gate naming it twice.
    Device far = testing::make_device({{0, 1}}, 3);
    // Qubit 2 is a component of its own and keeps its distance, so gate 0 passes and gate 1 is
    // reported.
    far.dists[0][0] = far.dists[1][1] = 2;
    EXPECT_EQ(first_unroutable_gate({g(0, 2, 2), g(0, 1, 1)}, far), 1u);
    Device bad_edge = testing::make_device({{0, 1}}, 2);
    bad_edge.coupling_map.push_back({0, 2});
    EXPECT_THROW(first_unroutable_gate({}, bad_edge), InternalFault);
}

}  // namespace
}  // namespace korvex::routing
