#pragma once
/// The convolutional Clifford policies: a one-by-one convolution over the four
/// bit planes of the block codes, precomputed at load time as a 16 x 16 code
/// table and a baseline, followed by three dense layers.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "models/dense_layer.hpp"
#include "models/safetensors.hpp"
#include "support/result.hpp"

namespace korvex::models {

/// A loaded Clifford policy network.
struct ConvPolicyNetwork {
    /// Entry u * 16 + k: contribution of a cell with code u to channel k, before the bias.
    std::array<float, 256> code_table{};
    /// Entry k * cells + cell: channel k's value before ReLU at a cell whose code is 0.
    std::vector<float> baseline;
    /// Qubit count n.
    std::uint64_t qubits = 0;
    /// n * n, the distance between two channels in `baseline`.
    std::uint64_t cells = 0;
    /// Layers "3", "5", "7", in that order.
    std::array<DenseLayer, 3> dense;
};

/// Builds the network from the catalogue entry at `path` for an n-qubit model;
/// the lookup, reader and fetch errors are returned as they are.
Result<ConvPolicyNetwork> load_conv_policy(std::string_view path, std::uint64_t qubits);

/// The same from parsed tensors: "0.weight" (16 x 4, row-major) and "0.bias"
/// (16) form the table and the baseline, "3", "5", "7" the dense layers.
Result<ConvPolicyNetwork> build_conv_policy(const TensorMap& tensors, std::uint64_t qubits);

/// Working vectors of one evaluation, owned by the caller so that a rollout
/// allocates them once, not once per step.
struct ConvScratch {
    std::vector<float> channels;
    std::vector<float> hidden0;
    std::vector<float> hidden1;
    std::vector<float> logits;
};

/// The convolution stage: `channels` := the 16 * n * n channel values before
/// ReLU, channel-major (channel k of cell i at k * n * n + i).
void conv_channels(const ConvPolicyNetwork& network, std::span<const std::uint64_t> observation,
                   std::vector<float>& channels);

/// The logits for a sequence of cell codes (normally n * n of them). A
/// non-zero code of 16 or more, or at a position of n * n or more, is an
/// internal fault.
std::vector<float> evaluate_conv(const ConvPolicyNetwork& network, std::span<const std::uint64_t> observation);

/// The same logits, computed in `scratch`; the view is valid until its next use.
std::span<const float> evaluate_conv(const ConvPolicyNetwork& network, std::span<const std::uint64_t> observation,
                                     ConvScratch& scratch);

}  // namespace korvex::models
