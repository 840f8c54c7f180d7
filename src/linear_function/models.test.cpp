/*
 * Checks the built-in model table and the networks loaded beside it, from static shape up to
 * numeric output. The table tests need no weights; the others take networks from one shared load
 * and look up the matching table row by the same index. Reference logits come from two places: a
 * plain double-precision forward pass over the weight file, which must agree within a tolerance,
 * and single-matrix evaluation, which batched evaluation must reproduce exactly. Logits are views
 * into a scratch buffer, so each scratch here has to outlive the comparison that reads them.
 */
#include "linear_function/models.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "models/catalogue.hpp"
#include "models/safetensors.hpp"
#include "support/fault.hpp"

namespace korvex::linear_function {
namespace {

// The function-local static loads on the first call and then serves every later caller in the
// process. The reference is const, so one test cannot alter the networks another one reads.
const LinearFunctionModels& loaded_models() {
    static const LinearFunctionModels models = load_linear_function_models();
    return models;
}

// Renders all 17 slots including the no-ops, so a failed comparison prints the complete row.
std::string pairs_text(const BuiltinModelSpec& table_row) {
    std::string text;
    for (const auto& [q1, q2] : table_row.actions) text.append("(").append(std::to_string(q1)).append(",").append(std::to_string(q2)).append(")");
    return text;
}

TEST(BuiltinModelTable, HasTheQubitCountsOfTheTwentyNineModels) {
    // The counts never decrease, so models of one size are contiguous: 6 qubits start at id 5, 8
    // at id 13 and 9 at id 19.
    const std::vector<std::uint64_t> expected = {3, 4, 4, 5, 5, 6, 6, 6, 7, 7, 7, 7, 7, 8, 8,
                                                 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    std::vector<std::uint64_t> qubits;
    for (const BuiltinModelSpec& table_row : builtin_model_table()) qubits.push_back(table_row.qubits);
    EXPECT_EQ(qubits, expected);
}

TEST(BuiltinModelTable, SpotRowsMatchTheirActionLists) {
    const auto& table = builtin_model_table();
    EXPECT_EQ(pairs_text(table[0]),
              "(0,2)(1,2)(2,0)(2,1)(0,0)(0,0)(0,0)(0,0)(0,0)(0,0)(0,0)(0,0)(0,0)(0,0)(0,0)(0,0)(0,0)");
    EXPECT_EQ(pairs_text(table[10]),
              "(0,1)(1,0)(1,2)(2,1)(2,4)(3,6)(4,2)(4,5)(5,4)(5,6)(6,3)(6,5)(0,0)(0,0)(0,0)(0,0)(0,0)");
    EXPECT_EQ(pairs_text(table[27]),
              "(0,2)(1,3)(2,0)(2,4)(3,1)(3,6)(4,2)(4,5)(4,7)(5,4)(5,6)(6,3)(6,5)(7,4)(7,8)(8,7)(0,0)");
    // For 3 qubits that is 2 * 2 + 1 = 5. For 9 qubits it is 2 * 8 + 1 = 17, which fills
    // action_slots exactly and leaves one no-op slot.
    EXPECT_EQ(table[0].action_count(), 5u);
    EXPECT_EQ(table[28].action_count(), 17u);
}

// Every row: the edges sorted, both directions of a tree on n qubits, and
// (0, 0) from slot 2(n-1) on, so the network's last output is the no-op.
TEST(BuiltinModelTable, EveryRowIsASortedSymmetricTreeFollowedByNoOps) {
    for (std::size_t id = 0; id < builtin_model_count; ++id) {
        SCOPED_TRACE("model " + std::to_string(id));
        const BuiltinModelSpec& table_row = builtin_model_table()[id];
        const std::uint64_t n = table_row.qubits;
        const std::size_t edges = 2 * (n - 1);
        ASSERT_EQ(table_row.action_count(), edges + 1);
        const std::vector<QubitPair> directed(table_row.actions.begin(), table_row.actions.begin() + edges);
        EXPECT_TRUE(std::is_sorted(directed.begin(), directed.end()));
        // A set drops duplicates, so an equal size means that no directed edge is listed twice.
        EXPECT_EQ(std::set<QubitPair>(directed.begin(), directed.end()).size(), edges);
        std::vector<std::uint64_t> component(n);
        std::iota(component.begin(), component.end(), 0);
        // Follows parent links until a qubit that is its own parent, the representative of its
        // component.
        auto root = [&](std::uint64_t q) {
            while (component[q] != q) q = component[q];
            return q;
        };
        for (const auto& [q1, q2] : directed) {
            // These two bounds checks abort the test on failure because root() below indexes
            // component with q1 and q2.
            ASSERT_LT(q1, n);
            ASSERT_LT(q2, n);
            EXPECT_NE(q1, q2);
            // The binary search relies on the sorted order checked above.
            EXPECT_TRUE(std::binary_search(directed.begin(), directed.end(), QubitPair{q2, q1}));
            // Merges the two components. When the reverse edge comes by, both roots are already
            // equal and the root is assigned to itself, which changes nothing.
            component[root(q1)] = root(q2);
        }
        // Distinct edges in both directions without loops make n - 1 undirected edges; n qubits
        // connected by n - 1 edges form a tree, so no separate cycle check is needed.
        for (std::uint64_t q = 0; q < n; ++q) EXPECT_EQ(root(q), root(0)) << "qubit " << q << " not connected";
        for (std::size_t slot = edges; slot < action_slots; ++slot) EXPECT_EQ(table_row.actions[slot], QubitPair(0, 0));
    }
}

TEST(LinearFunctionModels, LoadsTwentyNineNetworksOfTheTableShapes) {
    const LinearFunctionModels& models = loaded_models();
    ASSERT_EQ(models.networks.size(), builtin_model_count);
    for (std::size_t id = 0; id < builtin_model_count; ++id) {
        SCOPED_TRACE("model " + std::to_string(id));
        const BuiltinModelSpec& table_row = builtin_model_table()[id];
        const auto& [first, second, last] = models.networks[id].layers;
        EXPECT_EQ(first.rows, 512u);
        EXPECT_EQ(first.cols, table_row.observation_length());
        EXPECT_EQ(second.rows, 256u);
        EXPECT_EQ(second.cols, 512u);
        EXPECT_EQ(last.rows, table_row.action_count());
        EXPECT_EQ(last.cols, 256u);
        models::DenseScratch scratch;
        // All ones makes every weight column of the first layer contribute. Such a matrix is
        // singular, but evaluation does not test invertibility; synthesis does that before its
        // rollout.
        const std::vector<float> observation(table_row.observation_length(), 1.0f);
        const std::span<const float> logits = evaluate(models.networks[id], observation, scratch);
        EXPECT_EQ(logits.size(), table_row.action_count());
        for (const float logit : logits) EXPECT_TRUE(std::isfinite(logit));
    }
}

// The logits against a double-precision product over the raw row-major
// tensors of the weight file, so that layer order, prefixes and the
// column-major copy are all checked against the file itself. A 0/1
// observation takes the first layer's sum of columns, any other the product.
TEST(LinearFunctionModels, EvaluationMatchesTheWeightFile) {
    // These ids have 3, 8 and 9 qubits, so the input widths are 9, 64 and 81.
    for (const std::size_t id : {0u, 13u, 28u}) {
        for (const bool zero_one : {true, false}) {
            SCOPED_TRACE("model " + std::to_string(id) + (zero_one ? ", 0/1" : ", fractions"));
            const BuiltinModelSpec& table_row = builtin_model_table()[id];
            const Result<models::TensorMap> tensors = models::parse_safetensors(models::linear_function_blob(id));
            ASSERT_TRUE(tensors.ok());
            std::vector<double> x(table_row.observation_length());
            std::vector<float> observation(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) {
                // Both inputs receive the same value, and 0, 1 and multiples of 0.25 are exact in
                // float, so the input itself adds no rounding difference.
                x[i] = observation[i] = zero_one ? static_cast<float>((i * 7 + id) % 3 == 0)
                                                 : 0.25f * static_cast<float>((i * 5 + id) % 5);
            }
            // The prefixes must run in forward order, since each pass replaces x with its layer's
            // output and the next takes its column count from x.size().
            for (const char* prefix : {"0", "2", "4"}) {
                const std::vector<float> weight = tensors.value().at(std::string(prefix) + ".weight").values();
                const std::vector<float> bias = tensors.value().at(std::string(prefix) + ".bias").values();
                std::vector<double> y(bias.size());
                for (std::size_t r = 0; r < y.size(); ++r) {
                    double sum = bias[r];
                    for (std::size_t c = 0; c < x.size(); ++c) {
                        sum += static_cast<double>(weight[r * x.size() + c]) * x[c];
                    }
                    // The last layer has no tanh, so its sums are the logits themselves.
                    y[r] = std::string(prefix) == "4" ? sum : std::tanh(sum);
                }
                x = std::move(y);
            }
            models::DenseScratch scratch;
            const std::span<const float> logits = evaluate(loaded_models().networks[id], observation, scratch);
            ASSERT_EQ(logits.size(), x.size());
            for (std::size_t a = 0; a < x.size(); ++a) {
                // The tolerance is absolute near zero and relative for large logits: 1e-4 at 0,
                // 1e-3 at 9.
                EXPECT_NEAR(logits[a], x[a], 1e-4 * (1.0 + std::fabs(x[a])));
            }
        }
    }
}

// run evaluates its lanes together from row sums it updates one row per step;
// each lane must get the logits its matrix gets alone, bit for bit.
TEST(LinearFunctionModels, BatchedEvaluationGivesEachMatrixItsOwnLogits) {
    for (const std::size_t id : {0u, 13u, 28u}) {
        SCOPED_TRACE("model " + std::to_string(id));
        const BuiltinModelSpec& table_row = builtin_model_table()[id];
        const std::uint64_t n = table_row.qubits;
        const LinearFunctionModel& model = loaded_models().networks[id];
        std::vector<std::vector<float>> matrices(5, std::vector<float>(n * n));
        std::vector<FirstLayerRows> rows(matrices.size());
        for (std::size_t m = 0; m < matrices.size(); ++m) {
            for (std::size_t i = 0; i < n * n; ++i) matrices[m][i] = static_cast<float>((i * 7 + m * 5) % 3 == 0);
            set_all_row_sums(model, n, matrices[m], rows[m]);
            // row additions along the edges, each followed by its one row's sum
            for (std::size_t step = 0; step < 3 * m; ++step) {
                // The modulus keeps the index among the edges, so control and target always
                // differ; a no-op slot would subtract row 0 from itself and clear it. For model 0
                // with m = 1, the steps pick slots 1, 2 and 3.
                const auto [control, target] = table_row.actions[(step * 5 + m) % (2 * (n - 1))];
                for (std::uint64_t k = 0; k < n; ++k) {
                    // On 0/1 entries the absolute difference is XOR: |1 - 1| = 0 and |0 - 1| = 1.
                    matrices[m][target * n + k] = std::fabs(matrices[m][control * n + k] - matrices[m][target * n + k]);
                }
                set_row_sum(model, matrices[m], target, rows[m]);
            }
        }
        std::vector<const FirstLayerRows*> lanes;
        // The lanes point into rows, which must not be resized until the batch has been evaluated.
        for (const FirstLayerRows& lane : rows) lanes.push_back(&lane);
        BatchScratch batch;
        const std::span<const float> logits = evaluate_batch(model, lanes, batch);
        const std::size_t actions = table_row.action_count();
        ASSERT_EQ(logits.size(), lanes.size() * actions);
        for (std::size_t m = 0; m < matrices.size(); ++m) {
            models::DenseScratch scratch;
            const std::span<const float> alone = evaluate(model, matrices[m], scratch);
            // Matrix m's logits start at m * actions, so with 5 actions matrix 2 starts at 10. The
            // comparison is exact, with no tolerance.
            EXPECT_TRUE(std::equal(alone.begin(), alone.end(), logits.begin() + m * actions)) << "matrix " << m;
        }
    }
    FirstLayerRows three_qubits;
    set_all_row_sums(loaded_models().networks[0], 3, std::vector<float>(9, 0.0f), three_qubits);
    // Both models have 512 first-layer outputs, so the mismatch lies in the qubit count: 3 row
    // sums against the 6 that model 5 needs.
    const FirstLayerRows* wrong_model[] = {&three_qubits};
    BatchScratch batch;
    EXPECT_THROW(evaluate_batch(loaded_models().networks[5], wrong_model, batch), InternalFault);
}

TEST(LinearFunctionModels, TwoLoadsAreIndependentCopiesWithEqualLogits) {
    const LinearFunctionModels first = load_linear_function_models();
    const LinearFunctionModels& second = loaded_models();
    const BuiltinModelSpec& table_row = builtin_model_table()[19];
    std::vector<float> observation(table_row.observation_length(), 0.0f);
    // 4 and 9 share no factor, so the ones fall in columns 0, 4, 8, 3, 7, 2, 6, 1, 5, giving a
    // permutation matrix.
    for (std::uint64_t r = 0; r < table_row.qubits; ++r) observation[r * table_row.qubits + (r * 4) % table_row.qubits] = 1.0f;
    // Different addresses show that each load owns its weight storage.
    EXPECT_NE(first.networks[19].layers[0].columns.data(), second.networks[19].layers[0].columns.data());
    models::DenseScratch scratch_first;
    // A second scratch is needed because the first logits are a view; reusing one buffer could
    // overwrite them before the comparison.
    models::DenseScratch scratch_second;
    const std::span<const float> logits_first = evaluate(first.networks[19], observation, scratch_first);
    const std::span<const float> logits_second = evaluate(second.networks[19], observation, scratch_second);
    EXPECT_TRUE(std::equal(logits_first.begin(), logits_first.end(), logits_second.begin(), logits_second.end()));
}

TEST(LinearFunctionModels, ObservationOfTheWrongWidthIsAnInternalFault) {
    models::DenseScratch scratch;
    // Model 0 expects 3 * 3 = 9 entries, so 10 is one too many.
    const std::vector<float> observation(10, 0.0f);
    EXPECT_THROW(evaluate(loaded_models().networks[0], observation, scratch), InternalFault);
}

}  // namespace
}  // namespace korvex::linear_function
