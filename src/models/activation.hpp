#pragma once
/// The tanh activation of the dense policy networks.

#include <span>

namespace korvex::models {

/// Replaces every value by its hyperbolic tangent in single precision,
/// correctly rounded in all but (at most) rare halfway cases and never off by
/// more than one unit in the last place; NaN stays NaN, +-inf gives +-1.
///
/// The libm tanhf is a call per value and about a third of a rollout step; this
/// loop vectorises (AVX-512, AVX2 or SSE2, picked at load time).
void tanh_in_place(std::span<float> values);

}  // namespace korvex::models
