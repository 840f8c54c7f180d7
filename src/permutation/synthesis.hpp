#pragma once
/// Synthesis of qubit permutations into swaps on a configured coupling map,
/// with the greedy policy shown random symmetries of the state or its inverse.

#include <cstdint>
#include <string>
#include <vector>

#include "common/model_config.hpp"
#include "support/random.hpp"
#include "support/result.hpp"
#include "support/types.hpp"

namespace korvex::permutation {

/// One attempt: swaps that, applied in order to [0..n-1], give `data`.
Result<QubitPairList> synthesize(const common::PermutationModels& models, const std::string& model_id,
                                 std::vector<std::uint64_t> data, RandomGenerator& random);

/// The shallowest of `num_runs` attempts (depth first, then swap count).
Result<QubitPairList> run(const common::PermutationModels& models, const std::string& model_id,
                          std::uint64_t num_runs, const std::vector<std::uint64_t>& data, RandomGenerator& random);

}  // namespace korvex::permutation
