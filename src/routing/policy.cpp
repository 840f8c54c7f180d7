#include "routing/policy.hpp"

#include <string>
#include <utility>

#include "models/catalogue.hpp"
#include "support/fault.hpp"

namespace korvex::routing {
namespace {

std::vector<float> tensor_values(const models::TensorMap& tensors, const std::string& name,
                                 const std::vector<std::uint64_t>& shape) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) raise_fault("routing policy tensor " + name + " is missing");
    if (found->second.shape != shape) raise_fault("routing policy tensor " + name + " has the wrong shape");
    return found->second.values();
}

}  // namespace

RoutingPolicy::RoutingPolicy(std::vector<float> b1, std::vector<float> w1, std::vector<float> w2,
                             std::vector<float> b2)
    : b1_(std::move(b1)), w1_(std::move(w1)), w2_(std::move(w2)), b2_(std::move(b2)) {
    expect(b1_.size() == policy_hidden_count, "routing policy b1 has the wrong size");
    expect(w1_.size() == policy_feature_count * policy_hidden_count, "routing policy W1 has the wrong size");
    expect(w2_.size() == policy_hidden_count * policy_slot_count, "routing policy W2 has the wrong size");
    expect(b2_.size() == policy_slot_count, "routing policy b2 has the wrong size");
}

RoutingPolicy RoutingPolicy::from_tensors(const models::TensorMap& tensors) {
    return RoutingPolicy(tensor_values(tensors, "b1", {policy_hidden_count}),
                         tensor_values(tensors, "W1", {policy_feature_count, policy_hidden_count}),
                         tensor_values(tensors, "W2", {policy_hidden_count, policy_slot_count}),
                         tensor_values(tensors, "b2", {policy_slot_count}));
}

const RoutingPolicy& RoutingPolicy::embedded() {
    // Parsed once per process; the initialisation is thread-safe and is
    // retried on the next call if it faults.
    static const RoutingPolicy policy = [] {
        Result<models::TensorMap> parsed = models::parse_safetensors(models::routing_policy_blob());
        if (!parsed) raise_fault("the routing policy file is unreadable: " + parsed.failure().message);
        return from_tensors(parsed.value());
    }();
    return policy;
}

std::size_t RoutingPolicy::choose_slot(std::span<const float, policy_feature_count> features) const noexcept {
    std::array<float, policy_hidden_count> hidden;
    for (std::size_t j = 0; j < policy_hidden_count; ++j) hidden[j] = b1_[j];
    for (std::size_t i = 0; i < policy_feature_count; ++i) {
        const float* row = w1_.data() + i * policy_hidden_count;
        if (features[i] > 0.0f) {
            for (std::size_t j = 0; j < policy_hidden_count; ++j) hidden[j] += row[j];
        } else if (features[i] < 0.0f) {
            for (std::size_t j = 0; j < policy_hidden_count; ++j) hidden[j] -= row[j];
        }
    }
    std::array<float, policy_slot_count> output{};
    for (std::size_t j = 0; j < policy_hidden_count; ++j) {
        const float rectified = hidden[j] > 0.0f ? hidden[j] : 0.0f;  // NaN becomes 0
        const float* row = w2_.data() + j * policy_slot_count;
        for (std::size_t k = 0; k < policy_slot_count; ++k) output[k] += rectified * row[k];
    }
    std::size_t best = 0;
    for (std::size_t k = 0; k < policy_slot_count; ++k) {
        output[k] += b2_[k];
        if (k > 0 && output[k] > output[best]) best = k;
    }
    return best;
}

}  // namespace korvex::routing
