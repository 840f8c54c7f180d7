#pragma once
/// Synthesis of Pauli networks (a Clifford tableau and ordered Pauli rotations)
/// into h, s, sx, cx circuits with every rotation placed on a single qubit.

#include <cstdint>
#include <string>
#include <vector>

#include "clifford/circuit.hpp"
#include "common/model_config.hpp"
#include "support/random.hpp"
#include "support/result.hpp"

namespace korvex::pauli {

/// One attempt on the flat 2n x 2n 0/1 tableau and the rotation labels.
Result<clifford::NamedGateList> synthesize(const common::PauliModels& models, const std::string& model_id,
                                           std::vector<std::uint8_t> tableau, std::vector<std::string> rotations,
                                           RandomGenerator& random);

/// The best of `num_runs` attempts by circuit metrics.
Result<clifford::NamedGateList> run(const common::PauliModels& models, const std::string& model_id,
                                    std::uint64_t num_runs, const std::vector<std::uint8_t>& tableau,
                                    const std::vector<std::string>& rotations, RandomGenerator& random);

}  // namespace korvex::pauli
