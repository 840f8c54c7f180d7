/*
 * Tests that RoutingPolicy picks the right slot and that its vector kernels agree with a scalar
 * evaluation. The embedded weights serve for properties that hold whatever the values are, such as
 * repeatable choices and sign-only input. Small hand-built networks serve where the exact slot
 * must be known in advance. The last test feeds random networks and features through outputs() for
 * each kernel the processor supports and compares the results with reference_outputs, bit for bit
 * unless the value is NaN.
 */
#include "routing/policy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

#include "models/catalogue.hpp"
#include "support/random.hpp"

namespace korvex::routing {
namespace {

using Features = std::array<float, policy_feature_count>;

// A hand-built policy whose slot k scores 1 when the layer-0 feature of slot k
// is positive and 0 otherwise: hidden unit k reads feature 8k with weight 1.
RoutingPolicy first_positive_slot_policy() {
    std::vector<float> b1(policy_hidden_count, 0.0f);
    std::vector<float> w1(policy_feature_count * policy_hidden_count, 0.0f);
    std::vector<float> w2(policy_hidden_count * policy_slot_count, 0.0f);
    std::vector<float> b2(policy_slot_count, 0.0f);
    for (std::size_t k = 0; k < policy_slot_count; ++k) {
        // W1 is row-major by feature, so k = 2 sets feature 16, unit 2, at offset 16 * 256 + 2 =
        // 4098. The units from 16 up keep zero weights and add nothing.
        w1[(8 * k) * policy_hidden_count + k] = 1.0f;
        w2[k * policy_slot_count + k] = 1.0f;
    }
    return RoutingPolicy(b1, w1, w2, b2);
}

TEST(RoutingPolicy, EmbeddedFileHoldsAllParameters) {
    auto parsed = models::parse_safetensors(models::routing_policy_blob());
    ASSERT_TRUE(parsed.ok()) << parsed.failure().message;
    std::size_t total = 0;
    for (const auto& [name, tensor] : parsed.value()) total += tensor.size();
    // b1 256, W1 128 * 256 = 32768, W2 256 * 16 = 4096 and b2 16 add up to 37136.
    EXPECT_EQ(total, 37136u);
    // Equal addresses show that both calls return the one static object rather than a fresh parse.
    EXPECT_EQ(&RoutingPolicy::embedded(), &RoutingPolicy::embedded());
}

TEST(RoutingPolicy, ZeroFeaturesGiveOneFixedSlot) {
    const RoutingPolicy& policy = RoutingPolicy::embedded();
    Features zeros{};
    // With no feature contributing, the choice rests on b1, W2 and b2 alone, so the test asks for
    // a valid, stable slot and not for a particular one.
    const std::size_t slot = policy.choose_slot(zeros);
    EXPECT_LT(slot, policy_slot_count);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(policy.choose_slot(zeros), slot);
    // NaN features read as 0.
    Features nans;
    nans.fill(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(policy.choose_slot(nans), slot);
}

TEST(RoutingPolicy, OnlyTheSignOfEachFeatureCounts) {
    const RoutingPolicy& policy = RoutingPolicy::embedded();
    RandomGenerator random(7);
    for (int trial = 0; trial < 200; ++trial) {
        Features features{};
        // The draw becomes an int before 4 is subtracted, since an unsigned value below 4 would
        // wrap instead of going negative. The features then run from -4 to 4, zero included.
        for (float& f : features) f = static_cast<float>(static_cast<int>(random.below(9)) - 4);
        Features scaled = features;
        // The added 0.001 keeps the factor above zero, so scaling changes magnitudes but never a
        // sign, and a nonzero feature cannot become zero.
        const float factor = 0.001f + 50.0f * random.uniform_float();
        for (float& f : scaled) f *= factor;
        EXPECT_EQ(policy.choose_slot(features), policy.choose_slot(scaled)) << "trial " << trial;
    }
}

TEST(RoutingPolicy, HandBuiltNetworkPicksFirstMaximumAndReadsSigns) {
    const RoutingPolicy policy = first_positive_slot_policy();
    Features features{};
    EXPECT_EQ(policy.choose_slot(features), 0u);  // sixteen equal outputs
    // Features 40 and 72 feed slots 5 and 9. Both slots score exactly 1 although the inputs are
    // 0.25 and 300, because only the sign is read.
    features[8 * 5] = 0.25f;
    features[8 * 9] = 300.0f;
    EXPECT_EQ(policy.choose_slot(features), 5u);  // equal maxima: the lower slot
    // Units 5 and 9 now sum to -1 and are rectified to 0, which leaves all outputs equal again.
    // The zeros turn into -0, which still counts as no sign.
    for (float& f : features) f = -f;
    EXPECT_EQ(policy.choose_slot(features), 0u);  // flipping every sign changes the slot
    features = {};
    // Feature 25 is not a multiple of 8, so its W1 row is all zero and slot 3 stays at 0.
    features[8 * 3 + 1] = 1.0f;  // a deeper layer: ignored by this network
    features[8 * 12] = 1.0f;
    EXPECT_EQ(policy.choose_slot(features), 12u);
}

TEST(RoutingPolicy, NanOutputNeverWins) {
    std::vector<float> b2(policy_slot_count, 0.0f);
    // With zero weights the outputs are b2 itself, which places the NaN values directly in chosen
    // slots.
    b2[0] = std::numeric_limits<float>::quiet_NaN();
    b2[3] = 1.0f;
    b2[4] = std::numeric_limits<float>::quiet_NaN();
    RoutingPolicy policy(std::vector<float>(policy_hidden_count, 0.0f),
                         std::vector<float>(policy_feature_count * policy_hidden_count, 0.0f),
                         std::vector<float>(policy_hidden_count * policy_slot_count, 0.0f), b2);
    Features zeros{};
    // Slot 0 holds NaN: nothing compares greater, so it stays the choice.
    EXPECT_EQ(policy.choose_slot(zeros), 0u);
    // The constructor took its own copy of b2, so this change does not reach the first policy and
    // a second one has to be built.
    b2[0] = 0.0f;
    RoutingPolicy second(std::vector<float>(policy_hidden_count, 0.0f),
                         std::vector<float>(policy_feature_count * policy_hidden_count, 0.0f),
                         std::vector<float>(policy_hidden_count * policy_slot_count, 0.0f), b2);
    // Slot 3 beats the 0 in slot 0, and the NaN in slot 4 fails its comparison with 1.
    EXPECT_EQ(second.choose_slot(zeros), 3u);
}

// The evaluation as the rules state it, one float operation at a time.
std::array<float, policy_slot_count> reference_outputs(const std::vector<float>& b1, const std::vector<float>& w1,
                                                       const std::vector<float>& w2, const std::vector<float>& b2,
                                                       const Features& features) {
    // Starts from the biases and adds rows in feature order, as the kernels do. Float addition is
    // not associative, so another order could change the last bits.
    std::vector<float> hidden = b1;
    for (std::size_t i = 0; i < policy_feature_count; ++i) {
        for (std::size_t j = 0; j < policy_hidden_count; ++j) {
            // A NaN feature fails both comparisons and, like 0, adds nothing.
            if (features[i] > 0) hidden[j] = hidden[j] + w1[i * policy_hidden_count + j];
            if (features[i] < 0) hidden[j] = hidden[j] - w1[i * policy_hidden_count + j];
        }
    }
    std::array<float, policy_slot_count> output{};
    for (std::size_t j = 0; j < policy_hidden_count; ++j) {
        const float rectified = hidden[j] > 0 ? hidden[j] : 0.0f;
        for (std::size_t k = 0; k < policy_slot_count; ++k) {
            // The volatile store forces the product to be rounded to float before the addition.
            // Without it the compiler could fuse the two into one multiply-add with a single
            // rounding, and the reference bits could differ.
            const volatile float product = rectified * w2[j * policy_slot_count + k];
            output[k] = output[k] + product;
        }
    }
    for (std::size_t k = 0; k < policy_slot_count; ++k) output[k] = output[k] + b2[k];
    return output;
}

TEST(RoutingPolicy, EveryKernelGivesTheBitsOfThePlainEvaluation) {
    RandomGenerator random(31);
    // Values are centred on zero, from -scale/2 up to scale/2, so hidden sums take both signs and
    // some units are rectified to 0.
    const auto draw = [&](std::size_t count, float scale) {
        std::vector<float> values(count);
        for (float& value : values) value = (random.uniform_float() - 0.5f) * scale;
        return values;
    };
    for (int trial = 0; trial < 6; ++trial) {
        const std::vector<float> b1 = draw(policy_hidden_count, 1.0f);
        const std::vector<float> w1 = draw(policy_feature_count * policy_hidden_count, 1.0f);
        std::vector<float> w2 = draw(policy_hidden_count * policy_slot_count, 1.0f);
        const std::vector<float> b2 = draw(policy_slot_count, 0.1f);
        // An infinite weight under a unit rectified to 0 makes a NaN that must
        // reach its slot: no unit may be skipped then.
        if (trial == 5) w2[7 * policy_slot_count + 2] = std::numeric_limits<float>::infinity();
        // The policy gets copies, so the same vectors remain available to the reference below.
        const RoutingPolicy policy(b1, w1, w2, b2);
        for (int step = 0; step < 20; ++step) {
            Features features{};
            for (float& feature : features) {
                // Two of the five outcomes are positive and one is negative; the other two give 0,
                // except that outcome 2 gives NaN at step 3. The cast comes before the minus so
                // that the negation is done in float and not on an unsigned value.
                switch (random.below(5)) {
                    case 0: feature = 0.0f; break;
                    case 1: feature = -static_cast<float>(1 + random.below(9)); break;
                    case 2: feature = step == 3 ? std::numeric_limits<float>::quiet_NaN() : 0.0f; break;
                    default: feature = static_cast<float>(1 + random.below(9));
                }
            }
            const auto expected = reference_outputs(b1, w1, w2, b2, features);
            for (const PolicyKernel kernel : {PolicyKernel::baseline, PolicyKernel::avx2, PolicyKernel::avx512}) {
                // Running a kernel the processor lacks would stop the test on an illegal
                // instruction. The baseline kernel is always supported, so at least one comparison
                // takes place.
                if (!RoutingPolicy::kernel_supported(kernel)) continue;
                const auto got = policy.outputs(features, kernel);
                for (std::size_t k = 0; k < policy_slot_count; ++k) {
                    // NaN has many bit patterns, and which one comes out is not part of the
                    // contract, so only NaN-ness is compared. In trial 5 slot 2 meets this
                    // whenever unit 7 is rectified to 0, as 0 times infinity is NaN.
                    if (std::isnan(expected[k])) {
                        EXPECT_TRUE(std::isnan(got[k])) << "trial " << trial << " kernel " << int(kernel);
                    } else {
                        // Comparing the bits also tells +0 from -0, which float equality treats as
                        // the same.
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(expected[k]))
                            << "trial " << trial << " step " << step << " slot " << k << " kernel " << int(kernel);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvex::routing
