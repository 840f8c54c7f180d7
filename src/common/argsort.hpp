#pragma once
/// The stable argsort that inverts permutations: indices ordered by their key,
/// equal keys in index order. For a true permutation p it is p^-1
/// (result[p[i]] = i); for any other list it is still this ordering, which is
/// what the valid-permutation inverses and the inverse step of the
/// permutation search both rely on.

#include <cstdint>
#include <span>
#include <vector>

namespace korvex::common {

/// Writes the stable argsort of `keys` into `order` (resized to match). A
/// true permutation is inverted in one pass without allocating once `order`
/// has the capacity; other lists fall back to a stable sort.
void stable_argsort(std::span<const std::uint64_t> keys, std::vector<std::uint64_t>& order);

/// The stable argsort of `keys` as a new list.
std::vector<std::uint64_t> stable_argsort(std::span<const std::uint64_t> keys);

}  // namespace korvex::common
