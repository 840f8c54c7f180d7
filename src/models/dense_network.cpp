/*
 * Runs a three-layer dense network on a sparse 0/1 input and picks an action from its output.
 * evaluate sums the first layer's columns at the ones, activates, and passes the result through
 * two full matrix products, with no activation after the last. Intermediate vectors live in the
 * caller's scratch. adjust_first_layer changes the bias in place, so it belongs before evaluation
 * and must run once per layer.
 */
#include "models/dense_network.hpp"

#include <cmath>

#include "models/activation.hpp"
#include "support/cpu_dispatch.hpp"
#include "support/fault.hpp"

namespace korvex::models {
namespace {

void activate(Activation activation, std::span<float> values) {
    if (activation == Activation::tanh) {
        tanh_in_place(values);
    } else {
        // The comparison is false for NaN and for -0.0f, so both become 0.0f.
        for (float& value : values) value = value > 0.0f ? value : 0.0f;
    }
}

// Rows are independent and nothing is multiplied, so the vector width cannot change a bit of the
// result.
KORVEX_TARGET_CLONES("avx2", "default") void add_column(float* out, const float* column,
                                                                std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) out[r] += column[r];
}

}  // namespace

Result<DenseNetwork> load_dense_network(const TensorMap& tensors, Activation activation, OnesOrder order) {
    DenseNetwork network;
    network.activation = activation;
    network.ones_order = order;
    const char* prefixes[3] = {"0", "2", "4"};
    for (std::size_t i = 0; i < 3; ++i) {
        Result<DenseLayer> layer = fetch_dense_layer(tensors, prefixes[i]);
        if (!layer) return layer.failure();
        network.layers[i] = std::move(layer).value();
    }
    return network;
}

void adjust_first_layer(DenseLayer& layer) {
    expect(layer.bias.size() == layer.rows, "dense layer bias length mismatch");
    std::vector<float> sums(layer.rows, 0.0f);
    // Adding whole columns yields all row sums while walking the weights in storage order.
    for (std::size_t c = 0; c < layer.cols; ++c) add_column(sums.data(), layer.column(c), layer.rows);
    for (std::size_t r = 0; r < layer.rows; ++r) layer.bias[r] -= 0.5f * sums[r];
}

void ones_first_layer(const DenseLayer& layer, std::span<const std::uint64_t> ones, OnesOrder order,
                      std::span<float> out) {
    expect(out.size() == layer.rows && layer.bias.size() == layer.rows, "dense layer output width mismatch");
    // Checked before out is written, since each position becomes a raw column pointer below.
    for (const std::uint64_t position : ones) expect(position < layer.cols, "observation position beyond the first layer");
    if (order == OnesOrder::bias_then_columns) {
        for (std::size_t r = 0; r < layer.rows; ++r) out[r] = layer.bias[r];
        for (const std::uint64_t position : ones) add_column(out.data(), layer.column(position), layer.rows);
    } else {
        for (std::size_t r = 0; r < layer.rows; ++r) out[r] = 0.0f;
        for (const std::uint64_t position : ones) add_column(out.data(), layer.column(position), layer.rows);
        add_column(out.data(), layer.bias.data(), layer.rows);
    }
}

std::span<const float> evaluate(const DenseNetwork& network, std::span<const std::uint64_t> ones,
                                DenseScratch& scratch) {
    const auto& [first, second, last] = network.layers;
    scratch.hidden0.resize(first.rows);
    scratch.hidden1.resize(second.rows);
    scratch.logits.resize(last.rows);
    ones_first_layer(first, ones, network.ones_order, scratch.hidden0);
    activate(network.activation, scratch.hidden0);
    dense_forward(second, scratch.hidden0, scratch.hidden1);
    activate(network.activation, scratch.hidden1);
    dense_forward(last, scratch.hidden1, scratch.logits);
    // The next evaluate on the same scratch overwrites or invalidates this view.
    return scratch.logits;
}

std::size_t greedy_action(std::span<const float> logits) {
    expect(!logits.empty(), "greedy choice over empty logits");
    std::size_t best = 0;
    // Every comparison with NaN is false: a NaN in front is kept, a later one is passed over.
    float best_value = logits[0];
    for (std::size_t i = 1; i < logits.size(); ++i) {
        if (logits[i] > best_value) {
            best = i;
            best_value = logits[i];
        }
    }
    return best;
}

}  // namespace korvex::models
