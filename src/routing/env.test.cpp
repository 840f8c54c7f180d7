#include "routing/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "routing/test_support.hpp"
#include "support/fault.hpp"

namespace korvex::routing {
namespace {

using testing::make_device;

RoutingGate cx(std::uint64_t q0, std::uint64_t q1) { return gate_from_host(0, q0, q1, 0); }

const std::vector<QubitPair> line4 = {{0, 1}, {1, 2}, {2, 3}};

// A policy that always answers `slot`, through its output bias.
RoutingPolicy constant_policy(std::size_t slot) {
    std::vector<float> b2(policy_slot_count, 0.0f);
    b2[slot] = 1.0f;
    return RoutingPolicy(std::vector<float>(policy_hidden_count, 0.0f),
                         std::vector<float>(policy_feature_count * policy_hidden_count, 0.0f),
                         std::vector<float>(policy_hidden_count * policy_slot_count, 0.0f), b2);
}

TEST(RoutingEnv, CoupledCircuitRunsWithoutAnyDecision) {
    const Device device = make_device(line4, 4);
    RandomGenerator random(1);
    // A step cap of 0 would leave gates unrouted if a decision were needed.
    const RoutingResult result =
        run_episode({cx(0, 1), cx(2, 3), cx(1, 2), cx(1, 0)}, device, false, constant_policy(0), random, 0);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.gates.size(), 4u);
    EXPECT_EQ(result.phys_to_log, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(result.score, (Score{4, 3}));
}

TEST(RoutingEnv, EmptyCircuitGivesIdentityMaps) {
    const Device device = make_device(line4, 4);
    RandomGenerator random(1);
    const RoutingResult result = run_episode({}, device, true, constant_policy(0), random, 0);
    EXPECT_TRUE(result.complete);
    EXPECT_TRUE(result.gates.empty());
    EXPECT_EQ(result.start, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(result.log_to_phys, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(RoutingEnv, FeaturesSumTheDistanceGainPerCandidateAndLayer) {
    // Line 0-1-2-3. Layer 0: Cx(1, 3); layer 1: Cx(0, 3), behind it on qubit 3.
    const Device device = make_device(line4, 4);
    RoutingEnv env({cx(1, 3), cx(0, 3)}, device, false);
    env.execute_ready();
    env.lookahead_layers();
    ASSERT_EQ(env.layer_count(), 2u);
    RandomGenerator random(5);
    env.collect_candidates(random);
    // Expected features (layer 0, layer 1) per edge id.
    const std::map<std::uint64_t, std::pair<float, float>> expected = {
        {0, {-1.0f, 1.0f}},  // (0, 1) moves qubit 1 away from 3, qubit 0 towards it
        {1, {1.0f, 0.0f}},   // (1, 2) moves qubit 1 towards 3; Cx(0, 3) untouched
        {2, {1.0f, 1.0f}},   // (2, 3) moves qubit 3 towards both
    };
    ASSERT_EQ(env.actions().size(), 3u);
    env.swap_features();
    for (std::size_t slot = 0; slot < policy_slot_count; ++slot) {
        for (std::size_t layer = 0; layer < max_lookahead_layers; ++layer) {
            const float feature = env.features()[8 * slot + layer];
            if (slot < env.actions().size() && layer < 2) {
                const auto [first, second] = expected.at(env.actions()[slot]);
                EXPECT_EQ(feature, layer == 0 ? first : second) << "edge " << env.actions()[slot];
            } else {
                EXPECT_EQ(feature, 0.0f) << "slot " << slot << " layer " << layer;
            }
        }
    }
}

TEST(RoutingEnv, LookaheadLeavesTheFrontAsItWas) {
    // Line of 6: a chain of gates several layers deep.
    const std::vector<QubitPair> line6 = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};
    const Device device = make_device(line6, 6);
    std::vector<RoutingGate> circuit;
    for (int repeat = 0; repeat < 6; ++repeat) {
        circuit.push_back(cx(0, 5));
        circuit.push_back(cx(1, 4));
        circuit.push_back(cx(5, 2));
    }
    RoutingEnv env(circuit, device, false);
    env.execute_ready();
    const std::vector<NodeId> ready = env.input().front().ready;
    env.lookahead_layers();
    EXPECT_EQ(env.layer_count(), max_lookahead_layers);
    EXPECT_EQ(env.layer(0), ready);
    EXPECT_EQ(env.input().front().ready, ready);
    // Every pending node keeps its count: the in-degree it has in the graph.
    std::uint64_t pending = 0;
    for (NodeId id = 0; id < env.input().graph().slot_bound(); ++id) {
        if (!env.input().graph().contains(id) || std::count(ready.begin(), ready.end(), id)) continue;
        ++pending;
        EXPECT_EQ(env.input().front().pending.count(id),
                  static_cast<std::int64_t>(env.input().graph().in_degree(id)));
    }
    EXPECT_EQ(env.input().front().pending.size(), pending);
}

TEST(RoutingEnv, CandidatesStopAtSixteen) {
    // A star: qubit 0 coupled to 1 .. 20; the gate Cx(0, 21) needs a swap.
    std::vector<QubitPair> star;
    for (std::uint64_t q = 1; q <= 20; ++q) star.push_back({0, q});
    for (std::uint64_t q = 21; q <= 24; ++q) star.push_back({1, q});
    const Device device = make_device(star, 25);
    RoutingEnv env({cx(0, 21)}, device, false);
    env.execute_ready();
    env.lookahead_layers();
    RandomGenerator random(3);
    env.collect_candidates(random);
    // The walk stops inside qubit 0's list of twenty edges.
    std::set<std::uint64_t> ids(env.actions().begin(), env.actions().end());
    std::set<std::uint64_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(env.actions().size(), 16u);
    EXPECT_EQ(ids, expected);
}

TEST(RoutingEnv, EmptySlotInsertsNothingAndTheStepCapLeavesTheRunIncomplete) {
    const Device device = make_device(line4, 4);
    RandomGenerator random(9);
    const RoutingResult result =
        run_episode({cx(0, 1), cx(0, 3), cx(2, 3)}, device, false, constant_policy(15), random, 50);
    EXPECT_FALSE(result.complete);
    // Cx(0, 1) ran; Cx(0, 3) never became coupled and Cx(2, 3) waits behind it.
    ASSERT_EQ(result.gates.size(), 1u);
    EXPECT_EQ(result.gates[0].q0, 0u);
    EXPECT_EQ(result.phys_to_log, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(RoutingEnv, AbsorbedLeadingSwapMovesTheStartLayout) {
    const Device device = make_device({{0, 1}, {1, 2}}, 3);
    RandomGenerator random(4);
    const RoutingResult result = run_episode({cx(0, 2)}, device, true, testing::greedy_policy(), random);
    ASSERT_TRUE(result.complete);
    ASSERT_EQ(result.gates.size(), 1u);  // the swap went into the start layout
    EXPECT_NE(result.start, (std::vector<std::uint64_t>{0, 1, 2}));
    const RoutingGate& gate = result.gates[0];
    EXPECT_EQ(result.start[gate.q0], result.phys_to_log[gate.q0]);
    EXPECT_EQ(result.phys_to_log[gate.q0], 0u);
    EXPECT_EQ(result.phys_to_log[gate.q1], 2u);
}

TEST(RoutingEnv, FaultsOnBadTables) {
    RandomGenerator random(1);
    const Device bad_edge = make_device(line4, 4);
    Device shrunk = bad_edge;
    shrunk.num_qubits = 3;  // edge (2, 3) now names a qubit beyond the count
    EXPECT_THROW(run_episode({}, shrunk, false, constant_policy(0), random), InternalFault);
    Device short_rows = bad_edge;
    short_rows.dists[1].resize(1);
    EXPECT_THROW(run_episode({cx(1, 2)}, short_rows, false, constant_policy(0), random), InternalFault);
    EXPECT_THROW(run_episode({cx(0, 4)}, bad_edge, false, constant_policy(0), random), InternalFault);
}

}  // namespace
}  // namespace korvex::routing
