// Replays of fixed routing runs against digests recorded from the router as
// it stood before its step functions were tuned for speed. Every decision
// depends on float features fed to the policy and on the order of random
// draws, so a rewrite that adds, orders or shuffles anything differently
// changes a digest. A digest may change only with a deliberate change of the
// routing rules, never with a refactor.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "routing/env.hpp"
#include "routing/test_support.hpp"
#include "support/random.hpp"

namespace korvex::routing {
namespace {

using testing::Digest;
using testing::grid;

void add_result(Digest& digest, const RoutingResult& result) {
    digest.add(result.gates.size());
    for (const RoutingGate& gate : result.gates) {
        digest.add(static_cast<std::uint64_t>(gate.kind));
        digest.add(gate.weight);
        digest.add(gate.code);
        digest.add(gate.seq);
        digest.add(gate.q0);
        digest.add(gate.q1);
    }
    digest.add_all(result.start);
    digest.add_all(result.phys_to_log);
    digest.add_all(result.log_to_phys);
    digest.add_all(result.score);
    digest.add(result.complete);
}

/// Gates of every kind on random pairs, with repeats that make the output
/// rules fire; Sequenced and Fence gates name one qubit twice.
std::vector<RoutingGate> mixed_circuit(std::uint64_t n, std::uint64_t length, RandomGenerator& random) {
    static constexpr std::uint64_t codes[] = {0, 0, 0, 2, 2, 1, 3, 4, 5, 6, 10, 17};
    std::vector<RoutingGate> gates;
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint64_t code = codes[random.below(std::size(codes))];
        const std::uint64_t a = random.below(n);
        std::uint64_t b = random.below(n - 1);
        if (b >= a) ++b;
        if (code == 5 || code == 6) b = a;
        gates.push_back(gate_from_host(code, a, b, gates.size()));
        if (random.below(6) == 0) gates.push_back(gate_from_host(code, a, b, gates.size()));
    }
    return gates;
}

/// A policy of uniform weights in [-0.5, 0.5): dense features and a mixed
/// pattern of rectified units, so every part of the evaluation counts.
RoutingPolicy scrambled_policy(std::uint64_t seed) {
    RandomGenerator random(seed);
    const auto draw = [&](std::size_t count) {
        std::vector<float> values(count);
        for (float& value : values) value = random.uniform_float() - 0.5f;
        return values;
    };
    std::vector<float> b1 = draw(policy_hidden_count);
    std::vector<float> w1 = draw(policy_feature_count * policy_hidden_count);
    std::vector<float> w2 = draw(policy_hidden_count * policy_slot_count);
    std::vector<float> b2 = draw(policy_slot_count);
    return RoutingPolicy(b1, w1, w2, b2);
}

struct Case {
    std::string name;
    Device device;
    std::uint64_t gates;
};

std::vector<Case> cases() {
    std::vector<Case> result;
    result.push_back({"heavy-hex 27", testing::make_device(testing::heavy_hex_27(), 27), 300});
    result.push_back({"grid 5x5", testing::make_device(grid(5, 5), 25), 300});
    // Duplicate edges, both orientations of one pair and a self-loop, plus a
    // qubit that no edge reaches: the unreachable distance enters the
    // features' wrapping differences.
    std::vector<QubitPair> odd = grid(3, 4);
    odd.push_back({5, 6});
    odd.push_back({6, 5});
    odd.push_back({2, 2});
    Case irregular{"irregular grid 3x4", testing::make_device(odd, 13, {"layers", "n_gates", "cnot_layers"}), 150};
    result.push_back(std::move(irregular));
    return result;
}

/// The whole run through `run_episode`, for both settings of swap absorption.
std::uint64_t episode_digest(const RoutingPolicy& policy, std::uint64_t step_cap) {
    Digest digest;
    RandomGenerator circuits(77);
    for (const Case& c : cases()) {
        // The isolated qubit of the irregular map gets no gates.
        const std::uint64_t gate_qubits = c.name == "irregular grid 3x4" ? 12 : c.device.num_qubits;
        const std::vector<RoutingGate> circuit = mixed_circuit(gate_qubits, c.gates, circuits);
        for (const bool absorb : {false, true}) {
            RandomGenerator random(1000 + c.gates + absorb);
            add_result(digest, run_episode(circuit, c.device, absorb, policy, random, step_cap));
            digest.add(random.next_u64());  // the number of draws taken
        }
    }
    return digest.value();
}

/// Step by step: every step's layers, candidates, features and slot.
std::uint64_t step_digest(const RoutingPolicy& policy, std::uint64_t step_cap) {
    Digest digest;
    RandomGenerator circuits(78);
    for (const Case& c : cases()) {
        const std::uint64_t gate_qubits = c.name == "irregular grid 3x4" ? 12 : c.device.num_qubits;
        RoutingEnv env(mixed_circuit(gate_qubits, c.gates, circuits), c.device, true);
        RandomGenerator random(5 + c.gates);
        env.execute_ready();
        for (std::uint64_t step = 0; !env.finished() && step < step_cap; ++step) {
            env.lookahead_layers();
            env.shuffle_layers(random);
            for (std::size_t l = 0; l < env.layer_count(); ++l) {
                for (NodeId id : env.layer(l)) digest.add(id);
                digest.add(~std::uint64_t{0});
            }
            env.collect_candidates(random);
            digest.add_all(env.actions());
            env.swap_features();
            for (float feature : env.features()) digest.add_float(feature);
            const std::size_t slot = policy.choose_slot(env.features());
            digest.add(slot);
            env.apply_slot(slot);
            env.execute_ready();
        }
        add_result(digest, env.result());
    }
    return digest.value();
}

TEST(RoutingReplay, GreedyRunsMatchTheirRecordedDigests) {
    const RoutingPolicy greedy = testing::greedy_policy();
    EXPECT_EQ(episode_digest(greedy, 20000), 8921666925543106836ull);
    EXPECT_EQ(step_digest(greedy, 20000), 1696693937697474800ull);
}

TEST(RoutingReplay, ScrambledPolicyRunsMatchTheirRecordedDigests) {
    // This policy often picks empty slots and rarely finishes: the step cap
    // ends its runs, which keeps the incomplete path under the digest too.
    const RoutingPolicy scrambled = scrambled_policy(4242);
    EXPECT_EQ(episode_digest(scrambled, 1500), 6753031462038196502ull);
    EXPECT_EQ(step_digest(scrambled, 1500), 8036085278844414400ull);
}

}  // namespace
}  // namespace korvex::routing
