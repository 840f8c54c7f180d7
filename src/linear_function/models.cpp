/*
 * Loads the built-in linear function networks and evaluates them as three dense layers with tanh
 * after the first two. Loading parses one weight set per table row and checks its widths, so
 * evaluation can rely on them. A single observation goes through evaluate; a batch starts from
 * cached first-layer row sums, which set_all_row_sums fills and set_row_sum refreshes one row at a
 * time. For 0/1 matrices the first layer is thus reduced to adding weight columns, and a changed
 * row costs only its own sum. Results are views into the caller's scratch buffers.
 */
#include "linear_function/models.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "models/activation.hpp"
#include "models/catalogue.hpp"
#include "models/safetensors.hpp"
#include "support/cpu_dispatch.hpp"
#include "support/fault.hpp"

namespace korvex::linear_function {
namespace {

// Slots after the 2(n-1) edges are value-initialised to the (0, 0) no-op.
constexpr std::array<BuiltinModelSpec, builtin_model_count> builtin_models{{
    {3, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}}}},  // 0
    {4, {{{0, 1}, {0, 3}, {1, 0}, {2, 3}, {3, 0}, {3, 2}}}},  // 1
    {4, {{{0, 3}, {1, 3}, {2, 3}, {3, 0}, {3, 1}, {3, 2}}}},  // 2
    {5, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3}}}},  // 3
    {5, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3}}}},  // 4
    {6, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3},  // 5
          {4, 5}, {5, 4}}}},
    {6, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3},  // 6
          {4, 5}, {5, 4}}}},
    {6, {{{0, 1}, {1, 0}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 4}, {4, 3},  // 7
          {4, 5}, {5, 4}}}},
    {7, {{{0, 1}, {1, 0}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 4}, {4, 3},  // 8
          {4, 5}, {5, 4}, {5, 6}, {6, 5}}}},
    {7, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3},  // 9
          {4, 5}, {4, 6}, {5, 4}, {6, 4}}}},
    {7, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 4}, {3, 6}, {4, 2}, {4, 5},  // 10
          {5, 4}, {5, 6}, {6, 3}, {6, 5}}}},
    {7, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3},  // 11
          {4, 5}, {5, 4}, {5, 6}, {6, 5}}}},
    {7, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}, {2, 5}, {3, 2}, {3, 4},  // 12
          {4, 3}, {5, 2}, {5, 6}, {6, 5}}}},
    {8, {{{0, 1}, {1, 0}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 4}, {4, 3},  // 13
          {4, 5}, {5, 4}, {5, 6}, {6, 5}, {6, 7}, {7, 6}}}},
    {8, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3},  // 14
          {4, 5}, {4, 6}, {5, 4}, {6, 4}, {6, 7}, {7, 6}}}},
    {8, {{{0, 1}, {1, 0}, {1, 3}, {2, 4}, {3, 1}, {3, 5}, {4, 2}, {4, 7},  // 15
          {5, 3}, {5, 6}, {6, 5}, {6, 7}, {7, 4}, {7, 6}}}},
    {8, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 5}, {4, 7},  // 16
          {5, 3}, {5, 6}, {6, 5}, {6, 7}, {7, 4}, {7, 6}}}},
    {8, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {3, 6},  // 17
          {4, 3}, {4, 5}, {5, 4}, {6, 3}, {6, 7}, {7, 6}}}},
    {8, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 4}, {3, 6}, {4, 2}, {4, 5},  // 18
          {4, 7}, {5, 4}, {5, 6}, {6, 3}, {6, 5}, {7, 4}}}},
    {9, {{{0, 1}, {1, 0}, {1, 3}, {2, 4}, {3, 1}, {3, 5}, {4, 2}, {4, 7},  // 19
          {5, 3}, {5, 6}, {6, 5}, {6, 7}, {7, 4}, {7, 6}, {7, 8}, {8, 7}}}},
    {9, {{{0, 1}, {1, 0}, {1, 3}, {2, 4}, {3, 1}, {3, 5}, {4, 2}, {4, 7},  // 20
          {5, 3}, {5, 6}, {5, 8}, {6, 5}, {6, 7}, {7, 4}, {7, 6}, {8, 5}}}},
    {9, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 5}, {4, 7},  // 21
          {5, 3}, {5, 6}, {6, 5}, {6, 7}, {7, 4}, {7, 6}, {7, 8}, {8, 7}}}},
    {9, {{{0, 1}, {1, 0}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 4}, {4, 3},  // 22
          {4, 5}, {5, 4}, {5, 6}, {5, 7}, {6, 5}, {7, 5}, {7, 8}, {8, 7}}}},
    {9, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3},  // 23
          {4, 5}, {4, 7}, {5, 4}, {5, 6}, {6, 5}, {7, 4}, {7, 8}, {8, 7}}}},
    {9, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 5}, {4, 7},  // 24
          {5, 3}, {5, 6}, {5, 8}, {6, 5}, {6, 7}, {7, 4}, {7, 6}, {8, 5}}}},
    {9, {{{0, 1}, {1, 0}, {1, 4}, {2, 3}, {2, 5}, {3, 2}, {4, 1}, {4, 6},  // 25
          {5, 2}, {5, 8}, {6, 4}, {6, 7}, {7, 6}, {7, 8}, {8, 5}, {8, 7}}}},
    {9, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 4}, {3, 5}, {4, 2}, {4, 6},  // 26
          {5, 3}, {5, 8}, {6, 4}, {6, 7}, {7, 6}, {7, 8}, {8, 5}, {8, 7}}}},
    {9, {{{0, 2}, {1, 3}, {2, 0}, {2, 4}, {3, 1}, {3, 6}, {4, 2}, {4, 5},  // 27
          {4, 7}, {5, 4}, {5, 6}, {6, 3}, {6, 5}, {7, 4}, {7, 8}, {8, 7}}}},
    {9, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 4}, {3, 6}, {4, 2}, {4, 5},  // 28
          {4, 7}, {5, 4}, {5, 6}, {6, 3}, {6, 5}, {7, 4}, {7, 8}, {8, 7}}}},
}};

// Does not return, which is why callers can read a result's value right after the failure test
// without an else branch.
[[noreturn]] void loading_fault(std::size_t id, const std::string& reason) {
    raise_fault("Error loading model " + std::to_string(id) + ": " + reason);
}

// The networks are evaluated without further checks of the table, so a weight
// set whose widths disagree with its row is refused here, once.
void check_shapes(std::size_t id, const BuiltinModelSpec& table_row, const LinearFunctionModel& model) {
    // Checks the chain of widths: the input must match the row's observation length, each layer
    // must accept what the one before it produces, and the output must have one value per action.
    // The message prints those four widths in that order.
    const auto& [first, second, last] = model.layers;
    const bool fits = first.cols == table_row.observation_length() && second.cols == first.rows &&
                      last.cols == second.rows && last.rows == table_row.action_count();
    if (!fits) {
        loading_fault(id, "layer widths " + std::to_string(first.cols) + " -> " + std::to_string(first.rows) +
                              " -> " + std::to_string(second.rows) + " -> " + std::to_string(last.rows) +
                              " do not fit a model of " + std::to_string(table_row.qubits) + " qubits");
    }
}

}  // namespace

// The view refers to a constant with static storage, so it stays valid for the whole process.
std::span<const BuiltinModelSpec, builtin_model_count> builtin_model_table() noexcept { return builtin_models; }

LinearFunctionModels load_linear_function_models() {
    // The loop below uses one id for both the weight sets and the table rows, so the two counts
    // have to agree before it starts.
    expect(models::linear_function_blob_count() == builtin_model_count,
           "the catalogue does not hold one weight set per built-in model");
    LinearFunctionModels loaded;
    loaded.networks.reserve(builtin_model_count);
    // Name prefixes of the three dense layers in evaluation order; the position in this array
    // becomes the index in model.layers.
    const char* prefixes[3] = {"0", "2", "4"};
    for (std::size_t id = 0; id < builtin_model_count; ++id) {
        Result<models::TensorMap> tensors = models::parse_safetensors(models::linear_function_blob(id));
        if (!tensors) loading_fault(id, tensors.failure().message);
        LinearFunctionModel model;
        for (std::size_t i = 0; i < 3; ++i) {
            Result<models::DenseLayer> layer = models::fetch_dense_layer(tensors.value(), prefixes[i]);
            if (!layer) loading_fault(id, layer.failure().message);
            model.layers[i] = std::move(layer).value();
        }
        // Must come before the model is stored, because the evaluation functions do not compare
        // layer widths with each other again.
        check_shapes(id, builtin_models[id], model);
        // Appending in id order keeps networks[id] paired with row id of the built-in table.
        loaded.networks.push_back(std::move(model));
    }
    return loaded;
}

namespace {

// out += column, element by element: the same bits however it vectorises, so
// the widest vectors the processor has are picked at run time.
KORVEX_TARGET_CLONES("avx512f", "avx2", "default") void add_to_values(float* values, const float* column,
                                                                     std::size_t count) {
    // Each element gets exactly one addition and none depends on another, so vector width cannot
    // change the rounding.
    for (std::size_t i = 0; i < count; ++i) values[i] += column[i];
}

// The length comes from out alone; column must point to at least that many floats.
void add_to(std::span<float> out, const float* column) { add_to_values(out.data(), column, out.size()); }

// The partial sum of matrix row `row`: the weight columns of its ones, in
// column order, from zero.
void row_sum(const models::DenseLayer& first, std::uint64_t n, std::span<const float> matrix, std::uint64_t row,
             std::span<float> sum) {
    // evaluate reuses one buffer for row after row, so the previous row's sum has to be cleared
    // first.
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::uint64_t k = 0; k < n; ++k) {
        // Entry k of the row is input row * n + k of the first layer. With n = 3 and row = 1, ones
        // at k = 0 and k = 2 add columns 3 and 5. An entry that is not exactly 1 adds nothing, so
        // the sum equals the product only for 0/1 matrices.
        if (matrix[row * n + k] == 1.0f) add_to(sum, first.column(row * n + k));
    }
}

// True when every entry is exactly 0 or 1.
bool is_zero_one(std::span<const float> observation) {
    // NaN fails both comparisons, so an observation containing one takes the full product in
    // evaluate.
    return std::all_of(observation.begin(), observation.end(), [](float value) { return value == 0.0f || value == 1.0f; });
}

}  // namespace

// Rebuilds the cached sum of one row from the current matrix and leaves the other rows untouched.
// After a change to the matrix, call it for each row that changed, or evaluate_batch will work
// from old sums. It does not check that the entries are 0 or 1; the caller has to ensure that.
void set_row_sum(const LinearFunctionModel& model, std::span<const float> matrix, std::uint64_t row,
                 FirstLayerRows& rows) {
    const models::DenseLayer& first = model.layers[0];
    const std::uint64_t n = rows.qubits;
    expect(matrix.size() == n * n && first.cols == n * n, "matrix width differs from the first layer's");
    // The sums must already have their full size, so set_all_row_sums has to run once on a fresh
    // object before single rows are refreshed.
    expect(row < n && rows.sums.size() == n * first.rows, "row sums do not fit the model");
    // Rows lie one after another, each first.rows floats long. With first.rows = 4, row 2 occupies
    // elements 8 to 11.
    row_sum(first, n, matrix, row, std::span<float>(rows.sums).subspan(row * first.rows, first.rows));
}

// Prepares the cache for an n by n matrix and fills every row. The qubit count and the size are
// set before the loop because set_row_sum checks both; with n above zero, a matrix of the wrong
// size is refused on the first row.
void set_all_row_sums(const LinearFunctionModel& model, std::uint64_t n, std::span<const float> matrix,
                      FirstLayerRows& rows) {
    rows.qubits = n;
    rows.sums.resize(n * model.layers[0].rows);
    for (std::uint64_t r = 0; r < n; ++r) set_row_sum(model, matrix, r, rows);
}

// Computes the raw outputs of the last layer for one observation; no tanh or normalisation follows
// that layer. The returned span points into scratch.logits, so it holds only until the scratch is
// used again or destroyed. Reusing one scratch across calls lets the buffers keep their capacity.
std::span<const float> evaluate(const LinearFunctionModel& model, std::span<const float> observation,
                                models::DenseScratch& scratch) {
    const auto& [first, second, last] = model.layers;
    scratch.hidden0.resize(first.rows);
    scratch.hidden1.resize(second.rows);
    scratch.logits.resize(last.rows);
    // A 0/1 observation (every one the engine builds) needs no products in the
    // first layer: the bias plus, row by row, the columns of the row's ones.
    // That sums in another order than the full product, which moves only the
    // last bits, and lets a rollout keep the rows a step leaves alone (see
    // `evaluate_batch`); anything else takes the full product.
    const auto n = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(observation.size()))));
    // The rounded root is only a candidate, and n * n confirms it: 9 inputs give n = 3, while 10
    // also round to 3 but fail since 9 is not 10. The size test comes first, so column indexes
    // stay below first.cols.
    if (observation.size() == first.cols && n * n == first.cols && is_zero_one(observation)) {
        // hidden1 holds each row's sum until the second layer needs it.
        scratch.hidden1.resize(first.rows);
        std::copy(first.bias.begin(), first.bias.end(), scratch.hidden0.begin());
        for (std::uint64_t r = 0; r < n; ++r) {
            row_sum(first, n, observation, r, scratch.hidden1);
            // Each row is summed from zero and then added to the bias, in the same grouping as
            // evaluate_batch. Adding the columns straight into hidden0 would round differently,
            // and the two paths could disagree in the last bits.
            add_to(scratch.hidden0, scratch.hidden1.data());
        }
        // Back to the second layer's output width, which may differ from the first layer's, before
        // that layer writes here.
        scratch.hidden1.resize(second.rows);
    } else {
        models::dense_forward_fused(first, observation, scratch.hidden0);
    }
    models::tanh_in_place(scratch.hidden0);
    models::dense_forward_fused(second, scratch.hidden0, scratch.hidden1);
    models::tanh_in_place(scratch.hidden1);
    models::dense_forward_fused(last, scratch.hidden1, scratch.logits);
    return scratch.logits;
}

// Evaluates several samples at once from their cached row sums, without seeing the matrices.
// Sample s owns the block of last.rows values starting at s * last.rows in the returned span, in
// the order of lanes. Each pointer must be non-null and its sums up to date. The span is a view
// into scratch.logits and is overwritten by the next batch.
std::span<const float> evaluate_batch(const LinearFunctionModel& model, std::span<const FirstLayerRows* const> lanes,
                                      BatchScratch& scratch) {
    const auto& [first, second, last] = model.layers;
    const std::size_t samples = lanes.size();
    scratch.hidden0.resize(samples * first.rows);
    scratch.hidden1.resize(samples * second.rows);
    scratch.logits.resize(samples * last.rows);
    // Taken after the resize, since growing the vector can move its storage and leave an earlier
    // span dangling.
    const std::span<float> hidden0 = scratch.hidden0;
    for (std::size_t s = 0; s < samples; ++s) {
        const FirstLayerRows& rows = *lanes[s];
        // Refuses a cache that was never filled or that was built for another network size, before
        // its sums are read through a raw pointer.
        expect(rows.qubits * rows.qubits == first.cols && rows.sums.size() == rows.qubits * first.rows,
               "row sums do not fit the model");
        const std::span<float> hidden = hidden0.subspan(s * first.rows, first.rows);
        std::copy(first.bias.begin(), first.bias.end(), hidden.begin());
        // Adds the bias and all n row sums afresh for each call, so the cached rows are only read
        // and no rounding error builds up from one step to the next.
        for (std::uint64_t r = 0; r < rows.qubits; ++r) add_to(hidden, rows.sums.data() + r * first.rows);
    }
    models::tanh_in_place(scratch.hidden0);
    // From here the samples stay packed one after another, and the layer needs the sample count to
    // split the buffers.
    models::dense_forward_fused_batch(second, scratch.hidden0, scratch.hidden1, samples);
    models::tanh_in_place(scratch.hidden1);
    models::dense_forward_fused_batch(last, scratch.hidden1, scratch.logits, samples);
    return scratch.logits;
}

}  // namespace korvex::linear_function
