#pragma once
/// Synthesis of invertible GF(2) matrices into CNOTs on the built-in models,
/// by sampling each model's policy step by step.

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "linear_function/models.hpp"
#include "models/dense_network.hpp"
#include "support/random.hpp"
#include "support/result.hpp"
#include "support/types.hpp"

namespace korvex::linear_function {

/// Buffers of one attempt's steps, allocated once so that steps do not allocate.
struct StepScratch {
    models::DenseScratch network;
    /// Gumbel-perturbed logits, one per action.
    std::array<float, action_slots> scores{};
};

/// One rollout step on the n x n 0/1 matrix `matrix` of model table row `table_row`: evaluates
/// `model`, samples an action from its logits with `random`, and unless it is
/// the no-op applies it to `matrix` (row q2 ^= row q1) and appends it to `gates`.
void rollout_step(const LinearFunctionModel& model, const BuiltinModelSpec& table_row, std::span<float> matrix,
                  StepScratch& scratch, RandomGenerator& random, QubitPairList& gates);

/// One attempt on model `model_id` for the row-major n x n matrix `data`.
Result<QubitPairList> synthesize(const LinearFunctionModels& models, std::uint64_t model_id, std::vector<float> data,
                                 RandomGenerator& random);

/// Attempts that `run` advances side by side, sharing each step's network pass.
inline constexpr std::size_t run_lanes = 4;

/// No limit on an attempt's steps: the module's own `run`.
inline constexpr std::uint64_t no_step_limit = std::numeric_limits<std::uint64_t>::max();

/// The shortest of `num_runs` attempts, and the earliest among the shortest (an
/// empty list when there are none). Attempt k starts in the lane freed first,
/// and each round samples the lanes in order from `random`. An attempt that has
/// taken `step_limit` steps unfinished is dropped (the trainers bound their
/// calls so); when every attempt is dropped the call fails.
Result<QubitPairList> run(const LinearFunctionModels& models, std::uint64_t model_id, std::uint64_t num_runs,
                          const std::vector<float>& data, RandomGenerator& random,
                          std::uint64_t step_limit = no_step_limit);

}  // namespace korvex::linear_function
