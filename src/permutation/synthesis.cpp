/*
 * Looks a model up by id and hands it to the attempt code together with a greedy policy built over
 * its network. The lookup comes first in both entry points, so an unknown id returns a failure
 * before the generator is touched. Scratch buffers and policy last for one call, while the
 * caller's generator carries its state on to the next.
 */
#include "permutation/synthesis.hpp"

#include <iostream>

#include "permutation/attempt.hpp"

namespace korvex::permutation {
namespace {

Result<const common::PermutationModel*> find_model(const common::PermutationModels& models,
                                                   const std::string& model_id) {
    // The returned pointer refers into the caller's map, so it holds only while that entry exists.
    const auto found = models.find(model_id);
    if (found == models.end()) return Failure{"Model " + model_id + " not found"};
    return &found->second;
}

}  // namespace

Result<QubitPairList> synthesize(const common::PermutationModels& models, const std::string& model_id,
                                 std::vector<std::uint64_t> data, RandomGenerator& random) {
    const Result<const common::PermutationModel*> model = find_model(models, model_id);
    if (!model) return model.failure();
    models::DenseScratch dense_scratch;
    AttemptScratch scratch;
    return attempt(*model.value(), std::move(data), random, greedy_policy(model.value()->network, dense_scratch),
                   scratch);
}

Result<QubitPairList> run(const common::PermutationModels& models, const std::string& model_id,
                          std::uint64_t num_runs, const std::vector<std::uint64_t>& data, RandomGenerator& random) {
    const Result<const common::PermutationModel*> model = find_model(models, model_id);
    if (!model) return model.failure();
    models::DenseScratch dense_scratch;
    return best_attempt(*model.value(), num_runs, data, random, greedy_policy(model.value()->network, dense_scratch),
                        std::cout);
}

}  // namespace korvex::permutation
