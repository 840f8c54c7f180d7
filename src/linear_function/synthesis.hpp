#pragma once
/// Synthesis of invertible GF(2) matrices into CNOTs on the built-in models,
/// by sampling each model's policy step by step.

#include <cstdint>
#include <vector>

#include "linear_function/models.hpp"
#include "support/random.hpp"
#include "support/result.hpp"
#include "support/types.hpp"

namespace korvex::linear_function {

/// One attempt on model `model_id` for the row-major n x n matrix `data`.
Result<QubitPairList> synthesize(const LinearFunctionModels& models, std::uint64_t model_id, std::vector<float> data,
                                 RandomGenerator& random);

/// The shortest of `num_runs` attempts (an empty list when there are none).
Result<QubitPairList> run(const LinearFunctionModels& models, std::uint64_t model_id, std::uint64_t num_runs,
                          const std::vector<float>& data, RandomGenerator& random);

}  // namespace korvex::linear_function
