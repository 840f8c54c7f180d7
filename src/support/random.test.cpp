/*
 * Runs the generator on fixed seeds, so the statistical tolerances give the same verdict on each
 * run; the thread test alone uses OS-seeded generators, and it compares addresses, not draws.
 */
#include "support/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "support/fault.hpp"

namespace korvex {
namespace {

TEST(RandomGenerator, BelowIsUniformOverSmallBounds) {
    RandomGenerator random(7);
    for (std::uint64_t bound : {1ull, 3ull, 7ull}) {
        std::array<int, 7> counts{};
        const int draws = 70000;
        for (int i = 0; i < draws; ++i) {
            const std::uint64_t value = random.below(bound);
            // Stops the test before a bad value could index past the seven counters.
            ASSERT_LT(value, bound);
            ++counts[value];
        }
        // For bound 7, each value should land 10000 times, within 500.
        for (std::uint64_t v = 0; v < bound; ++v) {
            EXPECT_NEAR(counts[v], draws / static_cast<double>(bound), 0.05 * draws / static_cast<double>(bound));
        }
    }
}

TEST(RandomGenerator, EmptyRangeIsAFault) {
    RandomGenerator random(1);
    EXPECT_THROW(random.below(0), InternalFault);
}

TEST(RandomGenerator, CoinsAreFairAndFloatsStayInTheUnitInterval) {
    RandomGenerator random(3);
    int heads = 0;
    for (int i = 0; i < 100000; ++i) {
        heads += random.coin() ? 1 : 0;
        const float u = random.uniform_float();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
    }
    EXPECT_NEAR(heads, 50000, 1000);
}

TEST(RandomGenerator, SameSeedSameStreamAndThreadsHaveTheirOwn) {
    RandomGenerator a(42);
    RandomGenerator b(42);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
    const RandomGenerator* here = &thread_generator();
    const RandomGenerator* there = nullptr;
    std::thread([&] { there = &thread_generator(); }).join();
    // This thread's generator is still alive, so its address cannot have been reused; `there` is
    // never dereferenced, since its generator ended with the thread.
    EXPECT_NE(here, there);
}

}  // namespace
}  // namespace korvex
