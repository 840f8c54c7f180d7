#include "permutation/synthesis.hpp"

#include "support/fault.hpp"

namespace korvex::permutation {

Result<QubitPairList> synthesize(const common::PermutationModels&, const std::string&, std::vector<std::uint64_t>,
                                 RandomGenerator&) {
    throw NotImplemented("PermutationSynthesis.synthesize is not implemented yet");
}

Result<QubitPairList> run(const common::PermutationModels&, const std::string&, std::uint64_t,
                          const std::vector<std::uint64_t>&, RandomGenerator&) {
    throw NotImplemented("PermutationSynthesis.run is not implemented yet");
}

}  // namespace korvex::permutation
