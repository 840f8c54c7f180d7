#include "models/dense_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/fault.hpp"

namespace korvex::models {
namespace {

// The documented sum, one row at a time: x[0] W[r, 0], then each further
// product in ascending column order, each rounded before it is added, and the
// bias last.
std::vector<float> reference_forward(std::size_t rows, std::size_t cols, const std::vector<float>& row_major,
                                     const std::vector<float>& bias, const std::vector<float>& x) {
    std::vector<float> y(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < cols; ++c) {
            const float product = x[c] * row_major[r * cols + c];
            sum = c == 0 ? product : sum + product;
        }
        y[r] = sum + bias[r];
    }
    return y;
}

// The fused product may round each step once or twice (by what the processor
// and compiler give), so it is held to the error bound of any such sum of
// cols + 1 terms: (cols + 1) units of 2^-24 relative to the sum of their
// magnitudes, around the exact value.
void expect_within_sum_bound(std::size_t rows, std::size_t cols, const std::vector<float>& row_major,
                             const std::vector<float>& bias, const std::vector<float>& x, const std::vector<float>& y) {
    for (std::size_t r = 0; r < rows; ++r) {
        double exact = bias[r];
        double magnitude = std::fabs(bias[r]);
        for (std::size_t c = 0; c < cols; ++c) {
            const double term = static_cast<double>(x[c]) * row_major[r * cols + c];
            exact += term;
            magnitude += std::fabs(term);
        }
        const double bound = 2.0 * static_cast<double>(cols + 1) * 0x1p-24 * magnitude;
        EXPECT_LE(std::fabs(y[r] - exact), bound) << "row " << r;
    }
}

// Widths around the kernels' row blocks (32, 64 or 128 rows by the machine's
// vector width) and the vector widths themselves, with
// weights of very different magnitudes so that any other summation order
// changes the last bits. The fused product gets the same cases.
TEST(DenseForward, MatchesTheDocumentedSumBitForBit) {
    std::mt19937 engine(17);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-12, 12);
    auto draw = [&] { return std::ldexp(mantissa(engine), exponent(engine)); };
    for (const std::size_t rows : {1u, 7u, 8u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 256u, 512u}) {
        for (const std::size_t cols : {0u, 1u, 2u, 9u, 81u, 512u}) {
            SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
            std::vector<float> row_major(rows * cols);
            std::vector<float> bias(rows);
            std::vector<float> x(cols);
            for (float& value : row_major) value = draw();
            for (float& value : bias) value = draw();
            for (float& value : x) value = draw();
            const DenseLayer layer = DenseLayer::from_row_major(rows, cols, row_major, bias);
            std::vector<float> y(rows, -1.0f);
            dense_forward(layer, x, y);
            const std::vector<float> expected = reference_forward(rows, cols, row_major, bias, x);
            EXPECT_EQ(std::memcmp(y.data(), expected.data(), rows * sizeof(float)), 0);
            std::vector<float> fused(rows, -1.0f);
            dense_forward_fused(layer, x, fused);
            expect_within_sum_bound(rows, cols, row_major, bias, x, fused);
            // A batch gives every sample the bits it gets alone, across the
            // batch kernel's chunks (the first sample is x itself).
            const std::size_t samples = 2 * max_batch_samples - 1;
            std::vector<float> xs(samples * cols);
            for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = i < cols ? x[i] : draw();
            std::vector<float> ys(samples * rows, -1.0f);
            dense_forward_fused_batch(layer, xs, ys, samples);
            for (std::size_t s = 0; s < samples; ++s) {
                std::vector<float> alone(rows, -1.0f);
                dense_forward_fused(layer, std::span<const float>(xs).subspan(s * cols, cols), alone);
                EXPECT_EQ(std::memcmp(ys.data() + s * rows, alone.data(), rows * sizeof(float)), 0) << "sample " << s;
            }
        }
    }
}

TEST(DenseForward, WidthMismatchesAreFaults) {
    const DenseLayer layer = DenseLayer::from_row_major(2, 3, std::vector<float>(6, 1.0f), {0.0f, 0.0f});
    std::vector<float> y(2);
    EXPECT_THROW(dense_forward(layer, std::vector<float>(2), y), InternalFault);
    std::vector<float> short_y(1);
    EXPECT_THROW(dense_forward(layer, std::vector<float>(3), short_y), InternalFault);
    EXPECT_THROW(dense_forward_fused(layer, std::vector<float>(2), y), InternalFault);
    EXPECT_THROW(dense_forward_fused(layer, std::vector<float>(3), short_y), InternalFault);
    std::vector<float> two_y(4);
    EXPECT_THROW(dense_forward_fused_batch(layer, std::vector<float>(3), two_y, 2), InternalFault);
    EXPECT_THROW(dense_forward_fused_batch(layer, std::vector<float>(6), y, 2), InternalFault);
}

}  // namespace
}  // namespace korvex::models
