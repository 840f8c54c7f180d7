/*
 * Tests the table-based Clifford network against an independent double-precision computation of
 * the same convolution and dense layers. Some tests use the three-qubit catalogue model, others a
 * small network built from hand-made tensors, whose sizes can be varied or broken on purpose. The
 * helpers come first: tensor sources, then the reference, which reads the raw tensors and never
 * the built network. In tests with hand-made tensors the store must outlive every read through its
 * map.
 */
#include "models/conv_network.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "models/catalogue.hpp"
#include "models/safetensors.hpp"
#include "support/fault.hpp"
#include "support/random.hpp"

namespace korvex::models {
namespace {

constexpr const char* three_qubit_path = "/models/clifford-ai-models/mc_ft_3qL_v2.safetensors";

// EXPECT is used because ASSERT returns without a value and so can't appear in a function that
// returns one. A failed lookup is therefore recorded, but does not stop the helper.
TensorMap catalogue_tensors(const char* path) {
    const Result<WeightBlob> blob = find_weight_blob(ModelFamily::clifford, path);
    EXPECT_TRUE(blob.ok());
    Result<TensorMap> tensors = parse_safetensors(blob.value());
    EXPECT_TRUE(tensors.ok());
    return std::move(tensors).value();
}

// Hand-made tensors; the store owns the bytes the views point into.
struct TensorStore {
    // A deque leaves its existing elements in place when one is appended, so the byte pointers
    // held by `map` remain valid as tensors are added.
    std::deque<std::vector<float>> data;
    TensorMap map;

    // Adding a name again redirects the map to the new values, while the old ones stay in `data`.
    // The tests for short tensors rely on this to replace a tensor of small_network.
    void add(const std::string& name, std::vector<std::uint64_t> shape, std::vector<float> values) {
        data.push_back(std::move(values));
        const auto* bytes = reinterpret_cast<const std::byte*>(data.back().data());
        // The shape is stored as given and not checked against the number of values.
        map[name] = TensorView{std::move(shape), {bytes, data.back().size() * sizeof(float)}};
    }
};

// Cycles through -3 to 3 times the scale: a scale of 0.25 gives -0.75, -0.5, -0.25, 0, 0.25, 0.5,
// 0.75 and starts over. The remainder is cast to int before the subtraction, since an unsigned one
// would wrap around below zero.
std::vector<float> counting(std::size_t count, float scale) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = scale * static_cast<float>(static_cast<int>(i % 7) - 3);
    return values;
}

// A small network on n qubits with distinct convolution weights and narrow
// dense layers.
TensorStore small_network(std::uint64_t n) {
    // Widths run 16 * n * n, 5, 4, 3. Channel 0 has weights -0.75, -0.5, -0.25, 0 and bias -1.5,
    // so its baseline is 0.75 - 1.5 = -0.75, and code 9 adds -0.75 + 0 to give -1.5. Multiples of
    // 0.25 this small are exact in float, so they bring no rounding into the convolution stage.
    TensorStore store;
    store.add("0.weight", {16, 4, 1, 1}, counting(64, 0.25f));
    store.add("0.bias", {16}, counting(16, 0.5f));
    store.add("3.weight", {5, 16 * n * n}, counting(5 * 16 * n * n, 0.01f));
    store.add("3.bias", {5}, counting(5, 0.1f));
    store.add("5.weight", {4, 5}, counting(20, 0.2f));
    store.add("5.bias", {4}, counting(4, 0.1f));
    store.add("7.weight", {3, 4}, counting(12, 0.3f));
    store.add("7.bias", {3}, counting(3, 0.1f));
    return store;
}

// Weight of plane p in channel k, read from the tensor itself so that the expectations don't
// depend on the code table.
float conv_weight(const TensorMap& tensors, std::size_t k, std::size_t p) {
    return tensors.at("0.weight").values().at(4 * k + p);
}

// Recomputes the table and the baseline from the raw tensors and compares them entry by entry.
TEST(LoadConvPolicy, TableAndBaselineOfTheThreeQubitCatalogueModel) {
    const TensorMap tensors = catalogue_tensors(three_qubit_path);
    const Result<ConvPolicyNetwork> loaded = load_conv_policy(three_qubit_path, 3);
    ASSERT_TRUE(loaded.ok()) << loaded.failure().message;
    const ConvPolicyNetwork& network = loaded.value();
    const std::vector<float> bias = tensors.at("0.bias").values();

    EXPECT_EQ(network.qubits, 3u);
    EXPECT_EQ(network.cells, 9u);
    // 16 channels of 9 cells each, which must also be the input width of the first dense layer.
    ASSERT_EQ(network.baseline.size(), 144u);
    EXPECT_EQ(network.dense[0].cols, 144u);
    EXPECT_EQ(network.dense[2].rows, 11u);
    for (std::size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(network.code_table[k], 0.0f) << "code 0, channel " << k;
        float all = 0.0f;
        for (std::size_t p = 0; p < 4; ++p) all += conv_weight(tensors, k, p);
        // Exact equality holds because both sides add the same four floats in the same order.
        EXPECT_EQ(network.code_table[15 * 16 + k], all) << "channel " << k;
        for (std::size_t u = 1; u < 16; ++u) {
            // Summed in double, so the comparison below allows for float rounding in the table.
            double sum = 0.0;
            for (std::size_t p = 0; p < 4; ++p) sum += ((u >> p) & 1) ? conv_weight(tensors, k, p) : 0.0;
            EXPECT_NEAR(network.code_table[u * 16 + k], sum, 1e-6) << "code " << u << ", channel " << k;
        }
        for (std::size_t cell = 0; cell < 9; ++cell) {
            // The builder multiplies by -0.5 and adds the bias, whereas this subtracts half the
            // sum. Both round once at the same point, so the results can be compared exactly.
            EXPECT_EQ(network.baseline[k * 9 + cell], bias[k] - 0.5f * all) << "channel " << k;
        }
    }
}

TEST(ConvChannels, ZerosGiveTheBaselineAndTheIdentityAddsItsDiagonal) {
    TensorStore store = small_network(3);
    const Result<ConvPolicyNetwork> built = build_conv_policy(store.map, 3);
    ASSERT_TRUE(built.ok()) << built.failure().message;
    const ConvPolicyNetwork& network = built.value();

    std::vector<float> channels;
    // All-zero codes add nothing, so the output must equal the baseline bit for bit in value.
    conv_channels(network, std::vector<std::uint64_t>(9, 0), channels);
    EXPECT_EQ(channels, network.baseline);

    // Code 9 sets planes 0 and 3, so each diagonal cell gains those two weights. The vector still
    // holds the previous result, which also shows that conv_channels starts afresh.
    conv_channels(network, std::vector<std::uint64_t>{9, 0, 0, 0, 9, 0, 0, 0, 9}, channels);
    for (std::size_t k = 0; k < 16; ++k) {
        const float diagonal = conv_weight(store.map, k, 0) + conv_weight(store.map, k, 3);
        for (std::size_t cell = 0; cell < 9; ++cell) {
            const float base = network.baseline[k * 9 + cell];
            // In a row-major 3 x 3 grid the diagonal cells are 0, 4 and 8, exactly those divisible
            // by 4. The others must stay at the baseline.
            EXPECT_EQ(channels[k * 9 + cell], cell % 4 == 0 ? base + diagonal : base) << k << ", " << cell;
        }
    }
}

// The network as it is defined: four planes of (bit - 1/2), a 1 x 1
// convolution, ReLU, channel-major flattening and three dense layers, all in
// double precision.
std::vector<double> reference_logits(const TensorMap& tensors, const std::vector<std::uint64_t>& codes) {
    // The cell count comes from the input, so the codes must cover all n * n cells for the first
    // dense layer to line up.
    const std::size_t cells = codes.size();
    const std::vector<float> weight = tensors.at("0.weight").values();
    const std::vector<float> bias = tensors.at("0.bias").values();
    std::vector<double> x(16 * cells);
    for (std::size_t k = 0; k < 16; ++k) {
        for (std::size_t i = 0; i < cells; ++i) {
            double value = bias[k];
            // A set bit contributes +0.5 times its weight and a clear bit -0.5 times it. Code 9
            // thus gives (w0 - w1 - w2 + w3) / 2 plus the bias, the form that the table and
            // baseline rearrange.
            for (std::size_t p = 0; p < 4; ++p) value += weight[4 * k + p] * (((codes[i] >> p) & 1) - 0.5);
            x[k * cells + i] = std::max(value, 0.0);
        }
    }
    for (const char* prefix : {"3", "5", "7"}) {
        const TensorView& w = tensors.at(std::string(prefix) + ".weight");
        const std::vector<float> values = w.values();
        const std::vector<float> b = tensors.at(std::string(prefix) + ".bias").values();
        const std::size_t rows = w.shape[0], cols = w.shape[1];
        std::vector<double> y(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            double sum = b[r];
            for (std::size_t c = 0; c < cols; ++c) sum += static_cast<double>(values[r * cols + c]) * x[c];
            // Only the layers before "7" are squashed; the final sums are the logits themselves.
            y[r] = std::string(prefix) == "7" ? sum : std::tanh(sum);
        }
        // The output becomes the next layer's input, so its length must equal that layer's column
        // count.
        x = std::move(y);
    }
    return x;
}

// Compares both forms of evaluate_conv with the reference on the catalogue weights, using a fixed
// seed so that every run sees the same codes.
TEST(EvaluateConv, MatchesTheConvolutionAsDefined) {
    const TensorMap tensors = catalogue_tensors(three_qubit_path);
    const ConvPolicyNetwork network = load_conv_policy(three_qubit_path, 3).value();
    RandomGenerator random(5);
    // Shared by all trials, so values left over from an earlier observation would show up as a
    // difference.
    ConvScratch scratch;
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::uint64_t> codes(9);
        for (auto& code : codes) code = random.below(16);
        const std::vector<double> expected = reference_logits(tensors, codes);
        const std::vector<float> logits = evaluate_conv(network, codes);
        ASSERT_EQ(logits.size(), expected.size());
        // The tolerance covers float arithmetic through three layers against double.
        for (std::size_t a = 0; a < logits.size(); ++a) EXPECT_NEAR(logits[a], expected[a], 1e-4) << a;
        // Deterministic, and the scratch form gives the same bits.
        const std::span<const float> again = evaluate_conv(network, codes, scratch);
        EXPECT_TRUE(std::equal(again.begin(), again.end(), logits.begin(), logits.end()));
    }
}

// The second case is the 2 x 2 identity, with code 9 on its diagonal. The last two cover a code
// with every bit set, each single bit alone, and mixed codes.
TEST(EvaluateConv, HandMadeNetworkMatchesTheDefinition) {
    TensorStore store = small_network(2);
    const ConvPolicyNetwork network = build_conv_policy(store.map, 2).value();
    for (const std::vector<std::uint64_t>& codes :
         std::vector<std::vector<std::uint64_t>>{{0, 0, 0, 0}, {9, 0, 0, 9}, {15, 1, 2, 4}, {8, 6, 3, 13}}) {
        const std::vector<double> expected = reference_logits(store.map, codes);
        const std::vector<float> logits = evaluate_conv(network, codes);
        ASSERT_EQ(logits.size(), 3u);
        for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(logits[a], expected[a], 1e-5);
    }
}

// Covers the two kinds of bad tensor: an absent one is returned as a failure with a message, while
// one with too few values raises a fault.
TEST(LoadConvPolicy, ReportsMissingFilesAndTensors) {
    EXPECT_EQ(load_conv_policy("/models/clifford-ai-models/nothing.safetensors", 3).failure().message,
              "Model not found: /models/clifford-ai-models/nothing.safetensors");
    // A path of another family never matches.
    EXPECT_FALSE(load_conv_policy("/models/permutation-ai-models/permutation_sb3_8qL_v1.safetensors", 3).ok());

    // Takes in both convolution tensors and at least one tensor of each dense layer, so every
    // fetching step of the builder has to pass its failure on.
    const std::vector<std::pair<const char*, const char*>> missing = {
        {"0.weight", "Weights 0.weight not found"},
        {"0.bias", "Bias 0.bias not found"},
        {"3.weight", "Weights 3.weight not found"},
        {"5.bias", "Bias 5.bias not found"},
        {"7.weight", "Weights 7.weight not found"},
    };
    for (const auto& [name, message] : missing) {
        // Built anew for each case, so exactly one tensor is missing at a time.
        TensorStore store = small_network(2);
        store.map.erase(name);
        const Result<ConvPolicyNetwork> built = build_conv_policy(store.map, 2);
        ASSERT_FALSE(built.ok()) << name;
        EXPECT_EQ(built.failure().message, message);
    }

    TensorStore short_weight = small_network(2);
    // 60 values cover channels 0 to 14. The first read for channel 15 asks for index 60 and
    // faults.
    short_weight.add("0.weight", {15, 4}, counting(60, 1.0f));
    EXPECT_THROW(build_conv_policy(short_weight.map, 2), InternalFault);
    TensorStore short_bias = small_network(2);
    // Channel 15 needs index 15, one past the end of these values.
    short_bias.add("0.bias", {15}, counting(15, 1.0f));
    EXPECT_THROW(build_conv_policy(short_bias.map, 2), InternalFault);
}

TEST(EvaluateConv, BrokenObservationsAreFaults) {
    TensorStore store = small_network(2);
    const ConvPolicyNetwork network = build_conv_policy(store.map, 2).value();
    // Codes use four bits, so 16 is the smallest value without a table row.
    EXPECT_THROW(evaluate_conv(network, std::vector<std::uint64_t>{16, 0, 0, 0}), InternalFault);
    // Two qubits give cells 0 to 3, so the non-zero code at position 4 lies outside the network.
    EXPECT_THROW(evaluate_conv(network, std::vector<std::uint64_t>{0, 0, 0, 0, 1}), InternalFault);
    // Code 0 contributes nothing, wherever it is.
    EXPECT_NO_THROW(evaluate_conv(network, std::vector<std::uint64_t>{0, 0, 0, 0, 0}));
    // A network whose qubit count does not fit its first dense layer.
    const ConvPolicyNetwork mismatched = build_conv_policy(store.map, 3).value();
    // Building succeeds because nothing there compares the qubit count with the layer. Evaluation
    // then produces 16 * 9 = 144 channel values for a layer that takes 16 * 4 = 64, and
    // dense_forward faults.
    EXPECT_THROW(evaluate_conv(mismatched, std::vector<std::uint64_t>(9, 0)), InternalFault);
    // With zero qubits there are no cells and the first dense layer has no columns. The network
    // still builds, but any non-zero code is then out of position, even at index 0.
    TensorStore empty_store = small_network(0);
    const ConvPolicyNetwork empty = build_conv_policy(empty_store.map, 0).value();
    EXPECT_THROW(evaluate_conv(empty, std::vector<std::uint64_t>{1}), InternalFault);
}

}  // namespace
}  // namespace korvex::models
