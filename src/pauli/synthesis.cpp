#include "pauli/synthesis.hpp"

#include "support/fault.hpp"

namespace korvex::pauli {

Result<clifford::NamedGateList> synthesize(const common::PauliModels&, const std::string&, std::vector<std::uint8_t>,
                                           std::vector<std::string>, RandomGenerator&) {
    throw NotImplemented("PauliSynthesis.synthesize is not implemented yet");
}

Result<clifford::NamedGateList> run(const common::PauliModels&, const std::string&, std::uint64_t,
                                    const std::vector<std::uint8_t>&, const std::vector<std::string>&,
                                    RandomGenerator&) {
    throw NotImplemented("PauliSynthesis.run is not implemented yet");
}

}  // namespace korvex::pauli
