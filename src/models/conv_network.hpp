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

/// The logits for a sequence of cell codes (normally n * n of them).
std::vector<float> evaluate_conv(const ConvPolicyNetwork& network, std::span<const std::uint64_t> observation);

}  // namespace korvex::models
