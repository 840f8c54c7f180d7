#pragma once
/// The three-layer dense policies of the permutation and Pauli-network
/// families, evaluated on 0/1 observations given as the positions of their ones,
/// and the greedy choice of an action from the logits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/result.hpp"
#include "models/dense_layer.hpp"
#include "models/safetensors.hpp"

namespace korvex::models {

/// Activation after the first two layers.
enum class Activation { tanh, relu };

/// Summation order of the sparse first layer; the two families differ in the
/// last bits of the result.
enum class OnesOrder {
    columns_then_bias,  ///< permutation networks
    bias_then_columns,  ///< Pauli-network networks
};

/// Layers "0", "2", "4" of a weight file with the family's activation and order.
struct DenseNetwork {
    std::array<DenseLayer, 3> layers;
    Activation activation = Activation::tanh;
    OnesOrder ones_order = OnesOrder::columns_then_bias;
};

/// Scratch vectors of one evaluation, owned by the caller so that a rollout
/// allocates them once, not once per step.
struct DenseScratch {
    /// Positions of the ones of a 0/1 observation given as values.
    std::vector<std::uint64_t> ones;
    std::vector<float> hidden0;
    std::vector<float> hidden1;
    std::vector<float> logits;
};

/// Fetches layers "0", "2", "4"; the errors of the dense-layer fetch.
Result<DenseNetwork> load_dense_network(const TensorMap& tensors, Activation activation, OnesOrder order);

/// Shifts the first layer once so that plain 0/1 inputs give what the stored
/// weights give on inputs of -0.5/+0.5: b := b - 0.5 * (row sums of W).
void adjust_first_layer(DenseLayer& layer);

/// First-layer pre-activation W x + b for the 0/1 vector x whose ones sit at the
/// ascending positions `ones`; every position must be below `cols`.
void ones_first_layer(const DenseLayer& layer, std::span<const std::uint64_t> ones, OnesOrder order,
                      std::span<float> out);

/// The logits for the observation with ones at `ones`; a view into `scratch`.
std::span<const float> evaluate(const DenseNetwork& network, std::span<const std::uint64_t> ones,
                                DenseScratch& scratch);

/// The index of the largest logit; ties and NaNs keep the earlier index.
/// Empty logits are an internal fault.
std::size_t greedy_action(std::span<const float> logits);

}  // namespace korvex::models
