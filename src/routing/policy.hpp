#pragma once
/// The fixed routing policy: 128 swap features in, one of 16 candidate slots
/// out, through one hidden layer of 256 rectified units whose input layer
/// reads only the sign of each feature.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "models/safetensors.hpp"

namespace korvex::routing {

/// Features per step: 16 candidate slots times 8 lookahead layers.
inline constexpr std::size_t policy_feature_count = 128;
inline constexpr std::size_t policy_hidden_count = 256;
/// Candidate slots per step.
inline constexpr std::size_t policy_slot_count = 16;

/// The instruction sets the evaluation has a kernel for; all give the same bits.
enum class PolicyKernel { baseline, avx2, avx512 };

/// The routing network's parameters, 37,136 single-precision values.
class RoutingPolicy {
public:
    /// From row-major tensors: `b1` [256], `W1` [128, 256] (row = feature),
    /// `W2` [256, 16] (row = hidden unit), `b2` [16]; a wrong size is an
    /// internal fault.
    RoutingPolicy(std::vector<float> b1, std::vector<float> w1, std::vector<float> w2, std::vector<float> b2);
    /// From a parsed weight file holding the four tensors with those shapes.
    static RoutingPolicy from_tensors(const models::TensorMap& tensors);
    /// The module's own policy, parsed from its embedded file on first use.
    static const RoutingPolicy& embedded();

    /// The slot for one step's features. Only each feature's sign is read (0
    /// and NaN add nothing); ties go to the lower slot and a NaN output never
    /// wins. Pure: no state, no randomness, no allocation.
    std::size_t choose_slot(std::span<const float, policy_feature_count> features) const noexcept;
    /// The 16 slot values for one step's features, computed with `kernel`,
    /// which the processor must support (for tests that compare kernels).
    std::array<float, policy_slot_count> outputs(std::span<const float, policy_feature_count> features,
                                                 PolicyKernel kernel) const noexcept;
    /// Whether the processor runs `kernel`.
    static bool kernel_supported(PolicyKernel kernel) noexcept;

private:
    std::vector<float> b1_;
    /// Row i holds the 256 hidden-unit weights of feature i, contiguous: a
    /// feature's sign adds or subtracts a whole row, which vectorises.
    std::vector<float> w1_;
    /// Row j holds the 16 slot weights of hidden unit j, contiguous for the
    /// same reason.
    std::vector<float> w2_;
    std::vector<float> b2_;
    /// Whether W2 holds only finite values, which lets the evaluation skip
    /// hidden units rectified to 0.
    bool w2_finite_ = true;
};

}  // namespace korvex::routing
