#pragma once
/// Synthesis of Clifford tableaux (block codes) into h, s and cx circuits.

#include <cstdint>
#include <string>
#include <vector>

#include "clifford/circuit.hpp"
#include "common/model_config.hpp"
#include "support/random.hpp"
#include "support/result.hpp"

namespace korvex::clifford {

/// One attempt on the flat row-major block codes `circuit`.
Result<NamedGateList> synthesize(const common::CliffordModels& models, const std::string& model_id,
                                 std::vector<std::uint64_t> circuit, RandomGenerator& random);

/// The best of `num_runs` attempts by circuit metrics.
Result<NamedGateList> run(const common::CliffordModels& models, const std::string& model_id, std::uint64_t num_runs,
                          const std::vector<std::uint64_t>& circuit, RandomGenerator& random);

}  // namespace korvex::clifford
