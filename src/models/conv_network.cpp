/*
 * Turns Clifford weight tensors into a network whose convolution is a table lookup, then evaluates
 * it on block codes. Loading finds the blob, parses it and hands the tensors to the builder, which
 * fills the code table, derives the baseline from the table's last row and fetches the dense
 * layers. Evaluation copies the baseline, adds a table row for each non-zero cell, applies ReLU
 * and runs the dense layers with tanh between them. The network is read-only during evaluation;
 * intermediate values live in the scratch vectors.
 */
#include "models/conv_network.hpp"

#include <cmath>
#include <algorithm>
#include <string>

#include "models/activation.hpp"
#include "models/catalogue.hpp"
#include "support/fault.hpp"

namespace korvex::models {
namespace {

constexpr std::size_t channels = 16;
// Four planes give codes 0 to 15, which is why the table holds 16 rows of 16 channels.
constexpr std::size_t planes = 4;

// Returns the values without looking at the shape, so {16, 4} and {16, 4, 1, 1} read alike. A
// tensor that is too short is caught later by the checked reads in build_conv_policy.
Result<std::vector<float>> flattened(const TensorMap& tensors, const std::string& name, const char* kind) {
    const auto tensor = tensors.find(name);
    if (tensor == tensors.end()) return Failure{std::string(kind) + " " + name + " not found"};
    return tensor->second.values();
}

void apply_tanh(std::span<float> values) { tanh_in_place(values); }

}  // namespace

Result<ConvPolicyNetwork> load_conv_policy(std::string_view path, std::uint64_t qubits) {
    const Result<WeightBlob> blob = find_weight_blob(ModelFamily::clifford, path);
    if (!blob) return blob.failure();
    const Result<TensorMap> tensors = parse_safetensors(blob.value());
    if (!tensors) return tensors.failure();
    return build_conv_policy(tensors.value(), qubits);
}

// Tensors are fetched in network order, so the first missing one decides the error. The qubit
// count is not compared with the first dense layer here; a mismatch surfaces as a fault in
// dense_forward during evaluation.
Result<ConvPolicyNetwork> build_conv_policy(const TensorMap& tensors, std::uint64_t qubits) {
    const Result<std::vector<float>> weight = flattened(tensors, "0.weight", "Weights");
    if (!weight) return weight.failure();
    const Result<std::vector<float>> bias = flattened(tensors, "0.bias", "Bias");
    if (!bias) return bias.failure();

    ConvPolicyNetwork network;
    network.qubits = qubits;
    // Keeps 16 * n * n within 64 bits; larger counts cannot describe a network.
    expect(qubits <= (std::uint64_t{1} << 30), "qubit count too large for a Clifford model");
    network.cells = qubits * qubits;

    // A cell's four planes hold bit p of its code minus one half, so the
    // convolution splits into a per-code sum of weights (the table) plus the
    // value at code 0, where every plane holds -1/2 (the baseline).
    for (std::size_t code = 0; code < 16; ++code) {
        for (std::size_t k = 0; k < channels; ++k) {
            float sum = 0.0f;
            for (std::size_t p = 0; p < planes; ++p) {
                // Code 9 has bits 0 and 3 set, so its entry for channel k is weight[4k] +
                // weight[4k + 3]. Code 0 keeps a sum of zero.
                if ((code >> p) & 1) sum += at(weight.value(), planes * k + p);
            }
            network.code_table[code * channels + k] = sum;
        }
    }
    network.baseline.resize(channels * network.cells);
    for (std::size_t k = 0; k < channels; ++k) {
        // Row 15 has every bit set and so holds the sum of all four weights. With weights summing
        // to 2 and a bias of 3, the baseline is 2 * -0.5 + 3 = 2. A set bit moves its plane from
        // -1/2 to +1/2, which adds exactly one weight, as the table does.
        const float product = network.code_table[15 * channels + k] * -0.5f;
        const float value = product + at(bias.value(), k);
        std::fill_n(network.baseline.begin() + k * network.cells, network.cells, value);
    }

    const char* prefixes[3] = {"3", "5", "7"};
    for (std::size_t i = 0; i < 3; ++i) {
        Result<DenseLayer> layer = fetch_dense_layer(tensors, prefixes[i]);
        if (!layer) return layer.failure();
        network.dense[i] = std::move(layer).value();
    }
    return network;
}

void conv_channels(const ConvPolicyNetwork& network, std::span<const std::uint64_t> observation,
                   std::vector<float>& values) {
    // Overwrites whatever an earlier evaluation left, so the vector can be reused. Cells beyond a
    // short observation simply keep the baseline.
    values.assign(network.baseline.begin(), network.baseline.end());
    for (std::size_t i = 0; i < observation.size(); ++i) {
        const std::uint64_t code = observation[i];
        // Row 0 of the table is all zeros, so skipping saves work without changing the result. It
        // also comes before both checks, which lets zero codes past the last cell through.
        if (code == 0) continue;
        expect(code < 16, "block code out of range in a policy observation");
        expect(i < network.cells, "policy observation longer than the network's cells");
        const float* row = network.code_table.data() + code * channels;
        // A cell's channels lie `cells` apart: with 9 cells, channel 2 of cell 4 is at 2 * 9 + 4 =
        // 22.
        for (std::size_t k = 0; k < channels; ++k) values[k * network.cells + i] += row[k];
    }
}

std::span<const float> evaluate_conv(const ConvPolicyNetwork& network, std::span<const std::uint64_t> observation,
                                     ConvScratch& scratch) {
    conv_channels(network, observation, scratch.channels);
    for (float& value : scratch.channels) value = value < 0.0f ? 0.0f : value;

    const auto& [first, second, last] = network.dense;
    // dense_forward demands an exact output width, hence the resizing. Old contents don't matter
    // because it overwrites its output.
    scratch.hidden0.resize(first.rows);
    scratch.hidden1.resize(second.rows);
    scratch.logits.resize(last.rows);
    // Faults unless the layer takes exactly 16 * n * n inputs.
    dense_forward(first, scratch.channels, scratch.hidden0);
    apply_tanh(scratch.hidden0);
    dense_forward(second, scratch.hidden0, scratch.hidden1);
    apply_tanh(scratch.hidden1);
    // The last layer gets no tanh, so the logits are unbounded.
    dense_forward(last, scratch.hidden1, scratch.logits);
    return scratch.logits;
}

std::vector<float> evaluate_conv(const ConvPolicyNetwork& network, std::span<const std::uint64_t> observation) {
    ConvScratch scratch;
    const std::span<const float> logits = evaluate_conv(network, observation, scratch);
    // Copies the logits out because the view points into the local scratch, which ends with this
    // call.
    return {logits.begin(), logits.end()};
}

}  // namespace korvex::models
