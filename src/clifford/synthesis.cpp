#include "clifford/synthesis.hpp"

#include "support/fault.hpp"

namespace korvex::clifford {

Result<NamedGateList> synthesize(const common::CliffordModels&, const std::string&, std::vector<std::uint64_t>,
                                 RandomGenerator&) {
    throw NotImplemented("CliffordSynthesis.synthesize is not implemented yet");
}

Result<NamedGateList> run(const common::CliffordModels&, const std::string&, std::uint64_t,
                          const std::vector<std::uint64_t>&, RandomGenerator&) {
    throw NotImplemented("CliffordSynthesis.run is not implemented yet");
}

}  // namespace korvex::clifford
