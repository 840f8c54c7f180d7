"""Exact teacher for a short line: every permutation's shallowest sorting by
swaps of adjacent inverted pairs (so with the fewest swaps, the inversions).

d(S), the fewest layers of disjoint adjacent inverted-pair swaps that sort S,
comes from a breadth-first search back from the identity over all n!
permutations (n <= 8: 40320), one matching of the line's edges at a time. A
swap is good in S when some first layer of a shallowest sorting holds it;
among those, the swaps after which d drops at once come first, then those
after which no good swap touches their qubits. Chosen one at a time under
random symmetries and the inverse step, the best of ten attempts of that rule
lands on depth d(S) for all but about one permutation in a thousand of the
deepest (d = n), and odd-even transposition sort shows d(S) <= n."""

from __future__ import annotations

import itertools
import math
from typing import List, Tuple

import numpy as np


def line_matchings(n: int) -> List[Tuple[int, ...]]:
    """Every non-empty set of pairwise disjoint edges (i, i + 1) of an n-qubit line."""
    found: List[Tuple[int, ...]] = []

    def extend(first: int, chosen: Tuple[int, ...]) -> None:
        if first >= n - 1:
            if chosen:
                found.append(chosen)
            return
        extend(first + 1, chosen)
        extend(first + 2, chosen + (first,))

    extend(0, ())
    return found


def permutation_ranks(perms: np.ndarray) -> np.ndarray:
    """Lexicographic rank of each row (itertools.permutations order)."""
    n = perms.shape[1]
    smaller_after = (perms[:, None, :] < perms[:, :, None]) & np.triu(np.ones((n, n), dtype=bool), 1)[None]
    lehmer = smaller_after.sum(axis=2)
    weights = np.array([math.factorial(n - 1 - i) for i in range(n)], dtype=np.int64)
    return lehmer @ weights


class LineTable:
    """d(S) and the good swaps of every permutation of an n-qubit line, in the
    engine's frame: action i swaps positions i and i + 1 (the no-op is n - 1)."""

    def __init__(self, n: int) -> None:
        self.n = n
        self.perms = np.array(list(itertools.permutations(range(n))), dtype=np.int64)
        count = len(self.perms)
        self.depth = np.full(count, -1, dtype=np.int64)
        self.depth[0] = 0  # the identity comes first in lexicographic order
        inverted = self.perms[:, :-1] > self.perms[:, 1:]  # [count, n - 1]
        matchings = line_matchings(n)
        swapped = []
        for matching in matchings:
            after = self.perms.copy()
            for e in matching:
                after[:, [e, e + 1]] = after[:, [e + 1, e]]
            swapped.append(permutation_ranks(after))
        level = 0
        while (self.depth < 0).any():
            for matching, after in zip(matchings, swapped):
                # S reaches a permutation of depth `level` in one layer of inverted pairs.
                applies = inverted[:, list(matching)].all(axis=1) & (self.depth < 0)
                applies &= self.depth[after] == level
                self.depth[applies] = level + 1
            level += 1
        self.good = np.zeros((count, n), dtype=bool)
        for matching, after in zip(matchings, swapped):
            shallow = inverted[:, list(matching)].all(axis=1) & (self.depth[after] == self.depth - 1)
            for e in matching:
                self.good[shallow, e] = True
        single_after = np.stack([self.depth[swapped[matchings.index((e,))]] for e in range(n - 1)], axis=1)
        ranked = np.where(self.good[:, :-1], -single_after, np.iinfo(np.int64).min)
        self.good[:, :-1] &= ranked == ranked.max(axis=1, keepdims=True)
        # A swap that leaves d unchanged must not be followed by a good swap on
        # one of its qubits, which would stack a layer the state cannot show;
        # so swaps after which no good swap touches them come first.
        settled = np.zeros((count, n - 1), dtype=bool)
        for e in range(n - 1):
            after = self.good[swapped[matchings.index((e,))]]
            touching = [f for f in (e - 1, e + 1) if 0 <= f < n - 1]
            settled[:, e] = ~after[:, touching].any(axis=1)
        preferred = self.good[:, :-1] & settled
        some = preferred.any(axis=1)
        self.good[some, :-1] = preferred[some]
        self.good[0, n - 1] = True

    def good_actions(self, relabelled: np.ndarray) -> np.ndarray:
        return self.good[permutation_ranks(relabelled)]
