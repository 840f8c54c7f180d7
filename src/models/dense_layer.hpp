#pragma once
/// A single-precision dense layer and its product y = W x + b.

#include <cstddef>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "models/safetensors.hpp"

namespace korvex::models {

/// Allocator of storage that starts on a 64-byte cache line, so that the
/// dense kernel's vector loads of a weight column never straddle two lines
/// (an unaligned 512x256 layer runs almost twice as slow with AVX-512).
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};

    CacheLineAllocator() noexcept = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T), alignment)); }
    void deallocate(T* pointer, std::size_t) noexcept { ::operator delete(pointer, alignment); }
    friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) noexcept { return true; }
};

/// Weight matrix W (rows = outputs, cols = inputs) and bias b.
/// W is stored column by column: the product adds one input's column at a
/// time, and a contiguous column lets that loop vectorise across output rows
/// without reordering any row's sum.
struct DenseLayer {
    std::size_t rows = 0;
    std::size_t cols = 0;
    /// Column-major weights: W(r, c) at columns[c * rows + r]; cache-line aligned.
    std::vector<float, CacheLineAllocator<float>> columns;
    /// One bias per output row.
    std::vector<float> bias;

    float weight(std::size_t row, std::size_t col) const { return columns[col * rows + row]; }
    const float* column(std::size_t col) const { return columns.data() + col * rows; }

    /// A layer from a row-major weight matrix, as the weight files store it.
    static DenseLayer from_row_major(std::size_t rows, std::size_t cols, std::span<const float> row_major,
                                     std::vector<float> bias);
};

/// Fetches the layer `prefix`.weight / `prefix`.bias; errors "Weights {} not
/// found", "Bias {} not found", or a rank error naming the tensor.
Result<DenseLayer> fetch_dense_layer(const TensorMap& tensors, std::string_view prefix);

/// y = W x + b: for every row the products are added in ascending input order,
/// each rounded before it is added (no fused multiply-add), and the bias last.
/// x must have `cols` entries and y `rows` entries, else an internal fault.
void dense_forward(const DenseLayer& layer, std::span<const float> x, std::span<float> y);

/// y = W x + b in the same order, with each product fused into its sum where the
/// processor has multiply-add: faster, and equal to `dense_forward` up to the
/// last bits. Same width checks.
void dense_forward_fused(const DenseLayer& layer, std::span<const float> x, std::span<float> y);

/// The inputs that `dense_forward_fused_batch` multiplies in one pass.
inline constexpr std::size_t max_batch_samples = 4;

/// `dense_forward_fused` for `samples` inputs, stored one after another in x
/// (samples x cols) and y (samples x rows): every sample gets the bits it would
/// get alone, for a fraction of the weight traffic. Width checks as above.
void dense_forward_fused_batch(const DenseLayer& layer, std::span<const float> x, std::span<float> y,
                               std::size_t samples);

}  // namespace korvex::models
