#pragma once
/// Reader of the safetensors format: an 8-byte little-endian header length, a
/// JSON header naming every tensor's dtype, shape and data range, then the
/// data. Every malformed file gives a failure value; the reader never reads
/// outside the blob.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/result.hpp"

namespace korvex::models {

/// One F32 tensor of a parsed file: its shape and a view of its data bytes.
struct TensorView {
    std::vector<std::uint64_t> shape;
    /// Little-endian F32 values in row-major order; exactly 4 * product(shape) bytes.
    std::span<const std::byte> data;

    /// Number of values (the product of the shape).
    std::size_t size() const noexcept { return data.size() / sizeof(float); }
    /// The values copied into ordinary memory.
    std::vector<float> values() const;
};

/// Tensor name to tensor, for one parsed file. Views point into the blob.
using TensorMap = std::unordered_map<std::string, TensorView>;

/// Parses a whole safetensors file. Only F32 tensors are accepted; a
/// "__metadata__" entry, if present, must map text to text and is ignored.
Result<TensorMap> parse_safetensors(std::span<const std::byte> blob);

}  // namespace korvex::models
