#pragma once
/// The one random generator type of the engines: xoshiro256** with a 256-bit
/// state, one instance per thread seeded once from the operating system. Code
/// that draws takes the generator as an argument, so tests can pass a seeded one.

#include <array>
#include <cstdint>

namespace korvex {

class RandomGenerator {
public:
    /// A generator whose state is expanded from `seed` (for tests and tools).
    explicit RandomGenerator(std::uint64_t seed);
    /// A generator seeded from the operating system's random source.
    static RandomGenerator from_os();

    /// Uniform 64-bit word.
    std::uint64_t next_u64() noexcept;
    /// Uniform 32-bit word: the high half of the next 64-bit word.
    std::uint32_t next_u32() noexcept { return static_cast<std::uint32_t>(next_u64() >> 32); }
    /// Uniform integer in [0, bound), by the widening-multiply rejection method.
    /// Requires bound > 0 (an empty range is an internal fault).
    std::uint64_t below(std::uint64_t bound);
    /// Fair coin: the sign bit of the next 32-bit word.
    bool coin() noexcept { return (next_u32() >> 31) != 0; }
    /// Uniform float in [0, 1) with 24 random bits.
    float uniform_float() noexcept { return static_cast<float>(next_u32() >> 8) * 0x1.0p-24f; }
    /// Uniform double in [0, 1) with 53 random bits.
    double uniform_double() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

private:
    RandomGenerator() = default;
    std::array<std::uint64_t, 4> state_{};
};

/// The calling thread's own generator, seeded from the operating system on
/// first use; its stream continues across calls made on the same thread.
RandomGenerator& thread_generator();

}  // namespace korvex
