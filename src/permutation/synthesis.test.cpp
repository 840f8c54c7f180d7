/*
 * Runs the permutation search on an 8-qubit line and checks its answers by replaying the swaps on
 * an identity list. The models come from the network files on disk, and each test seeds its own
 * generator, so the draws repeat from run to run. Single attempts may fail without failing a test,
 * but a returned solution must reproduce its target exactly.
 */
#include "permutation/synthesis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <sstream>

namespace korvex::permutation {
namespace {

using Perm = std::vector<std::uint64_t>;

constexpr const char* line_model = "permutation_sb3_8qL_v1";

// Gives n - 1 edges, so 8 qubits yield (0,1) to (6,7). Testing i + 1 < n keeps n = 0 from wrapping
// around.
std::vector<QubitPair> line(std::uint64_t n) {
    std::vector<QubitPair> edges;
    for (std::uint64_t i = 0; i + 1 < n; ++i) edges.emplace_back(i, i + 1);
    return edges;
}

Perm identity(std::uint64_t n) {
    Perm perm(n);
    std::iota(perm.begin(), perm.end(), std::uint64_t{0});
    return perm;
}

/// The 8-qubit line network configured as the host would: the line's edges,
/// and the identity and the reversal as its symmetries.
common::PermutationModels line_models(const std::string& step_limit) {
    const ModelInfoList info = {{{"model_name", line_model},
                                 {"qubits", "8"},
                                 {"topology", "line"},
                                 {"coupling_map_hash", "line8"},
                                 {"default_n_steps", step_limit}}};
    Perm reversal = identity(8);
    std::reverse(reversal.begin(), reversal.end());
    std::ostringstream out;
    common::PermutationModels models = common::build_permutation_models(
        info, {{line_model, line(8)}}, {{line_model, {identity(8), reversal}}}, "/models/permutation-ai-models", out);
    // Text written while the models are built shows up here as a failure, though the test still
    // goes on.
    EXPECT_EQ(out.str(), "");
    return models;
}

// Swaps act on positions, in order: for n = 3, (0,1) then (1,2) turns [0,1,2] into [1,0,2] and
// then [1,2,0]. An index of n or more throws from at().
Perm apply_swaps(std::uint64_t n, const QubitPairList& swaps) {
    Perm list = identity(n);
    for (const auto& [s, t] : swaps) std::swap(list.at(s), list.at(t));
    return list;
}

TEST(PermutationSynthesis, AnUnknownModelFailsBeforeAnyDraw) {
    const common::PermutationModels models = line_models("10");
    RandomGenerator random(1);
    // The target has two entries instead of eight, which does not matter because the lookup fails
    // first.
    const auto one = synthesize(models, "nope", {1, 0}, random);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.failure().message, "Model nope not found");
    const auto many = run(models, "nope", 5, {1, 0, 2, 3, 4, 5, 6, 7}, random);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.failure().message, "Model nope not found");
    // A fresh generator with the same seed gives the same next number only if nothing was drawn
    // before.
    EXPECT_EQ(random.next_u64(), RandomGenerator(1).next_u64());
}

TEST(PermutationSynthesis, TheIdentityNeedsNoSwapsAndNoDraws) {
    const common::PermutationModels models = line_models("10");
    RandomGenerator random(2);
    const auto one = synthesize(models, line_model, identity(8), random);
    ASSERT_TRUE(one.ok());
    EXPECT_TRUE(one.value().empty());
    const auto many = run(models, line_model, 3, identity(8), random);
    ASSERT_TRUE(many.ok());
    EXPECT_TRUE(many.value().empty());
    EXPECT_EQ(random.next_u64(), RandomGenerator(2).next_u64());

    // Zero runs make no attempt, so even the identity counts as unsolved.
    const auto none = run(models, line_model, 0, identity(8), random);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.failure().message, "No solution found in 0 permutation synthesis runs.");
}

TEST(PermutationSynthesis, EverySolutionReproducesTheTargetWithCouplingSwaps) {
    // Targets one or two line swaps away from the identity, which even an
    // untrained network stumbles on now and then within a generous limit.
    const common::PermutationModels models = line_models("30");
    const std::vector<QubitPair> edges = line(8);
    RandomGenerator random(3);
    int solved = 0;
    int attempts = 0;
    for (int trial = 0; trial < 30; ++trial) {
        Perm data = identity(8);
        // The start value is drawn once, giving one or two swaps. Two draws of the same edge undo
        // each other and leave the identity as target.
        for (std::uint64_t swaps = 1 + random.below(2); swaps > 0; --swaps) {
            const QubitPair edge = edges[random.below(edges.size())];
            std::swap(data[edge.first], data[edge.second]);
        }
        // The generator moves on between repeats, so one target is tried with different draws.
        for (int repeat = 0; repeat < 3; ++repeat) {
            ++attempts;
            const auto result = synthesize(models, line_model, data, random);
            if (!result.ok()) {
                EXPECT_EQ(result.failure().message, "Solution not found in permutation synthesis");
                continue;
            }
            ++solved;
            EXPECT_EQ(apply_swaps(8, result.value()), data) << ::testing::PrintToString(result.value());
            for (const auto& [s, t] : result.value()) {
                // The line's edges map to line edges under both symmetries.
                EXPECT_EQ(std::max(s, t) - std::min(s, t), 1u) << s << " " << t;
                // A distance of one alone would also accept a pair such as 8 and 9, which lies off
                // the line.
                EXPECT_LT(std::max(s, t), 8u);
            }
        }
        const auto best = run(models, line_model, 3, data, random);
        if (best.ok()) {
            EXPECT_EQ(apply_swaps(8, best.value()), data);
        }
    }
    // Without this the test would pass even if no single attempt found a solution.
    EXPECT_GT(solved, 0) << "of " << attempts;
}

}  // namespace
}  // namespace korvex::permutation
