#include "models/dense_layer.hpp"

#include <cstring>
#include <string>

#include "support/fault.hpp"

namespace korvex::models {
namespace {

Failure rank_error(const std::string& name, std::size_t rank, std::size_t expected) {
    return Failure{"Tensor " + name + " has rank " + std::to_string(rank) + ", expected " + std::to_string(expected)};
}

/// Eight floats; plain GCC vector arithmetic, lowered to whatever each clone has.
using Vector8 = float __attribute__((vector_size(32)));
/// Rows whose partial sums stay in registers across all columns: eight vectors.
constexpr std::size_t block_vectors = 8;
constexpr std::size_t block_rows = 8 * block_vectors;

// Each row adds x[0] W[r, 0], then x[c] W[r, c] for c = 1, 2, ... and the bias
// last. Row blocks keep their partial sums in registers while the columns
// stream past, so the hot loop only loads weights: about twice as fast as
// sweeping whole columns through y in memory, and the same bits, since every
// row's sum keeps its order. The rows after the last whole block take the
// column sweep, which vectorises across rows on its own. Cloned for AVX2 so
// that any x86-64 runs the module and wider machines pick the wider kernel at
// load time. The file is compiled without floating-point contraction.
__attribute__((target_clones("avx2", "default"))) void accumulate_columns(const float* columns, std::size_t rows,
                                                                        std::size_t cols, const float* x,
                                                                        const float* bias, float* y) {
    std::size_t first_row = 0;
    if (cols > 0) {
        for (; first_row + block_rows <= rows; first_row += block_rows) {
            Vector8 sums[block_vectors];
            const float x0 = x[0];
            for (std::size_t v = 0; v < block_vectors; ++v) {
                std::memcpy(&sums[v], columns + first_row + 8 * v, sizeof(Vector8));
                sums[v] = x0 * sums[v];
            }
            for (std::size_t c = 1; c < cols; ++c) {
                const float xc = x[c];
                const float* column = columns + c * rows + first_row;
                for (std::size_t v = 0; v < block_vectors; ++v) {
                    Vector8 weights;
                    std::memcpy(&weights, column + 8 * v, sizeof weights);
                    sums[v] += xc * weights;
                }
            }
            for (std::size_t v = 0; v < block_vectors; ++v) {
                Vector8 row_bias;
                std::memcpy(&row_bias, bias + first_row + 8 * v, sizeof row_bias);
                sums[v] += row_bias;
                std::memcpy(y + first_row + 8 * v, &sums[v], sizeof(Vector8));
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
            for (std::size_t r = first_row; r < rows; ++r) y[r] += xc * column[r];
        }
    }
    for (std::size_t r = first_row; r < rows; ++r) y[r] += bias[r];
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

}  // namespace korvex::models
