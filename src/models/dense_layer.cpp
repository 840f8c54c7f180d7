#include "models/dense_layer.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "support/fault.hpp"

namespace korvex::models {
namespace {

Failure rank_error(const std::string& name, std::size_t rank, std::size_t expected) {
    return Failure{"Tensor " + name + " has rank " + std::to_string(rank) + ", expected " + std::to_string(expected)};
}

/// Vector registers of partial sums that a row block keeps across all columns.
constexpr std::size_t block_vectors = 8;

// Each row adds x[0] W[r, 0], then x[c] W[r, c] for c = 1, 2, ... and the bias
// last. Row blocks keep their partial sums in registers while the columns
// stream past, so the hot loop only loads weights: about twice as fast as
// sweeping whole columns through y in memory, and the same bits, since every
// row's sum keeps its order. The rows after the last whole block take the
// column sweep, which vectorises across rows on its own. `Lanes` floats make
// one vector; plain GCC vector arithmetic lowers it to what the caller's
// target has. The file is compiled without floating-point contraction.
template <std::size_t Lanes, bool Fused = false>
[[gnu::always_inline]] inline void accumulate_blocks(const float* columns, std::size_t rows, std::size_t cols,
                                                     const float* x, const float* bias, float* y) {
    // A typedef: GCC drops the vector attribute from a dependent alias declaration.
    typedef float Vector __attribute__((vector_size(Lanes * sizeof(float))));
    static_assert(sizeof(Vector) == Lanes * sizeof(float));
    constexpr std::size_t block_rows = Lanes * block_vectors;
    std::size_t first_row = 0;
    if (cols > 0) {
        for (; first_row + block_rows <= rows; first_row += block_rows) {
            Vector sums[block_vectors];
            const float x0 = x[0];
            for (std::size_t v = 0; v < block_vectors; ++v) {
                std::memcpy(&sums[v], columns + first_row + Lanes * v, sizeof(Vector));
                sums[v] = x0 * sums[v];
            }
            for (std::size_t c = 1; c < cols; ++c) {
                const float xc = x[c];
                const float* column = columns + c * rows + first_row;
                for (std::size_t v = 0; v < block_vectors; ++v) {
                    Vector weights;
                    std::memcpy(&weights, column + Lanes * v, sizeof weights);
                    sums[v] += xc * weights;
                }
            }
            for (std::size_t v = 0; v < block_vectors; ++v) {
                Vector row_bias;
                std::memcpy(&row_bias, bias + first_row + Lanes * v, sizeof row_bias);
                sums[v] += row_bias;
                std::memcpy(y + first_row + Lanes * v, &sums[v], sizeof(Vector));
            }
        }
    }
    if (cols == 0) {
        for (std::size_t r = first_row; r < rows; ++r) y[r] = 0.0f;
    } else {
        const float x0 = x[0];
        for (std::size_t r = first_row; r < rows; ++r) y[r] = x0 * columns[r];
        for (std::size_t c = 1; c < cols; ++c) {
            const float xc = x[c];
            const float* column = columns + c * rows;
            if constexpr (Fused) {
                // Spelt out: contraction alone left part of the vectorised sweep unfused.
                for (std::size_t r = first_row; r < rows; ++r) y[r] = std::fma(xc, column[r], y[r]);
            } else {
                for (std::size_t r = first_row; r < rows; ++r) y[r] += xc * column[r];
            }
        }
    }
    for (std::size_t r = first_row; r < rows; ++r) y[r] += bias[r];
}

using AccumulateKernel = void (*)(const float*, std::size_t, std::size_t, const float*, const float*, float*);

// The fused kernels are the same loops with each product and sum contracted into
// one multiply-add, which the rest of the file forbids: one rounding instead of
// two, so the results differ from `dense_forward`'s in the last bits, and about
// half the arithmetic of the hot loop. Clang has no per-function contraction
// switch, so there they stay the plain loops (only the sweep below fuses).
#if defined(__clang__)
#define KORVEX_CONTRACTED
#else
#define KORVEX_CONTRACTED optimize("fp-contract=fast")
#endif
__attribute__((target("avx512f"), KORVEX_CONTRACTED)) void fused_avx512(
    const float* columns, std::size_t rows, std::size_t cols, const float* x, const float* bias, float* y) {
    accumulate_blocks<16, true>(columns, rows, cols, x, bias, y);
}

__attribute__((target("avx2,fma"), KORVEX_CONTRACTED)) void fused_avx2(
    const float* columns, std::size_t rows, std::size_t cols, const float* x, const float* bias, float* y) {
    accumulate_blocks<8, true>(columns, rows, cols, x, bias, y);
}

__attribute__((target("avx512f"))) void accumulate_avx512(const float* columns, std::size_t rows, std::size_t cols,
                                                          const float* x, const float* bias, float* y) {
    accumulate_blocks<16>(columns, rows, cols, x, bias, y);
}

__attribute__((target("avx2"))) void accumulate_avx2(const float* columns, std::size_t rows, std::size_t cols,
                                                     const float* x, const float* bias, float* y) {
    accumulate_blocks<8>(columns, rows, cols, x, bias, y);
}

void accumulate_baseline(const float* columns, std::size_t rows, std::size_t cols, const float* x, const float* bias,
                         float* y) {
    accumulate_blocks<4>(columns, rows, cols, x, bias, y);
}

// The widest kernel the processor runs, picked once: any x86-64 runs the
// module, and the vector width (and with it the block height) follows the
// machine rather than the build.
AccumulateKernel pick_accumulate_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return accumulate_avx512;
    if (__builtin_cpu_supports("avx2")) return accumulate_avx2;
    return accumulate_baseline;
}

// Without FMA units the plain kernels are the fused ones' best stand-in.
AccumulateKernel pick_fused_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return fused_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return fused_avx2;
    return pick_accumulate_kernel();
}

void accumulate_columns(const float* columns, std::size_t rows, std::size_t cols, const float* x, const float* bias,
                        float* y) {
    static const AccumulateKernel kernel = pick_accumulate_kernel();
    kernel(columns, rows, cols, x, bias, y);
}

}  // namespace

DenseLayer DenseLayer::from_row_major(std::size_t rows, std::size_t cols, std::span<const float> row_major,
                                      std::vector<float> bias) {
    expect(row_major.size() == rows * cols, "weight matrix size does not match its shape");
    DenseLayer layer;
    layer.rows = rows;
    layer.cols = cols;
    layer.columns.resize(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) layer.columns[c * rows + r] = row_major[r * cols + c];
    }
    layer.bias = std::move(bias);
    return layer;
}

Result<DenseLayer> fetch_dense_layer(const TensorMap& tensors, std::string_view prefix) {
    const std::string weight_name = std::string(prefix) + ".weight";
    const std::string bias_name = std::string(prefix) + ".bias";
    const auto weight = tensors.find(weight_name);
    if (weight == tensors.end()) return Failure{"Weights " + weight_name + " not found"};
    const auto bias = tensors.find(bias_name);
    if (bias == tensors.end()) return Failure{"Bias " + bias_name + " not found"};
    if (weight->second.shape.size() != 2) return rank_error(weight_name, weight->second.shape.size(), 2);
    if (bias->second.shape.size() != 1) return rank_error(bias_name, bias->second.shape.size(), 1);
    const std::vector<float> row_major = weight->second.values();
    return DenseLayer::from_row_major(weight->second.shape[0], weight->second.shape[1], row_major,
                                      bias->second.values());
}

void dense_forward(const DenseLayer& layer, std::span<const float> x, std::span<float> y) {
    expect(x.size() == layer.cols, "dense layer input width mismatch");
    expect(layer.bias.size() == layer.rows, "dense layer bias length mismatch");
    expect(y.size() == layer.rows, "dense layer output width mismatch");
    accumulate_columns(layer.columns.data(), layer.rows, layer.cols, x.data(), layer.bias.data(), y.data());
}

void dense_forward_fused(const DenseLayer& layer, std::span<const float> x, std::span<float> y) {
    expect(x.size() == layer.cols, "dense layer input width mismatch");
    expect(layer.bias.size() == layer.rows, "dense layer bias length mismatch");
    expect(y.size() == layer.rows, "dense layer output width mismatch");
    static const AccumulateKernel kernel = pick_fused_kernel();
    kernel(layer.columns.data(), layer.rows, layer.cols, x.data(), layer.bias.data(), y.data());
}

}  // namespace korvex::models
