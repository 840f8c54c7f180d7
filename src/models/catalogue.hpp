#pragma once
/// Lookup of embedded weight files: by exact catalogue path for the three
/// configurable families, by position for the linear-function models.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace korvex::models {

/// The path-addressed families of the catalogue.
enum class ModelFamily { permutation, clifford, pauli_network };

/// The bytes of one embedded safetensors file.
using WeightBlob = std::span<const std::byte>;

/// The catalogue path of a model: `models_path` + "/" + name + ".safetensors", untrimmed.
std::string weight_path(std::string_view models_path, std::string_view model_name);

/// The blob whose path equals `path` byte for byte within `family`, or
/// "Model not found: {path}". Paths of other families never match.
Result<WeightBlob> find_weight_blob(ModelFamily family, std::string_view path);

/// Number of built-in linear-function weight sets (29).
std::size_t linear_function_blob_count();
/// Weight set `index` of the built-in linear-function models; faults past the end.
WeightBlob linear_function_blob(std::size_t index);

/// The routing policy's parameter file.
WeightBlob routing_policy_blob();

}  // namespace korvex::models
