/*
 * Checks the embedded weight catalogue from the outside: entry counts, path lookup, and whether
 * the stored bytes parse into dense layers that fit together. The data takes the same route in
 * most tests, from a blob through parse_safetensors to fetch_dense_layer, so a failure at a later
 * stage can also come from an earlier one. Families addressed by path are walked through their
 * record tables, while linear functions are reached by position. Expected counts and shapes are
 * literals, so a changed catalogue needs matching edits here.
 */
#include "models/catalogue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "models/catalogue_data.hpp"
#include "models/dense_layer.hpp"
#include "models/safetensors.hpp"
#include "support/fault.hpp"

namespace korvex::models {
namespace {

// Pins the table sizes, so a file added or dropped when the tables are generated shows up here.
// Linear functions are counted through the accessor instead of their table.
TEST(Catalogue, HoldsEveryFamilyWithItsEntryCount) {
    EXPECT_EQ(permutation_catalogue.count, 4u);
    EXPECT_EQ(clifford_catalogue.count, 27u);
    EXPECT_EQ(pauli_network_catalogue.count, 7u);
    EXPECT_EQ(linear_function_blob_count(), 29u);
    EXPECT_EQ(routing_catalogue.count, 1u);
}

// Each rejected case changes one thing about a lookup that would succeed: a trailing slash, an
// extension already on the name, an empty directory, one letter's case, the family searched, or a
// shortened name.
TEST(Catalogue, LooksPathsUpAsWholeCaseSensitiveStrings) {
    struct Case {
        ModelFamily family;
        std::string models_path;
        std::string name;
        bool found;
    };
    const Case cases[] = {
        {ModelFamily::permutation, "/models/permutation-ai-models", "permutation_sb3_8qL_v1", true},
        {ModelFamily::permutation, "/models/permutation-ai-models/", "permutation_sb3_8qL_v1", false},
        {ModelFamily::permutation, "/models/permutation-ai-models", "permutation_sb3_8qL_v1.safetensors", false},
        {ModelFamily::permutation, "", "permutation_sb3_8qL_v1", false},
        {ModelFamily::permutation, "/models/permutation-ai-models", "permutation_sb3_8ql_v1", false},
        {ModelFamily::permutation, "/models/clifford-ai-models", "mc_ft_3qL_v2", false},
        {ModelFamily::clifford, "/models/clifford-ai-models", "mc_ft_3qL_v2", true},
        {ModelFamily::clifford, "/models/clifford-ai-models", "vec_ft_9qY_v1", true},
        {ModelFamily::pauli_network, "/models/pauli-ai-models", "pauli_network_6q_Y_1_ft", true},
        {ModelFamily::pauli_network, "/models/pauli-ai-models", "pauli_network_6q_Y_1", false},
    };
    for (const Case& c : cases) {
        const std::string path = weight_path(c.models_path, c.name);
        const auto blob = find_weight_blob(c.family, path);
        EXPECT_EQ(static_cast<bool>(blob), c.found) << path;
        if (!blob) {
            // The message carries the full joined path, which the failure must quote unchanged.
            EXPECT_EQ(blob.failure().message, "Model not found: " + path);
        }
    }
}

// Walks the record tables directly, so a new record is covered without an edit here as long as its
// family keeps the same layer names.
TEST(Catalogue, EveryPathAddressedFileHasItsCataloguedLayers) {
    struct Expected {
        ModelFamily family;
        const CatalogueFamilyData* data;
        // Clifford files start their dense layers at "3" because "0" holds the convolution, which
        // build_conv_policy reads separately.
        const char* prefixes[3];
    };
    const Expected families[] = {
        {ModelFamily::permutation, &permutation_catalogue, {"0", "2", "4"}},
        {ModelFamily::pauli_network, &pauli_network_catalogue, {"0", "2", "4"}},
        {ModelFamily::clifford, &clifford_catalogue, {"3", "5", "7"}},
    };
    for (const Expected& family : families) {
        for (std::size_t i = 0; i < family.data->count; ++i) {
            const auto blob = find_weight_blob(family.family, family.data->records[i].path);
            ASSERT_TRUE(blob);
            const auto tensors = parse_safetensors(blob.value());
            ASSERT_TRUE(tensors) << family.data->records[i].path << ": " << tensors.failure().message;
            // Zero means no layer has been seen yet, so the first layer's input width goes
            // unchecked. After that, each layer must take as many inputs as the one before it has
            // rows.
            std::size_t previous_rows = 0;
            for (const char* prefix : family.prefixes) {
                const auto layer = fetch_dense_layer(tensors.value(), prefix);
                ASSERT_TRUE(layer) << family.data->records[i].path << " " << prefix;
                EXPECT_EQ(layer.value().bias.size(), layer.value().rows);
                if (previous_rows != 0) {
                    EXPECT_EQ(layer.value().cols, previous_rows);
                }
                previous_rows = layer.value().rows;
            }
        }
    }
}

TEST(Catalogue, LinearFunctionSetsHaveTheirShapes) {
    // Entry i is the qubit count of the blob at position i, so this list has to follow catalogue
    // order.
    const std::size_t qubits[29] = {3, 4, 4, 5, 5, 6, 6, 6, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    std::size_t total = 0;
    for (std::size_t i = 0; i < 29; ++i) {
        const auto tensors = parse_safetensors(linear_function_blob(i));
        ASSERT_TRUE(tensors);
        const auto first = fetch_dense_layer(tensors.value(), "0");
        const auto last = fetch_dense_layer(tensors.value(), "4");
        ASSERT_TRUE(first && last);
        // The input is a flattened n x n matrix and the output has 2(n - 1) + 1 entries: for n =
        // 3, 9 inputs and 5 outputs.
        EXPECT_EQ(first.value().cols, qubits[i] * qubits[i]);
        EXPECT_EQ(last.value().rows, 2 * (qubits[i] - 1) + 1);
        // Sums over all tensors in the file, including the middle layer that isn't fetched above,
        // so a size change there still alters the total.
        for (const auto& [name, tensor] : tensors.value()) total += tensor.size();
    }
    EXPECT_EQ(total, 4763531u);
}

TEST(Catalogue, LinearFunctionPositionPastTheEndIsAFault) {
    // With 29 entries the last valid position is 28, so 29 is the first one past the end.
    EXPECT_THROW(linear_function_blob(29), InternalFault);
}

TEST(DenseLayerFetch, NamesTheMissingTensorAndChecksRanks) {
    const auto tensors = parse_safetensors(find_weight_blob(ModelFamily::permutation,
                                                            "/models/permutation-ai-models/permutation_sb3_8qL_v1.safetensors")
                                               .value());
    ASSERT_TRUE(tensors);
    // Both tensors of "1" are absent, and the message names the weight because it is looked up
    // before the bias.
    EXPECT_EQ(fetch_dense_layer(tensors.value(), "1").failure().message, "Weights 1.weight not found");
    // Each edit works on its own copy, so the parsed map stays whole for the next case.
    TensorMap without_bias = tensors.value();
    without_bias.erase("2.bias");
    EXPECT_EQ(fetch_dense_layer(without_bias, "2").failure().message, "Bias 2.bias not found");
    TensorMap wrong_rank = tensors.value();
    // The element count still equals 256 * 512, so only the rank differs and the rank check has to
    // be what rejects it.
    wrong_rank["2.weight"].shape = {256 * 512};
    EXPECT_FALSE(fetch_dense_layer(wrong_rank, "2"));
}

}  // namespace
}  // namespace korvex::models
