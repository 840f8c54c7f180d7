#include "support/random.hpp"

#include <random>

#include "support/fault.hpp"

namespace korvex {
namespace {

std::uint64_t rotate_left(std::uint64_t value, int shift) noexcept {
    return (value << shift) | (value >> (64 - shift));
}

// splitmix64 spreads one seed word over the whole state, never all zero.
std::uint64_t split_mix(std::uint64_t& seed) noexcept {
    std::uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

RandomGenerator::RandomGenerator(std::uint64_t seed) {
    for (auto& word : state_) word = split_mix(seed);
}

RandomGenerator RandomGenerator::from_os() {
    std::random_device source;
    std::uint64_t seed = 0;
    for (int i = 0; i < 2; ++i) seed = (seed << 32) | source();
    RandomGenerator generator(seed);
    // Mix in more OS entropy than one seed word carries.
    for (auto& word : generator.state_) word ^= (static_cast<std::uint64_t>(source()) << 32) | source();
    if ((generator.state_[0] | generator.state_[1] | generator.state_[2] | generator.state_[3]) == 0) {
        generator.state_[0] = 1;
    }
    return generator;
}

std::uint64_t RandomGenerator::next_u64() noexcept {
    const std::uint64_t result = rotate_left(state_[1] * 5, 7) * 9;
    const std::uint64_t shifted = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= shifted;
    state_[3] = rotate_left(state_[3], 45);
    return result;
}

std::uint64_t RandomGenerator::below(std::uint64_t bound) {
    expect(bound > 0, "cannot draw from an empty range");
    // Lemire's method: the high word of a 128-bit product is uniform once the
    // low word falls outside the short band that would bias it.
    unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next_u64()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

RandomGenerator& thread_generator() {
    thread_local RandomGenerator generator = RandomGenerator::from_os();
    return generator;
}

}  // namespace korvex
