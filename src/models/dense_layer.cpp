#include "models/dense_layer.hpp"

#include <algorithm>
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

// The same sums for `Samples` inputs at once, x and y holding one sample after
// another. Every row of every sample keeps the order of `accumulate_blocks`
// (x[0] W[r, 0], then x[c] W[r, c] for c = 1, 2, ..., the bias last), so a
// sample gets the bits it would get alone. What changes is the traffic: each
// block of weights is loaded once and multiplied into every sample, where one
// sample at a time streams the whole matrix (a 512x256 layer is 512 KB, read
// from L2) per input. This is one block of `BlockVectors` vectors of rows
// from `first_row`, its partial sums in registers.
template <std::size_t Lanes, std::size_t Samples, std::size_t BlockVectors>
[[gnu::always_inline]] inline void accumulate_sample_block(const float* columns, std::size_t rows, std::size_t cols,
                                                           const float* x, const float* bias, float* y,
                                                           std::size_t first_row) {
    typedef float Vector __attribute__((vector_size(Lanes * sizeof(float))));
    Vector sums[Samples][BlockVectors];
    for (std::size_t v = 0; v < BlockVectors; ++v) {
        Vector weights;
        std::memcpy(&weights, columns + first_row + Lanes * v, sizeof weights);
        for (std::size_t s = 0; s < Samples; ++s) sums[s][v] = x[s * cols] * weights;
    }
    for (std::size_t c = 1; c < cols; ++c) {
        const float* column = columns + c * rows + first_row;
        Vector weights[BlockVectors];
        for (std::size_t v = 0; v < BlockVectors; ++v) std::memcpy(&weights[v], column + Lanes * v, sizeof(Vector));
        for (std::size_t s = 0; s < Samples; ++s) {
            const float xc = x[s * cols + c];
            for (std::size_t v = 0; v < BlockVectors; ++v) sums[s][v] += xc * weights[v];
        }
    }
    for (std::size_t v = 0; v < BlockVectors; ++v) {
        Vector row_bias;
        std::memcpy(&row_bias, bias + first_row + Lanes * v, sizeof row_bias);
        for (std::size_t s = 0; s < Samples; ++s) {
            sums[s][v] += row_bias;
            std::memcpy(y + s * rows + first_row + Lanes * v, &sums[s][v], sizeof(Vector));
        }
    }
}

// Blocks as tall as the registers allow (a quarter of them left for the
// weights: 32 vector registers with AVX-512, 16 below it), then blocks of one
// vector, so that a short layer (the 17 logits) also keeps its sums in
// registers, and the last rows one by one, each sample's sum in a register.
template <std::size_t Lanes, std::size_t Samples, bool Fused>
[[gnu::always_inline]] inline void accumulate_sample_blocks(const float* columns, std::size_t rows, std::size_t cols,
                                                            const float* x, const float* bias, float* y) {
    constexpr std::size_t registers = Lanes == 16 ? 24 : 12;
    constexpr std::size_t vectors = registers / Samples;
    constexpr std::size_t block_vectors_here = vectors >= 4 ? 4 : vectors >= 2 ? 2 : 1;
    std::size_t first_row = 0;
    if (cols == 0) {
        for (std::size_t s = 0; s < Samples; ++s) {
            for (std::size_t r = 0; r < rows; ++r) y[s * rows + r] = 0.0f + bias[r];
        }
        return;
    }
    for (; first_row + Lanes * block_vectors_here <= rows; first_row += Lanes * block_vectors_here) {
        accumulate_sample_block<Lanes, Samples, block_vectors_here>(columns, rows, cols, x, bias, y, first_row);
    }
    for (; first_row + Lanes <= rows; first_row += Lanes) {
        accumulate_sample_block<Lanes, Samples, 1>(columns, rows, cols, x, bias, y, first_row);
    }
    for (std::size_t r = first_row; r < rows; ++r) {
        float sums[Samples];
        for (std::size_t s = 0; s < Samples; ++s) sums[s] = x[s * cols] * columns[r];
        for (std::size_t c = 1; c < cols; ++c) {
            const float weight = columns[c * rows + r];
            for (std::size_t s = 0; s < Samples; ++s) {
                if constexpr (Fused) {
                    sums[s] = std::fma(x[s * cols + c], weight, sums[s]);
                } else {
                    sums[s] += x[s * cols + c] * weight;
                }
            }
        }
        for (std::size_t s = 0; s < Samples; ++s) y[s * rows + r] = sums[s] + bias[r];
    }
}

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

/// Products of up to `max_batch_samples` inputs in one pass over the weights.
using BatchKernel = void (*)(const float*, std::size_t, std::size_t, const float*, const float*, float*, std::size_t);

template <std::size_t Lanes, bool Fused>
[[gnu::always_inline]] inline void accumulate_batch(const float* columns, std::size_t rows, std::size_t cols,
                                                    const float* x, const float* bias, float* y, std::size_t samples) {
    switch (samples) {
        case 1: accumulate_sample_blocks<Lanes, 1, Fused>(columns, rows, cols, x, bias, y); break;
        case 2: accumulate_sample_blocks<Lanes, 2, Fused>(columns, rows, cols, x, bias, y); break;
        case 3: accumulate_sample_blocks<Lanes, 3, Fused>(columns, rows, cols, x, bias, y); break;
        case 4: accumulate_sample_blocks<Lanes, 4, Fused>(columns, rows, cols, x, bias, y); break;
        default: break;
    }
}

__attribute__((target("avx512f"), KORVEX_CONTRACTED)) void fused_batch_avx512(
    const float* columns, std::size_t rows, std::size_t cols, const float* x, const float* bias, float* y,
    std::size_t samples) {
    accumulate_batch<16, true>(columns, rows, cols, x, bias, y, samples);
}

__attribute__((target("avx2,fma"), KORVEX_CONTRACTED)) void fused_batch_avx2(
    const float* columns, std::size_t rows, std::size_t cols, const float* x, const float* bias, float* y,
    std::size_t samples) {
    accumulate_batch<8, true>(columns, rows, cols, x, bias, y, samples);
}

__attribute__((target("avx2"))) void plain_batch_avx2(const float* columns, std::size_t rows, std::size_t cols,
                                                      const float* x, const float* bias, float* y,
                                                      std::size_t samples) {
    accumulate_batch<8, false>(columns, rows, cols, x, bias, y, samples);
}

void plain_batch_baseline(const float* columns, std::size_t rows, std::size_t cols, const float* x,
                          const float* bias, float* y, std::size_t samples) {
    accumulate_batch<4, false>(columns, rows, cols, x, bias, y, samples);
}

BatchKernel pick_fused_batch_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return fused_batch_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return fused_batch_avx2;
    if (__builtin_cpu_supports("avx2")) return plain_batch_avx2;
    return plain_batch_baseline;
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

void dense_forward_fused_batch(const DenseLayer& layer, std::span<const float> x, std::span<float> y,
                               std::size_t samples) {
    expect(x.size() == samples * layer.cols, "dense layer input width mismatch");
    expect(layer.bias.size() == layer.rows, "dense layer bias length mismatch");
    expect(y.size() == samples * layer.rows, "dense layer output width mismatch");
    static const BatchKernel kernel = pick_fused_batch_kernel();
    for (std::size_t first = 0; first < samples; first += max_batch_samples) {
        const std::size_t count = std::min(max_batch_samples, samples - first);
        kernel(layer.columns.data(), layer.rows, layer.cols, x.data() + first * layer.cols, layer.bias.data(),
               y.data() + first * layer.rows, count);
    }
}

}  // namespace korvex::models
