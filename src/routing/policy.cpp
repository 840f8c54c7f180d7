#include "routing/policy.hpp"

#include <bit>
#include <cmath>
#include <cstring>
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

// The evaluation, written once and compiled per instruction set. Both
// layers keep the order of every float sum: the first adds the signed rows
// of W1 in feature order, the second adds r[j] * W2[j] in unit order, so each
// kernel gives the same bits.
//
// First layer: the hidden sums of a block of units stay in registers while
// every signed row is added (the AVX-512 kernel holds all 256 at once).
// Multiplying a row by +1 or -1 is exact, so adding the product is the same
// as adding or subtracting the row.
//
// Second layer: the 16 slot sums form one 64-byte vector. A unit whose
// rectified value is 0 adds 0 * W2[j], a zero of either sign when the row is
// finite, and the sums never hold -0 (they start at +0, and x + (-x) is +0), so
// the unit changes nothing and is skipped when W2 has no infinity or NaN.
// About half the units are rectified to 0, and the chain of dependent
// additions is this layer's whole cost.
typedef float SlotVector __attribute__((vector_size(policy_slot_count * sizeof(float))));

template <std::size_t Width, std::size_t BlockVectors>
[[gnu::always_inline]] inline void evaluate_kernel(const float* __restrict features, const float* __restrict b1,
                                                   const float* __restrict w1, const float* __restrict w2,
                                                   bool skip_idle_units, float* __restrict output) {
    // A typedef: GCC drops the vector attribute of a dependent alias declaration.
    typedef float Lanes __attribute__((vector_size(Width * sizeof(float))));
    static_assert(sizeof(Lanes) == Width * sizeof(float));
    constexpr std::size_t block_units = Width * BlockVectors;
    static_assert(policy_hidden_count % block_units == 0);

    // Features and units are visited through bit masks in increasing order:
    // cheaper than branching on each, or than writing index lists.
    std::array<std::uint64_t, policy_feature_count / 64> nonzero{};
    std::array<std::uint64_t, policy_feature_count / 64> positive{};
    for (std::size_t word = 0; word < nonzero.size(); ++word) {
        for (std::size_t bit = 0; bit < 64; ++bit) {
            const float feature = features[word * 64 + bit];
            // 0 and NaN add nothing.
            nonzero[word] |= static_cast<std::uint64_t>(feature > 0.0f || feature < 0.0f) << bit;
            positive[word] |= static_cast<std::uint64_t>(feature > 0.0f) << bit;
        }
    }

    alignas(64) std::array<float, policy_hidden_count> hidden;
    for (std::size_t block = 0; block < policy_hidden_count; block += block_units) {
        Lanes sums[BlockVectors];
#pragma GCC unroll 16
        for (std::size_t u = 0; u < BlockVectors; ++u) std::memcpy(&sums[u], b1 + block + u * Width, sizeof(Lanes));
        for (std::size_t word = 0; word < nonzero.size(); ++word) {
            for (std::uint64_t left = nonzero[word]; left != 0; left &= left - 1) {
                const std::size_t bit = static_cast<std::size_t>(std::countr_zero(left));
                const float* row = w1 + (word * 64 + bit) * policy_hidden_count + block;
                const Lanes sign = Lanes{} + (((positive[word] >> bit) & 1) != 0 ? 1.0f : -1.0f);
#pragma GCC unroll 16
                for (std::size_t u = 0; u < BlockVectors; ++u) {
                    Lanes weights;
                    std::memcpy(&weights, row + u * Width, sizeof(Lanes));
                    sums[u] += sign * weights;
                }
            }
        }
#pragma GCC unroll 16
        for (std::size_t u = 0; u < BlockVectors; ++u) std::memcpy(&hidden[block + u * Width], &sums[u], sizeof(Lanes));
    }

    std::array<std::uint64_t, policy_hidden_count / 64> active;
    for (std::size_t word = 0; word < active.size(); ++word) {
        std::uint64_t mask = 0;
        for (std::size_t bit = 0; bit < 64; ++bit) mask |= static_cast<std::uint64_t>(hidden[word * 64 + bit] > 0.0f) << bit;
        active[word] = skip_idle_units ? mask : ~std::uint64_t{0};
    }
    SlotVector sums{};
    for (std::size_t word = 0; word < active.size(); ++word) {
        for (std::uint64_t left = active[word]; left != 0; left &= left - 1) {
            const std::size_t j = word * 64 + static_cast<std::size_t>(std::countr_zero(left));
            const float rectified = hidden[j] > 0.0f ? hidden[j] : 0.0f;  // NaN becomes 0
            SlotVector weights;
            std::memcpy(&weights, w2 + j * policy_slot_count, sizeof weights);
            sums += rectified * weights;
        }
    }
    std::memcpy(output, &sums, sizeof sums);
}

using EvaluateKernel = void (*)(const float*, const float*, const float*, const float*, bool, float*);

__attribute__((target("avx512f"))) void evaluate_avx512(const float* features, const float* b1, const float* w1,
                                                        const float* w2, bool skip_idle_units, float* output) {
    evaluate_kernel<16, 16>(features, b1, w1, w2, skip_idle_units, output);
}

__attribute__((target("avx2"))) void evaluate_avx2(const float* features, const float* b1, const float* w1,
                                                   const float* w2, bool skip_idle_units, float* output) {
    evaluate_kernel<8, 8>(features, b1, w1, w2, skip_idle_units, output);
}

void evaluate_baseline(const float* features, const float* b1, const float* w1, const float* w2,
                       bool skip_idle_units, float* output) {
    evaluate_kernel<4, 8>(features, b1, w1, w2, skip_idle_units, output);
}

EvaluateKernel kernel_for(PolicyKernel kernel) {
    switch (kernel) {
        case PolicyKernel::avx512: return evaluate_avx512;
        case PolicyKernel::avx2: return evaluate_avx2;
        case PolicyKernel::baseline: break;
    }
    return evaluate_baseline;
}

// The widest kernel the processor runs, picked once.
PolicyKernel pick_kernel() {
    if (RoutingPolicy::kernel_supported(PolicyKernel::avx512)) return PolicyKernel::avx512;
    if (RoutingPolicy::kernel_supported(PolicyKernel::avx2)) return PolicyKernel::avx2;
    return PolicyKernel::baseline;
}

bool all_finite(const std::vector<float>& values) {
    for (float value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

}  // namespace

RoutingPolicy::RoutingPolicy(std::vector<float> b1, std::vector<float> w1, std::vector<float> w2,
                             std::vector<float> b2)
    : b1_(std::move(b1)), w1_(std::move(w1)), w2_(std::move(w2)), b2_(std::move(b2)) {
    expect(b1_.size() == policy_hidden_count, "routing policy b1 has the wrong size");
    expect(w1_.size() == policy_feature_count * policy_hidden_count, "routing policy W1 has the wrong size");
    expect(w2_.size() == policy_hidden_count * policy_slot_count, "routing policy W2 has the wrong size");
    expect(b2_.size() == policy_slot_count, "routing policy b2 has the wrong size");
    w2_finite_ = all_finite(w2_);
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

bool RoutingPolicy::kernel_supported(PolicyKernel kernel) noexcept {
    __builtin_cpu_init();
    switch (kernel) {
        case PolicyKernel::avx512: return __builtin_cpu_supports("avx512f");
        case PolicyKernel::avx2: return __builtin_cpu_supports("avx2");
        case PolicyKernel::baseline: break;
    }
    return true;
}

std::array<float, policy_slot_count> RoutingPolicy::outputs(std::span<const float, policy_feature_count> features,
                                                           PolicyKernel kernel) const noexcept {
    std::array<float, policy_slot_count> output;
    kernel_for(kernel)(features.data(), b1_.data(), w1_.data(), w2_.data(), w2_finite_, output.data());
    for (std::size_t k = 0; k < policy_slot_count; ++k) output[k] += b2_[k];
    return output;
}

std::size_t RoutingPolicy::choose_slot(std::span<const float, policy_feature_count> features) const noexcept {
    static const PolicyKernel widest = pick_kernel();
    const std::array<float, policy_slot_count> output = outputs(features, widest);
    std::size_t best = 0;
    for (std::size_t k = 1; k < policy_slot_count; ++k) {
        if (output[k] > output[best]) best = k;
    }
    return best;
}

}  // namespace korvex::routing
