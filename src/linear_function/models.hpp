#pragma once
/// The 29 built-in linear-function models: the fixed table of qubit counts and
/// tree coupling maps, and their networks n^2 -> 512 -> tanh -> 256 -> tanh -> A.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "models/dense_layer.hpp"
#include "models/dense_network.hpp"
#include "support/types.hpp"

namespace korvex::linear_function {

/// Action slots per model: the directed edges first, then (0, 0) no-ops.
inline constexpr std::size_t action_slots = 17;
/// Rows of the built-in model table; the row index is the host's `model_id`.
inline constexpr std::size_t builtin_model_count = 29;

/// One row of the built-in model table.
struct BuiltinModelSpec {
    std::uint64_t qubits;
    std::array<QubitPair, action_slots> actions;

    /// n^2: the network's input width.
    std::uint64_t observation_length() const noexcept { return qubits * qubits; }
    /// 2(n-1) edges plus the one no-op the network can choose, at index 2(n-1).
    std::uint64_t action_count() const noexcept { return 2 * (qubits - 1) + 1; }
};

/// The built-in model table, position i for model identifier i.
std::span<const BuiltinModelSpec, builtin_model_count> builtin_model_table() noexcept;

/// One loaded network: layers "0", "2", "4".
struct LinearFunctionModel {
    std::array<models::DenseLayer, 3> layers;
};

/// The loaded networks, position i for model identifier i.
struct LinearFunctionModels {
    std::vector<LinearFunctionModel> networks;
};

/// Parses all built-in weight sets; a weight set that does not load, or whose
/// shapes do not fit its table row, is an internal fault whose message begins
/// "Error loading model".
LinearFunctionModels load_linear_function_models();

/// The logits of `model` for the row-major 0/1 matrix `observation`: a view
/// into `scratch`, which the caller keeps across steps so that evaluation does
/// not allocate. A width mismatch is an internal fault.
std::span<const float> evaluate(const LinearFunctionModel& model, std::span<const float> observation,
                                models::DenseScratch& scratch);

/// The first layer's input from a 0/1 matrix, kept as one partial sum per
/// matrix row (the weight columns of the row's ones, in column order). A step
/// changes one row, so a rollout recomputes one sum per step, not all of them.
struct FirstLayerRows {
    std::uint64_t qubits = 0;
    /// n x (first layer's outputs), row r's sum at r * outputs.
    std::vector<float> sums;
};

/// Sizes `rows` for an n x n matrix and computes every row's sum.
void set_all_row_sums(const LinearFunctionModel& model, std::uint64_t n, std::span<const float> matrix,
                      FirstLayerRows& rows);

/// Recomputes the sum of matrix row `row`, after a step changed it.
void set_row_sum(const LinearFunctionModel& model, std::span<const float> matrix, std::uint64_t row,
                 FirstLayerRows& rows);

/// Buffers of `evaluate_batch`, kept by the caller across steps.
struct BatchScratch {
    std::vector<float> hidden0;
    std::vector<float> hidden1;
    std::vector<float> logits;
};

/// The logits of several 0/1 matrices given by their row sums, one row of A
/// logits per matrix: each the bits `evaluate` gives for that matrix alone,
/// with the hidden layers' weights read once for the batch. Row sums that do
/// not fit the model are an internal fault.
std::span<const float> evaluate_batch(const LinearFunctionModel& model, std::span<const FirstLayerRows* const> lanes,
                                      BatchScratch& scratch);

}  // namespace korvex::linear_function
