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

/// Buffers of `evaluate_batch`, kept by the caller across steps.
struct BatchScratch {
    std::vector<std::uint64_t> ones;
    std::vector<float> hidden0;
    std::vector<float> hidden1;
    std::vector<float> logits;
};

/// The logits of `samples` observations stored one after another (samples x
/// n^2), one row of A logits per sample: each row the bits `evaluate` gives for
/// that observation alone, with the hidden layers' weights read once for the
/// batch. A width mismatch is an internal fault.
std::span<const float> evaluate_batch(const LinearFunctionModel& model, std::span<const float> observations,
                                      std::size_t samples, BatchScratch& scratch);

}  // namespace korvex::linear_function
