#include "common/argsort.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace korvex::common {

void stable_argsort(std::span<const std::uint64_t> keys, std::vector<std::uint64_t>& order) {
    const std::size_t length = keys.size();
    constexpr std::uint64_t unset = std::numeric_limits<std::uint64_t>::max();
    order.assign(length, unset);
    // A permutation of 0..length-1 has exactly one index per key, so placing
    // each index at its key gives the sorted order directly.
    bool permutation = true;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t key = keys[i];
        if (key >= length || order[key] != unset) {
            permutation = false;
            break;
        }
        order[key] = i;
    }
    if (permutation) return;
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [keys](std::uint64_t a, std::uint64_t b) { return keys[a] < keys[b]; });
}

std::vector<std::uint64_t> stable_argsort(std::span<const std::uint64_t> keys) {
    std::vector<std::uint64_t> order;
    stable_argsort(keys, order);
    return order;
}

}  // namespace korvex::common
