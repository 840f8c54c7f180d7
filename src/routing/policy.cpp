#include "routing/policy.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "models/catalogue.hpp"
#include "support/cpu_dispatch.hpp"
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

// The first layer adds or subtracts whole weight rows. It runs over blocks of
// 64 hidden units, so that a block's sums stay in registers while every
// signed row is added, instead of storing all 256 sums after each row; every
// sum still adds its rows in feature order. Multiplying a row by +1 or -1 is
// exact, so adding the product is the same as adding or subtracting the row.
// Cloned for AVX2 because this is most of a routing step's work.
constexpr std::size_t hidden_block = 64;
constexpr std::size_t lane_width = 8;
constexpr std::size_t lane_groups = hidden_block / lane_width;
using Lanes = float __attribute__((vector_size(lane_width * sizeof(float))));

KORVEX_TARGET_CLONES("avx2", "default") void evaluate_layers(
    const float* __restrict features, const float* __restrict b1, const float* __restrict w1,
    const float* __restrict w2, float* __restrict hidden, float* __restrict output) {
    std::array<std::uint32_t, policy_feature_count> rows;
    std::array<float, policy_feature_count> signs;
    std::size_t count = 0;
    for (std::size_t i = 0; i < policy_feature_count; ++i) {
        if (features[i] > 0.0f || features[i] < 0.0f) {  // 0 and NaN add nothing
            rows[count] = static_cast<std::uint32_t>(i);
            signs[count] = features[i] > 0.0f ? 1.0f : -1.0f;
            ++count;
        }
    }
    for (std::size_t block = 0; block < policy_hidden_count; block += hidden_block) {
        Lanes sums[lane_groups];
#pragma GCC unroll 8
        for (std::size_t u = 0; u < lane_groups; ++u) std::memcpy(&sums[u], b1 + block + u * lane_width, sizeof(Lanes));
        for (std::size_t t = 0; t < count; ++t) {
            const float* row = w1 + rows[t] * policy_hidden_count + block;
            const Lanes sign = Lanes{} + signs[t];
#pragma GCC unroll 8
            for (std::size_t u = 0; u < lane_groups; ++u) {
                Lanes weights;
                std::memcpy(&weights, row + u * lane_width, sizeof(Lanes));
                sums[u] += sign * weights;
            }
        }
#pragma GCC unroll 8
        for (std::size_t u = 0; u < lane_groups; ++u) std::memcpy(hidden + block + u * lane_width, &sums[u], sizeof(Lanes));
    }
    for (std::size_t k = 0; k < policy_slot_count; ++k) output[k] = 0.0f;
    for (std::size_t j = 0; j < policy_hidden_count; ++j) {
        const float rectified = hidden[j] > 0.0f ? hidden[j] : 0.0f;  // NaN becomes 0
        const float* row = w2 + j * policy_slot_count;
        for (std::size_t k = 0; k < policy_slot_count; ++k) output[k] += rectified * row[k];
    }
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
    std::array<float, policy_slot_count> output;
    evaluate_layers(features.data(), b1_.data(), w1_.data(), w2_.data(), hidden.data(), output.data());
    std::size_t best = 0;
    for (std::size_t k = 0; k < policy_slot_count; ++k) {
        output[k] += b2_[k];
        if (k > 0 && output[k] > output[best]) best = k;
    }
    return best;
}

}  // namespace korvex::routing
