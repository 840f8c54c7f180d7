#include "routing/policy.hpp"

#include <gtest/gtest.h>

#include <array>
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
    EXPECT_EQ(total, 37136u);
    EXPECT_EQ(&RoutingPolicy::embedded(), &RoutingPolicy::embedded());
}

TEST(RoutingPolicy, ZeroFeaturesGiveOneFixedSlot) {
    const RoutingPolicy& policy = RoutingPolicy::embedded();
    Features zeros{};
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
        for (float& f : features) f = static_cast<float>(static_cast<int>(random.below(9)) - 4);
        Features scaled = features;
        const float factor = 0.001f + 50.0f * random.uniform_float();
        for (float& f : scaled) f *= factor;
        EXPECT_EQ(policy.choose_slot(features), policy.choose_slot(scaled)) << "trial " << trial;
    }
}

TEST(RoutingPolicy, HandBuiltNetworkPicksFirstMaximumAndReadsSigns) {
    const RoutingPolicy policy = first_positive_slot_policy();
    Features features{};
    EXPECT_EQ(policy.choose_slot(features), 0u);  // sixteen equal outputs
    features[8 * 5] = 0.25f;
    features[8 * 9] = 300.0f;
    EXPECT_EQ(policy.choose_slot(features), 5u);  // equal maxima: the lower slot
    for (float& f : features) f = -f;
    EXPECT_EQ(policy.choose_slot(features), 0u);  // flipping every sign changes the slot
    features = {};
    features[8 * 3 + 1] = 1.0f;  // a deeper layer: ignored by this network
    features[8 * 12] = 1.0f;
    EXPECT_EQ(policy.choose_slot(features), 12u);
}

TEST(RoutingPolicy, NanOutputNeverWins) {
    std::vector<float> b2(policy_slot_count, 0.0f);
    b2[0] = std::numeric_limits<float>::quiet_NaN();
    b2[3] = 1.0f;
    b2[4] = std::numeric_limits<float>::quiet_NaN();
    RoutingPolicy policy(std::vector<float>(policy_hidden_count, 0.0f),
                         std::vector<float>(policy_feature_count * policy_hidden_count, 0.0f),
                         std::vector<float>(policy_hidden_count * policy_slot_count, 0.0f), b2);
    Features zeros{};
    // Slot 0 holds NaN: nothing compares greater, so it stays the choice.
    EXPECT_EQ(policy.choose_slot(zeros), 0u);
    b2[0] = 0.0f;
    RoutingPolicy second(std::vector<float>(policy_hidden_count, 0.0f),
                         std::vector<float>(policy_feature_count * policy_hidden_count, 0.0f),
                         std::vector<float>(policy_hidden_count * policy_slot_count, 0.0f), b2);
    EXPECT_EQ(second.choose_slot(zeros), 3u);
}

}  // namespace
}  // namespace korvex::routing
