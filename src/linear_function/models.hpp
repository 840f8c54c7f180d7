#pragma once
/// The 29 built-in linear-function models: the fixed table of qubit counts and
/// tree coupling maps, and their networks n^2 -> 512 -> tanh -> 256 -> tanh -> A.

#include <array>
#include <cstdint>
#include <vector>

#include "models/dense_layer.hpp"
#include "support/types.hpp"

namespace korvex::linear_function {

/// Action slots per model: the directed edges first, then (0, 0) no-ops.
inline constexpr std::size_t action_slots = 17;

/// One row of the built-in model table.
struct BuiltinModelSpec {
    std::uint64_t qubits;
    std::array<QubitPair, action_slots> actions;
};

/// One loaded network: layers "0", "2", "4".
struct LinearFunctionModel {
    std::array<models::DenseLayer, 3> layers;
};

/// The loaded networks, position i for model identifier i.
struct LinearFunctionModels {
    std::vector<LinearFunctionModel> networks;
};

/// Parses all built-in weight sets; a weight set that does not load is an
/// internal fault whose message begins "Error loading model".
LinearFunctionModels load_linear_function_models();

}  // namespace korvex::linear_function
