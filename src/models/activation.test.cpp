#include "models/activation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvex::models {
namespace {

float tanh_of(float x) {
    tanh_in_place(std::span<float>(&x, 1));
    return x;
}

// Against the double-precision tanh of the C library: the result must be one
// of the two floats that bracket the true value, over a sweep of every
// 997th bit pattern of both signs, from the smallest subnormal to 12.
TEST(TanhInPlace, IsFaithfullyRoundedAcrossTheFloatRange) {
    std::vector<float> inputs;
    for (std::uint32_t bits = 1; bits < 0x41400000u; bits += 997) {
        inputs.push_back(std::bit_cast<float>(bits));
        inputs.push_back(-std::bit_cast<float>(bits));
    }
    std::vector<float> outputs = inputs;
    tanh_in_place(outputs);
    std::size_t failures = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const double exact = std::tanh(static_cast<double>(inputs[i]));
        const float nearest = static_cast<float>(exact);
        const float other = static_cast<double>(nearest) < exact ? std::nextafter(nearest, 2.0f)
                                                                 : std::nextafter(nearest, -2.0f);
        if (outputs[i] != nearest && outputs[i] != other && ++failures <= 5) {
            ADD_FAILURE() << std::hexfloat << "tanh(" << inputs[i] << ") gave " << outputs[i] << ", exact " << exact;
        }
    }
    EXPECT_EQ(failures, 0u);
}

TEST(TanhInPlace, KeepsSignedZerosSaturatesAndPassesNaN) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(tanh_of(0.0f)), 0u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(tanh_of(-0.0f)), 0x80000000u);
    EXPECT_EQ(tanh_of(1e-40f), 1e-40f);
    EXPECT_EQ(tanh_of(inf), 1.0f);
    EXPECT_EQ(tanh_of(-inf), -1.0f);
    EXPECT_EQ(tanh_of(20.0f), 1.0f);
    EXPECT_EQ(tanh_of(-9.0f), -0x1.fffffep-1f);
    EXPECT_TRUE(std::isnan(tanh_of(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(tanh_of(-std::numeric_limits<float>::quiet_NaN())));
}

// The vector body and the scalar remainder of the loop compute the same bits.
TEST(TanhInPlace, LongSpansMatchValueByValue) {
    std::vector<float> values(1003);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<float>(i)) * 6.0f;
    std::vector<float> together = values;
    tanh_in_place(together);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(together[i], tanh_of(values[i])) << i;
}

}  // namespace
}  // namespace korvex::models
