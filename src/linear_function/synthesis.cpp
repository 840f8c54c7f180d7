#include "linear_function/synthesis.hpp"

#include "support/fault.hpp"

namespace korvex::linear_function {

LinearFunctionModels load_linear_function_models() {
    throw NotImplemented("LinearFunctionSynthesis is not implemented yet");
}

Result<QubitPairList> synthesize(const LinearFunctionModels&, std::uint64_t, std::vector<float>, RandomGenerator&) {
    throw NotImplemented("LinearFunctionSynthesis.synthesize is not implemented yet");
}

Result<QubitPairList> run(const LinearFunctionModels&, std::uint64_t, std::uint64_t, const std::vector<float>&,
                          RandomGenerator&) {
    throw NotImplemented("LinearFunctionSynthesis.run is not implemented yet");
}

}  // namespace korvex::linear_function
