#include "common/model_config.hpp"

#include "support/fault.hpp"

namespace korvex::common {

PermutationModels build_permutation_models(const ModelInfoList&, const CouplingMaps&, const IndexListsByModel&,
                                           const std::string&, std::ostream&) {
    throw NotImplemented("PermutationSynthesis configuration is not implemented yet");
}

CliffordModels build_clifford_models(const ModelInfoList&, const GateSpecsByModel&, const IndexListsByModel&,
                                     const IndexListsByModel&, const std::string&, std::ostream&) {
    throw NotImplemented("CliffordSynthesis configuration is not implemented yet");
}

PauliModels build_pauli_models(const ModelInfoList&, const GateSpecsByModel&, const IndexListsByModel&,
                               const IndexListsByModel&, const std::string&, std::ostream&) {
    throw NotImplemented("PauliSynthesis configuration is not implemented yet");
}

}  // namespace korvex::common
