#pragma once
/// One rollout of a permutation policy in the swap environment, the metrics
/// that rank rollouts, and the best of several rollouts. The policy is a
/// parameter so that the environment can be driven by scripted choices as well
/// as by a model's network.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <vector>

#include "common/model_config.hpp"
#include "models/dense_network.hpp"
#include "support/random.hpp"
#include "support/result.hpp"
#include "support/types.hpp"

namespace korvex::permutation {

/// Chooses an action for one observation, given as the ascending positions of
/// the ones of the flattened n x n matrix (row p has its one in the column of
/// the relabelled image of p). Index E (the coupling map's length) is the no-op.
using Policy = std::function<std::size_t(std::span<const std::uint64_t> ones)>;

/// The model's network chosen greedily; `scratch` must outlive the policy.
Policy greedy_policy(const models::DenseNetwork& network, models::DenseScratch& scratch);

/// Buffers of an attempt, kept across the attempts of one call so that a step
/// allocates nothing but the growth of the swap lists and, for a state that
/// is not a permutation, the stable sort of the inverse step.
struct AttemptScratch {
    std::vector<std::uint64_t> relabelled;  ///< the state as the policy sees it
    std::vector<std::uint64_t> ones;        ///< the observation's ones
    std::vector<std::uint64_t> inverse;     ///< the next state of the inverse step
};

/// One attempt: starting from `state` (the target `data`), undo it with
/// swaps chosen by `policy` under random symmetries of the model and random
/// switches to the inverse. Returns swaps that, applied in order to [0..n-1],
/// give `data`, or "Solution not found in permutation synthesis" once more
/// than the step limit of steps have passed. Broken configuration (no valid
/// permutations, indices out of range) is an internal fault.
Result<QubitPairList> attempt(const common::PermutationModel& model, std::vector<std::uint64_t> state,
                              RandomGenerator& random, const Policy& policy, AttemptScratch& scratch);

/// Depth and count of a swap list: the ranking key of `run`, smaller is better.
struct SwapMetrics {
    std::uint64_t depth = 0;
    std::uint64_t count = 0;
    auto operator<=>(const SwapMetrics&) const = default;
};

/// The metrics of `swaps` over the model's qubits, or "Invalid qubit {}"
/// naming the first qubit that is not below the model's qubit count.
Result<SwapMetrics> swap_depth(const common::PermutationModel& model, const QubitPairList& swaps);

/// The shallowest of `num_runs` attempts on copies of `data` (depth first,
/// then count; ties keep the earlier attempt). Failed attempts are dropped
/// silently; one whose metrics fail is reported on `out` and dropped.
/// Fails with "No solution found in {num_runs} permutation synthesis runs."
Result<QubitPairList> best_attempt(const common::PermutationModel& model, std::uint64_t num_runs,
                                   const std::vector<std::uint64_t>& data, RandomGenerator& random,
                                   const Policy& policy, std::ostream& out);

}  // namespace korvex::permutation
