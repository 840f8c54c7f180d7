#include "linear_function/models.hpp"

#include <string>

#include "linear_function/activation.hpp"
#include "models/catalogue.hpp"
#include "models/safetensors.hpp"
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
    {6, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3}, {4, 5}, {5, 4}}}},  // 5
    {6, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3}, {4, 5}, {5, 4}}}},  // 6
    {6, {{{0, 1}, {1, 0}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 4}, {4, 3}, {4, 5}, {5, 4}}}},  // 7
    {7, {{{0, 1}, {1, 0}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 4}, {4, 3}, {4, 5}, {5, 4}, {5, 6}, {6, 5}}}},  // 8
    {7, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3}, {4, 5}, {4, 6}, {5, 4}, {6, 4}}}},  // 9
    {7, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 4}, {3, 6}, {4, 2}, {4, 5}, {5, 4}, {5, 6}, {6, 3}, {6, 5}}}},  // 10
    {7, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3}, {4, 5}, {5, 4}, {5, 6}, {6, 5}}}},  // 11
    {7, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}, {2, 5}, {3, 2}, {3, 4}, {4, 3}, {5, 2}, {5, 6}, {6, 5}}}},  // 12
    {8, {{{0, 1}, {1, 0}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 4}, {4, 3}, {4, 5}, {5, 4}, {5, 6}, {6, 5}, {6, 7}, {7, 6}}}},  // 13
    {8, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3}, {4, 5}, {4, 6}, {5, 4}, {6, 4}, {6, 7}, {7, 6}}}},  // 14
    {8, {{{0, 1}, {1, 0}, {1, 3}, {2, 4}, {3, 1}, {3, 5}, {4, 2}, {4, 7}, {5, 3}, {5, 6}, {6, 5}, {6, 7}, {7, 4}, {7, 6}}}},  // 15
    {8, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 5}, {4, 7}, {5, 3}, {5, 6}, {6, 5}, {6, 7}, {7, 4}, {7, 6}}}},  // 16
    {8, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {3, 6}, {4, 3}, {4, 5}, {5, 4}, {6, 3}, {6, 7}, {7, 6}}}},  // 17
    {8, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 4}, {3, 6}, {4, 2}, {4, 5}, {4, 7}, {5, 4}, {5, 6}, {6, 3}, {6, 5}, {7, 4}}}},  // 18
    {9, {{{0, 1}, {1, 0}, {1, 3}, {2, 4}, {3, 1}, {3, 5}, {4, 2}, {4, 7}, {5, 3}, {5, 6}, {6, 5}, {6, 7}, {7, 4}, {7, 6}, {7, 8}, {8, 7}}}},  // 19
    {9, {{{0, 1}, {1, 0}, {1, 3}, {2, 4}, {3, 1}, {3, 5}, {4, 2}, {4, 7}, {5, 3}, {5, 6}, {5, 8}, {6, 5}, {6, 7}, {7, 4}, {7, 6}, {8, 5}}}},  // 20
    {9, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 5}, {4, 7}, {5, 3}, {5, 6}, {6, 5}, {6, 7}, {7, 4}, {7, 6}, {7, 8}, {8, 7}}}},  // 21
    {9, {{{0, 1}, {1, 0}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 4}, {4, 3}, {4, 5}, {5, 4}, {5, 6}, {5, 7}, {6, 5}, {7, 5}, {7, 8}, {8, 7}}}},  // 22
    {9, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3}, {4, 5}, {4, 7}, {5, 4}, {5, 6}, {6, 5}, {7, 4}, {7, 8}, {8, 7}}}},  // 23
    {9, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 3}, {3, 2}, {3, 5}, {4, 7}, {5, 3}, {5, 6}, {5, 8}, {6, 5}, {6, 7}, {7, 4}, {7, 6}, {8, 5}}}},  // 24
    {9, {{{0, 1}, {1, 0}, {1, 4}, {2, 3}, {2, 5}, {3, 2}, {4, 1}, {4, 6}, {5, 2}, {5, 8}, {6, 4}, {6, 7}, {7, 6}, {7, 8}, {8, 5}, {8, 7}}}},  // 25
    {9, {{{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 4}, {3, 5}, {4, 2}, {4, 6}, {5, 3}, {5, 8}, {6, 4}, {6, 7}, {7, 6}, {7, 8}, {8, 5}, {8, 7}}}},  // 26
    {9, {{{0, 2}, {1, 3}, {2, 0}, {2, 4}, {3, 1}, {3, 6}, {4, 2}, {4, 5}, {4, 7}, {5, 4}, {5, 6}, {6, 3}, {6, 5}, {7, 4}, {7, 8}, {8, 7}}}},  // 27
    {9, {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 4}, {3, 6}, {4, 2}, {4, 5}, {4, 7}, {5, 4}, {5, 6}, {6, 3}, {6, 5}, {7, 4}, {7, 8}, {8, 7}}}},  // 28
}};

[[noreturn]] void loading_fault(std::size_t id, const std::string& reason) {
    raise_fault("Error loading model " + std::to_string(id) + ": " + reason);
}

// The networks are evaluated without further checks of the table, so a weight
// set whose widths disagree with its row is refused here, once.
void check_shapes(std::size_t id, const BuiltinModelSpec& spec, const LinearFunctionModel& model) {
    const auto& [first, second, last] = model.layers;
    const bool fits = first.cols == spec.observation_length() && second.cols == first.rows &&
                      last.cols == second.rows && last.rows == spec.action_count();
    if (!fits) {
        loading_fault(id, "layer widths " + std::to_string(first.cols) + " -> " + std::to_string(first.rows) +
                              " -> " + std::to_string(second.rows) + " -> " + std::to_string(last.rows) +
                              " do not fit a model of " + std::to_string(spec.qubits) + " qubits");
    }
}

}  // namespace

std::span<const BuiltinModelSpec, builtin_model_count> builtin_model_table() noexcept { return builtin_models; }

LinearFunctionModels load_linear_function_models() {
    expect(models::linear_function_blob_count() == builtin_model_count,
           "the catalogue does not hold one weight set per built-in model");
    LinearFunctionModels loaded;
    loaded.networks.reserve(builtin_model_count);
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
        check_shapes(id, builtin_models[id], model);
        loaded.networks.push_back(std::move(model));
    }
    return loaded;
}

std::span<const float> evaluate(const LinearFunctionModel& model, std::span<const float> observation,
                                models::DenseScratch& scratch) {
    const auto& [first, second, last] = model.layers;
    scratch.hidden0.resize(first.rows);
    scratch.hidden1.resize(second.rows);
    scratch.logits.resize(last.rows);
    models::dense_forward(first, observation, scratch.hidden0);
    tanh_in_place(scratch.hidden0);
    models::dense_forward(second, scratch.hidden0, scratch.hidden1);
    tanh_in_place(scratch.hidden1);
    models::dense_forward(last, scratch.hidden1, scratch.logits);
    return scratch.logits;
}

}  // namespace korvex::linear_function
