/*
 * Checks the dense network from its parts up to a whole evaluation: the greedy choice, the bias
 * adjustment, the sparse first layer in both summation orders, and loading from an embedded weight
 * file. Small layers are written out row by row, and most expected values are worked out by hand.
 * Exact float comparison is used where the numbers are exact in binary or the rounding itself is
 * under test; only the tanh case needs a tolerance.
 */
#include "models/dense_network.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "models/catalogue.hpp"
#include "support/fault.hpp"

namespace korvex::models {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Takes the weights row by row as they read on paper; from_row_major turns them into the column
// storage that the kernels use.
DenseLayer layer(std::size_t rows, std::size_t cols, std::vector<float> row_major, std::vector<float> bias) {
    return DenseLayer::from_row_major(rows, cols, row_major, std::move(bias));
}

std::vector<float> first_layer(const DenseLayer& dense, std::vector<std::uint64_t> ones, OnesOrder order) {
    // The filler is not zero, so a first layer that added to out without setting it first would
    // show up in the results.
    std::vector<float> out(dense.rows, -7.0f);
    ones_first_layer(dense, ones, order, out);
    return out;
}

TEST(GreedyAction, PicksTheFirstLargestAndNeverANaN) {
    struct Case {
        std::vector<float> logits;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {{0.5f, 2.0f, 2.0f, -1.0f}, 1},
        {{nan, 1.0f}, 0},
        {{1.0f, nan, 3.0f}, 2},
        {{-3.0f}, 0},
        {{-std::numeric_limits<float>::infinity(), -1e30f}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(greedy_action(c.logits), c.expected) << ::testing::PrintToString(c.logits);
}

TEST(GreedyAction, EmptyLogitsAreAFault) { EXPECT_THROW(greedy_action({}), InternalFault); }

TEST(AdjustFirstLayer, SubtractsHalfTheRowSums) {
    // The rows (1, 3) and (2, 2) both sum to 4, so each bias drops by 2: 0 becomes -2 and 1
    // becomes -1.
    DenseLayer dense = layer(2, 2, {1, 3, 2, 2}, {0, 1});
    adjust_first_layer(dense);
    EXPECT_EQ(dense.bias, (std::vector<float>{-2, -1}));
    EXPECT_EQ(dense.weight(0, 1), 3.0f);  // the weights themselves stay
}

TEST(AdjustFirstLayer, ZeroOneInputsThenMatchTheShiftedInputs) {
    // W (x - 0.5) + b with the stored weights equals W x + b' after the adjustment.
    const DenseLayer stored = layer(2, 3, {0.25f, -1.5f, 2.0f, 0.75f, 0.5f, -0.125f}, {0.5f, -0.25f});
    DenseLayer adjusted = stored;
    adjust_first_layer(adjusted);
    const std::vector<std::uint64_t> ones = {0, 2};
    // The same observation as ones = {0, 2}, with 0.5 subtracted from every entry of (1, 0, 1).
    const std::vector<float> shifted = {0.5f, -0.5f, 0.5f};
    std::vector<float> expected(2);
    dense_forward(stored, shifted, expected);
    // Exact equality holds because all weights, biases and partial sums are short binary
    // fractions. For row 0 the adjusted bias is 0.5 - 0.375 = 0.125, and 0.125 + 0.25 + 2 = 2.375,
    // the same as the shifted product gives.
    EXPECT_EQ(first_layer(adjusted, ones, OnesOrder::columns_then_bias), expected);
}

TEST(OnesFirstLayer, EmptyOnesGiveExactlyTheBiasInBothOrders) {
    const DenseLayer dense = layer(3, 2, {1, 2, 3, 4, 5, 6}, {0.1f, -2.5f, 1e-30f});
    for (const OnesOrder order : {OnesOrder::columns_then_bias, OnesOrder::bias_then_columns}) {
        EXPECT_EQ(first_layer(dense, {}, order), dense.bias);
    }
}

TEST(OnesFirstLayer, TheTwoOrdersRoundDifferently) {
    // Two columns of half an ulp of 1.0 each: added to the bias one by one
    // both round away, added together first they survive.
    const float half_ulp = std::ldexp(1.0f, -24);
    const DenseLayer dense = layer(1, 3, {half_ulp, 5.0f, half_ulp}, {1.0f});
    // The two columns sum to 2^-23, one full ulp of 1.0, so adding the bias loses nothing.
    EXPECT_EQ(first_layer(dense, {0, 2}, OnesOrder::columns_then_bias),
              (std::vector<float>{1.0f + 2 * half_ulp}));
    // 1 + 2^-24 lies halfway between two floats and rounds to the even one, 1.0, both times.
    EXPECT_EQ(first_layer(dense, {0, 2}, OnesOrder::bias_then_columns), (std::vector<float>{1.0f}));
    EXPECT_EQ(first_layer(dense, {1}, OnesOrder::bias_then_columns), (std::vector<float>{6.0f}));
}

TEST(OnesFirstLayer, PositionBeyondTheColumnsIsAFault) {
    const DenseLayer dense = layer(1, 2, {1, 2}, {0});
    // With two columns, 2 is the smallest position out of range.
    EXPECT_THROW(first_layer(dense, {2}, OnesOrder::columns_then_bias), InternalFault);
    // A valid position in front must not hide a bad one behind it.
    EXPECT_THROW(first_layer(dense, {0, 5}, OnesOrder::bias_then_columns), InternalFault);
}

DenseNetwork tiny_network(Activation activation, OnesOrder order) {
    DenseNetwork network;
    network.activation = activation;
    network.ones_order = order;
    // The widths chain as 3 inputs, 2 hidden, 2 hidden, 3 logits; each layer's cols must equal the
    // rows of the one before.
    network.layers[0] = layer(2, 3, {1, -2, 0.5f, -1, 1, 3}, {0.25f, -0.5f});
    network.layers[1] = layer(2, 2, {2, 1, -1, 4}, {0, 1});
    network.layers[2] = layer(3, 2, {1, 0, 0, 1, -1, -1}, {0, 0, 0.5f});
    return network;
}

TEST(Evaluate, ReluNetworkOnHandComputedValues) {
    // ones {0, 2}: h0 = [1 + 0.5 + 0.25, -1 + 3 - 0.5] = [1.75, 1.5]
    // h1 = relu([2*1.75 + 1.5, -1.75 + 4*1.5 + 1]) = [5, 5.25]
    // logits = [5, 5.25, -10.25 + 0.5]
    const DenseNetwork network = tiny_network(Activation::relu, OnesOrder::bias_then_columns);
    DenseScratch scratch;
    const std::vector<std::uint64_t> ones = {0, 2};
    const auto logits = evaluate(network, ones, scratch);
    EXPECT_EQ(std::vector<float>(logits.begin(), logits.end()), (std::vector<float>{5.0f, 5.25f, -9.75f}));
    EXPECT_EQ(greedy_action(logits), 1u);
    // ones {1}: h0 = relu([-2 + 0.25, 1 - 0.5]) = [0, 0.5]; h1 = [0.5, 3]; logits = [0.5, 3, -3]
    const std::vector<std::uint64_t> middle = {1};
    // Reuses the scratch of the first evaluation, so values left over from it must not leak in.
    // The earlier logits view shares that storage and is not read again after this call.
    const auto second = evaluate(network, middle, scratch);
    EXPECT_EQ(std::vector<float>(second.begin(), second.end()), (std::vector<float>{0.5f, 3.0f, -3.0f}));
}

TEST(Evaluate, TanhNetworkAppliesTanhAfterTheHiddenLayersOnly) {
    const DenseNetwork network = tiny_network(Activation::tanh, OnesOrder::columns_then_bias);
    DenseScratch scratch;
    const std::vector<std::uint64_t> ones = {1};
    const auto logits = evaluate(network, ones, scratch);
    // Input 1 alone selects the column (-2, 1); with the bias (0.25, -0.5) that gives -1.75 and
    // 0.5.
    const double h0[2] = {std::tanh(-1.75), std::tanh(0.5)};
    const double h1[2] = {std::tanh(2 * h0[0] + h0[1]), std::tanh(-h0[0] + 4 * h0[1] + 1)};
    const double expected[3] = {h1[0], h1[1], -h1[0] - h1[1] + 0.5};
    ASSERT_EQ(logits.size(), 3u);
    // The expected values are computed in double and the network runs in float, so only closeness
    // can be asked for.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(logits[i], expected[i], 1e-6) << i;
}

TEST(LoadDenseNetwork, ReadsTheThreeLayersOfAnEmbeddedFile) {
    const auto blob =
        find_weight_blob(ModelFamily::permutation, "/models/permutation-ai-models/permutation_sb3_8qL_v1.safetensors");
    ASSERT_TRUE(blob.ok());
    const auto tensors = parse_safetensors(blob.value());
    ASSERT_TRUE(tensors.ok());
    const auto network = load_dense_network(tensors.value(), Activation::tanh, OnesOrder::columns_then_bias);
    ASSERT_TRUE(network.ok()) << network.failure().message;
    const auto& layers = network.value().layers;
    EXPECT_EQ(layers[0].rows, 512u);
    EXPECT_EQ(layers[0].cols, 64u);
    EXPECT_EQ(layers[1].rows, 256u);
    EXPECT_EQ(layers[1].cols, 512u);
    EXPECT_EQ(layers[2].rows, 8u);
    EXPECT_EQ(layers[2].cols, 256u);
    // W(r, c) is entry r * cols + c of the row-major tensor.
    EXPECT_EQ(layers[1].weight(3, 7), tensors.value().at("2.weight").values()[3 * 512 + 7]);

    // Works on a copy with only the last bias removed, so the first two layers and the last weight
    // are still present and the error must name exactly that tensor.
    TensorMap without_last_bias = tensors.value();
    without_last_bias.erase("4.bias");
    const auto missing = load_dense_network(without_last_bias, Activation::relu, OnesOrder::bias_then_columns);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure().message, "Bias 4.bias not found");
}

}  // namespace
}  // namespace korvex::models
