"""A SABRE-like expert that sees real distances: the mean distance of the
front layer after a candidate swap, plus half the mean over the next gates of
the lookahead (up to 20), scaled by the decay of the swapped qubits. It scores
the engine's own candidates, so its choice is always a slot the policy has."""

from __future__ import annotations

from typing import Dict, List, Sequence, Tuple

import numpy as np

EXTENDED = 20
LOOKAHEAD_WEIGHT = 0.5
DECAY_STEP = 0.001
DECAY_RESET = 5


class Expert:
    def __init__(self, dists: np.ndarray) -> None:
        self.dists = dists
        self.decay: Dict[int, float] = {}
        self.since_reset = 0

    def progressed(self) -> None:
        """A gate ran: SABRE forgets the decay."""
        self.decay.clear()
        self.since_reset = 0

    def costs(self, candidates: Sequence[Tuple[int, int]], layers: Sequence[Sequence[Tuple[int, int]]]) -> np.ndarray:
        front = np.asarray(layers[0], dtype=np.int64).reshape(-1, 2)
        rest: List[Tuple[int, int]] = []
        for layer in layers[1:]:
            rest.extend(layer)
            if len(rest) >= EXTENDED:
                break
        extended = np.asarray(rest[:EXTENDED], dtype=np.int64).reshape(-1, 2)
        costs = np.empty(len(candidates))
        for slot, (a, b) in enumerate(candidates):
            cost = self._mean_after(front, a, b)
            if len(extended):
                cost += LOOKAHEAD_WEIGHT * self._mean_after(extended, a, b)
            costs[slot] = cost * max(self.decay.get(a, 1.0), self.decay.get(b, 1.0))
        return costs

    def _mean_after(self, pairs: np.ndarray, a: int, b: int) -> float:
        if not len(pairs):
            return 0.0
        moved = pairs.copy()
        at_a, at_b = pairs == a, pairs == b
        moved[at_a], moved[at_b] = b, a
        return float(self.dists[moved[:, 0], moved[:, 1]].mean())

    def swapped(self, a: int, b: int) -> None:
        self.decay[a] = self.decay.get(a, 1.0) + DECAY_STEP
        self.decay[b] = self.decay.get(b, 1.0) + DECAY_STEP
        self.since_reset += 1
        if self.since_reset >= DECAY_RESET:
            self.progressed()
