#include "models/activation.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "support/cpu_dispatch.hpp"

namespace korvex::models {
namespace {

// The value is computed in double from the float input as
//   tanh(a) = expm1(2a) / (expm1(2a) + 2),   a = |x| clamped to 10,
// with expm1(2a) = 2^k * expm1(r) + (2^k - 1), 2a = k ln 2 + r, |r| <= ln2 / 2,
// and expm1(r) by its Taylor series to r^11 (relative error below 1e-13). The
// double result is far more accurate than half a float ulp, so rounding it to
// float is faithful. No division by a small number and no cancellation occurs
// for small a, where expm1 keeps full relative precision. tanh(10) rounds to
// 1.0f, so the clamp changes no result and keeps 2^k in range.
//
// The loop must stay free of branches to vectorise under strict IEEE
// semantics: the clamp is an integer minimum and the NaN case an integer mask,
// since GCC turns a select on either into control flow around the arithmetic.
constexpr std::uint32_t sign_bit = 0x80000000u;
constexpr std::uint32_t infinity_bits = 0x7f800000u;
constexpr std::uint32_t clamp_bits = 0x41200000u;  // 10.0f
constexpr double round_shift = 0x1.8p52;            // adding it rounds to an integer in the low bits
constexpr double inverse_ln2 = 0x1.71547652b82fep0;
constexpr double ln2_high = 0x1.62e42fefa3800p-1;  // k * ln2_high is exact for |k| < 2^11
constexpr double ln2_low = 0x1.ef35793c76730p-45;

inline float tanh_one(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const std::uint32_t magnitude = bits & ~sign_bit;
    const std::uint32_t clamped = std::min(magnitude, clamp_bits);
    const double twice = 2.0 * static_cast<double>(std::bit_cast<float>(clamped));
    const double shifted = twice * inverse_ln2 + round_shift;
    const double k = shifted - round_shift;
    const double r = (twice - k * ln2_high) - k * ln2_low;
    double p = 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    const double expm1_r = p * r;
    // 2^k from the integer k that sits in the low mantissa bits of `shifted`.
    const double scale =
        std::bit_cast<double>((std::bit_cast<std::uint64_t>(shifted) << 52) + (std::uint64_t{1023} << 52));
    const double expm1_twice = scale * expm1_r + (scale - 1.0);
    const double magnitude_tanh = expm1_twice / (expm1_twice + 2.0);
    const std::uint32_t result = std::bit_cast<std::uint32_t>(static_cast<float>(magnitude_tanh)) | (bits & sign_bit);
    // A NaN was clamped like a large value; its own bits are put back by mask,
    // as a select here would be turned into a branch around the arithmetic.
    const std::uint32_t nan_mask = 0u - static_cast<std::uint32_t>(magnitude > infinity_bits);
    return std::bit_cast<float>((result & ~nan_mask) | (bits & nan_mask));
}

}  // namespace

KORVEX_TARGET_CLONES("avx512f", "avx2", "default") void tanh_in_place(std::span<float> values) {
    float* data = values.data();
    const std::size_t count = values.size();
    for (std::size_t i = 0; i < count; ++i) data[i] = tanh_one(data[i]);
}

}  // namespace korvex::models
