#include "permutation/attempt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <numeric>
#include <set>
#include <sstream>

#include "common/argsort.hpp"
#include "models/catalogue.hpp"
#include "support/fault.hpp"

// Counts every allocation of the test binary, so that a test can show that a
// rollout's steps allocate nothing. GCC flags the malloc/free pair once the
// replacement is inlined into library code, though it matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::size_t> allocation_count{0};
}  // namespace

void* operator new(std::size_t size) {
    ++allocation_count;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace korvex::permutation {
namespace {

using Perm = std::vector<std::uint64_t>;

std::vector<QubitPair> line(std::uint64_t n) {
    std::vector<QubitPair> edges;
    for (std::uint64_t i = 0; i + 1 < n; ++i) edges.emplace_back(i, i + 1);
    return edges;
}

std::vector<QubitPair> ring(std::uint64_t n) {
    std::vector<QubitPair> edges = line(n);
    edges.emplace_back(n - 1, 0);
    return edges;
}

Perm identity(std::uint64_t n) {
    Perm perm(n);
    std::iota(perm.begin(), perm.end(), std::uint64_t{0});
    return perm;
}

Perm reversal(std::uint64_t n) {
    Perm perm = identity(n);
    std::reverse(perm.begin(), perm.end());
    return perm;
}

common::PermutationModel make_model(std::vector<QubitPair> coupling_map, IndexLists valid_perms,
                                    std::uint64_t qubits, std::uint64_t step_limit) {
    common::PermutationModel model;
    model.coupling_map = std::move(coupling_map);
    model.valid_perms = std::move(valid_perms);
    for (const Perm& perm : model.valid_perms) model.inverse_valid_perms.push_back(common::stable_argsort(perm));
    model.qubits = qubits;
    model.step_limit = step_limit;
    return model;
}

/// The list [0..n-1] with the swaps applied in order, as the host reads a result.
Perm apply_swaps(std::uint64_t n, const QubitPairList& swaps) {
    Perm list = identity(n);
    for (const auto& [s, t] : swaps) std::swap(list.at(s), list.at(t));
    return list;
}

/// What the policy saw: the relabelled image of every position.
Perm decode(std::span<const std::uint64_t> ones) {
    Perm relabelled;
    for (std::uint64_t p = 0; p < ones.size(); ++p) relabelled.push_back(ones[p] - p * ones.size());
    return relabelled;
}

/// A perfect policy for coupling maps that start with the line edges (i, i+1):
/// the first adjacent inversion of what it sees. Every swap it asks for
/// removes one inversion of the relabelled state, so it solves any
/// permutation in as many steps as the permutation has inversions, provided
/// the environment applies the swap where the policy meant it.
Policy bubble_policy(std::size_t no_op) {
    return [no_op](std::span<const std::uint64_t> ones) -> std::size_t {
        const Perm seen = decode(ones);
        for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
            if (seen[i] > seen[i + 1]) return i;
        }
        return no_op;
    };
}

/// Replays a fixed list of actions, one per step, across attempts.
Policy scripted_policy(std::vector<std::size_t> actions) {
    auto next = std::make_shared<std::size_t>(0);
    return [actions = std::move(actions), next](std::span<const std::uint64_t>) { return actions.at((*next)++); };
}

std::uint64_t inversions(const Perm& perm) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < perm.size(); ++i) {
        for (std::size_t j = i + 1; j < perm.size(); ++j) count += perm[i] > perm[j];
    }
    return count;
}

Perm random_permutation(std::uint64_t n, RandomGenerator& random) {
    Perm perm = identity(n);
    for (std::uint64_t i = n; i > 1; --i) std::swap(perm[i - 1], perm[random.below(i)]);
    return perm;
}

Result<QubitPairList> run_attempt(const common::PermutationModel& model, Perm data, RandomGenerator& random,
                                  const Policy& policy) {
    AttemptScratch scratch;
    return attempt(model, std::move(data), random, policy, scratch);
}

// ---- attempt ---------------------------------------------------------------

TEST(Attempt, SolvedTargetsReturnEmptyWithoutDrawing) {
    const common::PermutationModel model = make_model(line(4), {identity(4)}, 4, 10);
    for (const Perm& data : {identity(4), Perm{0, 1, 2, 3, 5, 4}}) {
        RandomGenerator random(1);
        const auto swaps = run_attempt(model, data, random, scripted_policy({}));
        ASSERT_TRUE(swaps.ok());
        EXPECT_TRUE(swaps.value().empty());
        EXPECT_EQ(random.next_u64(), RandomGenerator(1).next_u64());
    }
    // No qubits: solved whatever the data.
    const common::PermutationModel empty = make_model({}, {}, 0, 0);
    RandomGenerator random(2);
    EXPECT_TRUE(run_attempt(empty, {3, 1}, random, scripted_policy({})).value().empty());
}

TEST(Attempt, StepLimitZeroAllowsExactlyOneStep) {
    const common::PermutationModel model = make_model(line(4), {identity(4)}, 4, 0);
    RandomGenerator random(3);
    const auto one = run_attempt(model, {1, 0, 2, 3}, random, bubble_policy(3));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.value(), (QubitPairList{{0, 1}}));
    const auto two = run_attempt(model, {1, 0, 3, 2}, random, bubble_policy(3));
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.failure().message, "Solution not found in permutation synthesis");
}

TEST(Attempt, NoOpActionsAndSelfLoopsChangeNothingButCountAsSteps) {
    // Edge 0 is a self-loop, edge 1 swaps 0 and 1, index 2 is the no-op.
    const std::vector<QubitPair> cmap = {{1, 1}, {0, 1}};
    for (const std::uint64_t limit : {2u, 3u}) {
        const common::PermutationModel model = make_model(cmap, {identity(2)}, 2, limit);
        RandomGenerator random(4);
        const auto swaps = run_attempt(model, {1, 0}, random, scripted_policy({2, 0, 2, 1}));
        if (limit == 3) {
            ASSERT_TRUE(swaps.ok());
            EXPECT_EQ(swaps.value(), (QubitPairList{{0, 1}}));
        } else {
            EXPECT_FALSE(swaps.ok());
        }
    }
}

TEST(Attempt, ActionBeyondTheNoOpIsAFault) {
    const common::PermutationModel model = make_model(line(3), {identity(3)}, 3, 5);
    RandomGenerator random(5);
    EXPECT_THROW(run_attempt(model, {1, 0, 2}, random, scripted_policy({3})), InternalFault);
}

TEST(Attempt, BrokenConfigurationOrDataIsAFault) {
    struct Case {
        const char* what;
        common::PermutationModel model;
        Perm data;
    };
    const std::vector<Case> cases = {
        {"data shorter than the qubit count", make_model(line(3), {identity(3)}, 3, 5), {0, 1}},
        {"no valid permutations", make_model(line(3), {}, 3, 5), {1, 0, 2}},
        {"a value beyond the valid permutation", make_model(line(3), {identity(3)}, 3, 5), {3, 0, 1, 2}},
        {"a valid permutation longer than the data", make_model(line(3), {identity(4)}, 3, 5), {1, 0, 2}},
        {"an edge beyond the valid permutation", make_model({{0, 4}}, {identity(3)}, 3, 5), {1, 0, 2}},
    };
    RandomGenerator random(6);
    for (const Case& c : cases) {
        EXPECT_THROW(run_attempt(c.model, c.data, random, scripted_policy({0, 0})), InternalFault) << c.what;
    }
}

common::PermutationModel line_network_model(std::uint64_t qubits, std::uint64_t step_limit) {
    common::PermutationModel model = make_model(line(qubits), {identity(qubits), reversal(qubits)}, qubits, step_limit);
    const auto blob = models::find_weight_blob(models::ModelFamily::permutation,
                                               "/models/permutation-ai-models/permutation_sb3_8qL_v1.safetensors");
    model.network = models::load_dense_network(models::parse_safetensors(blob.value()).value(),
                                               models::Activation::tanh, models::OnesOrder::columns_then_bias)
                        .value();
    models::adjust_first_layer(model.network.layers[0]);
    return model;
}

TEST(Attempt, AnObservationBeyondTheNetworkIsAFault) {
    // The 8-qubit network has 64 inputs; a 9-qubit state does not fit.
    const common::PermutationModel model = line_network_model(9, 5);
    models::DenseScratch dense;
    RandomGenerator random(6);
    EXPECT_THROW(run_attempt(model, reversal(9), random, greedy_policy(model.network, dense)), InternalFault);
}

TEST(Attempt, SwapsLandWhereTheRelabelledPolicyMeantThem) {
    // A ring rotation is not its own inverse: the policy's edge (0, 1) is the
    // real pair (3, 0), while mapping it forward would give (1, 2).
    const Perm rotation = {1, 2, 3, 0};
    const common::PermutationModel ring_model = make_model(ring(4), {rotation}, 4, 0);
    RandomGenerator random(7);
    const auto swaps = run_attempt(ring_model, {3, 1, 2, 0}, random, bubble_policy(4));
    ASSERT_TRUE(swaps.ok());
    EXPECT_EQ(swaps.value(), (QubitPairList{{3, 0}}));

    // An involution: the line reversal maps the policy's (0, 1) to (7, 6).
    const common::PermutationModel line_model = make_model(line(8), {reversal(8)}, 8, 0);
    const auto reversed = run_attempt(line_model, {0, 1, 2, 3, 4, 5, 7, 6}, random, bubble_policy(7));
    ASSERT_TRUE(reversed.ok());
    EXPECT_EQ(reversed.value(), (QubitPairList{{7, 6}}));
}

bool is_edge(const std::vector<QubitPair>& cmap, QubitPair swap) {
    return std::any_of(cmap.begin(), cmap.end(), [swap](const QubitPair& edge) {
        return edge == swap || edge == QubitPair{swap.second, swap.first};
    });
}

TEST(Attempt, PerfectPolicyNeedsOneStepPerInversionOfWhatItSees) {
    // The policy sees the state conjugated by the symmetry (or its inverse,
    // which has as many inversions). Each swap it asks for removes one
    // inversion there, unless the environment applies it somewhere else.
    struct Setup {
        const char* what;
        std::vector<QubitPair> cmap;
        Perm symmetry;
    };
    const std::vector<Setup> setups = {
        {"ring rotation by 1", ring(5), {1, 2, 3, 4, 0}},
        {"ring rotation by 3", ring(5), {3, 4, 0, 1, 2}},
        {"ring reflection", ring(5), {4, 3, 2, 1, 0}},
        {"line identity", line(6), identity(6)},
        {"line reversal", line(6), reversal(6)},
    };
    RandomGenerator random(8);
    for (const Setup& setup : setups) {
        const std::uint64_t n = setup.symmetry.size();
        const Perm inverse = common::stable_argsort(setup.symmetry);
        for (int trial = 0; trial < 40; ++trial) {
            const Perm data = random_permutation(n, random);
            Perm seen(n);
            for (std::uint64_t j = 0; j < n; ++j) seen[j] = setup.symmetry[data[inverse[j]]];
            const std::uint64_t needed = inversions(seen);
            const common::PermutationModel model =
                make_model(setup.cmap, {setup.symmetry}, n, needed == 0 ? 0 : needed - 1);
            const auto swaps = run_attempt(model, data, random, bubble_policy(setup.cmap.size()));
            ASSERT_TRUE(swaps.ok()) << setup.what << " " << ::testing::PrintToString(data);
            EXPECT_EQ(swaps.value().size(), needed) << setup.what;
            EXPECT_EQ(apply_swaps(n, swaps.value()), data) << setup.what;
            for (const QubitPair& swap : swaps.value()) EXPECT_TRUE(is_edge(setup.cmap, swap)) << setup.what;
        }
    }
}

TEST(Attempt, StepsDoNotAllocate) {
    // The model's network runs on every step but the policy then declines to
    // move, so the swap lists never grow: the only allocation left is the
    // failure's message.
    const common::PermutationModel model = line_network_model(8, 100);
    models::DenseScratch dense;
    const Policy network = greedy_policy(model.network, dense);
    std::size_t steps = 0;
    const Policy decline = [&](std::span<const std::uint64_t> ones) {
        ++steps;
        network(ones);
        return model.coupling_map.size();
    };
    RandomGenerator random(9);
    AttemptScratch scratch;
    const Perm data = {3, 1, 0, 7, 6, 2, 5, 4};
    ASSERT_FALSE(attempt(model, data, random, decline, scratch).ok());  // sizes the scratch
    Perm copy = data;
    steps = 0;
    const std::size_t before = allocation_count.load();
    const bool ok = attempt(model, std::move(copy), random, decline, scratch).ok();
    const std::size_t allocations = allocation_count.load() - before;
    EXPECT_FALSE(ok);
    EXPECT_EQ(steps, 101u);
    EXPECT_LE(allocations, 2u);
}

// ---- swap_depth ------------------------------------------------------------

TEST(SwapDepth, CountsLayersOverTheModelQubits) {
    const common::PermutationModel model = make_model({}, {}, 4, 0);
    struct Case {
        QubitPairList swaps;
        SwapMetrics metrics;
    };
    const std::vector<Case> cases = {
        {{}, {0, 0}},
        {{{0, 1}, {2, 3}}, {1, 2}},
        {{{0, 1}, {1, 2}, {0, 1}}, {3, 3}},
        {{{0, 1}, {2, 3}, {1, 2}, {0, 1}, {3, 3}}, {3, 5}},
    };
    for (const Case& c : cases) {
        const auto metrics = swap_depth(model, c.swaps);
        ASSERT_TRUE(metrics.ok());
        EXPECT_EQ(metrics.value(), c.metrics) << ::testing::PrintToString(c.swaps);
    }
    const std::vector<std::pair<QubitPairList, std::string>> invalid = {
        {{{0, 1}, {4, 9}}, "Invalid qubit 4"},
        {{{0, 4}}, "Invalid qubit 4"},
        {{{9, 5}}, "Invalid qubit 9"},
    };
    for (const auto& [swaps, message] : invalid) {
        const auto metrics = swap_depth(model, swaps);
        ASSERT_FALSE(metrics.ok());
        EXPECT_EQ(metrics.failure().message, message);
    }
}

// ---- best_attempt ----------------------------------------------------------

TEST(BestAttempt, PrefersDepthThenCountAndKeepsTheFirstOfEqualKeys) {
    // Every attempt undoes [1, 0, 3, 2] on a line; padding with repeated swaps
    // of one pair makes the metrics independent of the order the swaps land in.
    // Edge i of the line swaps (i, i + 1).
    const std::vector<std::vector<std::size_t>> attempts = {
        {0, 0, 2, 0},                      // depth 3, 4 swaps
        {4, 4, 4, 4, 0, 2},                // depth 4, 6 swaps
        {4, 4, 6, 6, 0, 2},                // depth 2, 6 swaps: better
        {0, 0, 0, 0, 0, 2},                // depth 5
        {4, 4, 0, 2},                      // depth 2, 4 swaps: better
        {6, 6, 0, 2},                      // depth 2, 4 swaps: a tie, not kept
    };
    std::vector<std::size_t> script;
    for (const auto& actions : attempts) script.insert(script.end(), actions.begin(), actions.end());
    const common::PermutationModel model = make_model(line(8), {identity(8)}, 8, 100);
    RandomGenerator random(10);
    std::ostringstream out;
    const Perm data = {1, 0, 3, 2, 4, 5, 6, 7};
    const auto best = best_attempt(model, attempts.size(), data, random, scripted_policy(script), out);
    ASSERT_TRUE(best.ok());
    EXPECT_EQ(out.str(), "");
    std::multiset<QubitPair> swaps(best.value().begin(), best.value().end());
    EXPECT_EQ(swaps, (std::multiset<QubitPair>{{0, 1}, {2, 3}, {4, 5}, {4, 5}}));
    EXPECT_EQ(apply_swaps(8, best.value()), data);
}

TEST(BestAttempt, DropsFailuresSilentlyAndReportsBadMetrics) {
    RandomGenerator random(11);
    const common::PermutationModel stuck = make_model(line(4), {identity(4)}, 4, 3);
    std::ostringstream quiet;
    const auto none = best_attempt(stuck, 3, {1, 0, 2, 3}, random, scripted_policy(std::vector<std::size_t>(12, 3)),
                                   quiet);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.failure().message, "No solution found in 3 permutation synthesis runs.");
    EXPECT_EQ(quiet.str(), "");

    // Two qubits of four are the model's: solving moves qubit 2, which the
    // metrics refuse.
    const common::PermutationModel narrow = make_model(line(4), {identity(4)}, 2, 10);
    std::ostringstream out;
    const auto refused = best_attempt(narrow, 2, {2, 0, 1, 3}, random, bubble_policy(3), out);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().message, "No solution found in 2 permutation synthesis runs.");
    EXPECT_EQ(out.str(),
              "Something went wrong getting permutation metrics: Invalid qubit 2\n"
              "Something went wrong getting permutation metrics: Invalid qubit 2\n");

    const auto zero = best_attempt(narrow, 0, {0, 1, 2, 3}, random, bubble_policy(3), out);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.failure().message, "No solution found in 0 permutation synthesis runs.");
}

}  // namespace
}  // namespace korvex::permutation
