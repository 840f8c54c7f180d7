"""Exact CNOT distances for the small models (n <= 5) by breadth-first search
over GL(n, 2), and the optimal action sets they give.

A matrix is keyed by its rows packed into one integer (row r in bits n*r ...
n*r + n - 1); for n = 5 the whole table is 2^25 one-byte distances (32 MiB),
and each breadth-first layer is a few vectorised passes over it. Every action
is its own inverse, so the distance from the identity to M is also the fewest
CNOTs that reduce M to the identity.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

import numpy as np
import torch

from training.linear_function.environment import ModelSpec

EXACT_MAX_QUBITS = 5
UNREACHED = -1


def packed_keys(rows: torch.Tensor) -> torch.Tensor:
    n = rows.shape[1]
    shifts = torch.arange(n, dtype=torch.int64) * n
    return (rows << shifts).sum(dim=1)


def unpack_keys(keys: torch.Tensor, n: int) -> torch.Tensor:
    shifts = torch.arange(n, dtype=torch.int64) * n
    return (keys.unsqueeze(1) >> shifts) & ((1 << n) - 1)


def neighbour_keys(keys: np.ndarray, n: int, control: int, target: int) -> np.ndarray:
    mask = (1 << n) - 1
    return keys ^ (((keys >> (n * control)) & mask) << (n * target))


def breadth_first_distances(model_entry: ModelSpec) -> np.ndarray:
    """int8 distance of every packed key; UNREACHED for singular matrices."""
    n = model_entry.qubits
    if n > EXACT_MAX_QUBITS:
        raise ValueError(f"exact distances are only tabulated up to {EXACT_MAX_QUBITS} qubits")
    distances = np.full(1 << (n * n), UNREACHED, dtype=np.int8)
    start = sum(1 << (k + n * k) for k in range(n))
    distances[start] = 0
    frontier = np.array([start], dtype=np.int64)
    depth = 0
    while frontier.size:
        for control, target in model_entry.edges:
            reached = neighbour_keys(frontier, n, control, target)
            reached = reached[distances[reached] == UNREACHED]
            distances[reached] = depth + 1
        depth += 1
        frontier = np.flatnonzero(distances == depth).astype(np.int64)
    return distances


@dataclass
class ExactTable:
    """Distances of one model and the states grouped by distance."""

    model_entry: ModelSpec
    distances: np.ndarray
    by_distance: List[np.ndarray]
    invertible: np.ndarray
    _non_identity: Optional[np.ndarray] = None

    @property
    def non_identity(self) -> np.ndarray:
        if self._non_identity is None:
            self._non_identity = self.invertible[self.distances[self.invertible] > 0]
        return self._non_identity

    @property
    def optimal_mean(self) -> float:
        """Mean distance over uniformly random invertible matrices."""
        return float(self.distances[self.invertible].astype(np.float64).mean())

    def distance_of(self, rows: torch.Tensor) -> torch.Tensor:
        keys = packed_keys(rows).numpy()
        return torch.from_numpy(self.distances[keys].astype(np.int64))

    def optimal_actions(self, rows: torch.Tensor) -> torch.Tensor:
        """[batch, actions] mask of the edges that lower the distance by one.

        The no-op is never optimal; at the identity no action is.
        """
        n = self.model_entry.qubits
        keys = packed_keys(rows).numpy()
        here = self.distances[keys]
        mask = np.zeros((keys.shape[0], self.model_entry.action_count), dtype=bool)
        for index, (control, target) in enumerate(self.model_entry.edges):
            mask[:, index] = self.distances[neighbour_keys(keys, n, control, target)] == here - 1
        return torch.from_numpy(mask)

    def visit_weights(self) -> np.ndarray:
        """How often optimal trajectories from uniform targets pass each distance.

        A trajectory from distance d visits one state at every distance 1..d,
        so distance k is visited in proportion to P(distance >= k).
        """
        counts = np.array([level.size for level in self.by_distance], dtype=np.float64)
        at_least = counts[::-1].cumsum()[::-1]
        weights = at_least.copy()
        weights[0] = 0.0
        return weights / weights.sum()

    def sample(self, count: int, generator: np.random.Generator, by_visits: bool) -> torch.Tensor:
        """Uniform invertible matrices other than the identity (where an attempt stops
        without asking the network), or states drawn by distance in proportion to visits."""
        n = self.model_entry.qubits
        if not by_visits:
            keys = self.non_identity[generator.integers(0, self.non_identity.size, count)]
        else:
            levels = generator.choice(len(self.by_distance), size=count, p=self.visit_weights())
            keys = np.empty(count, dtype=np.int64)
            for level in np.unique(levels):
                chosen = levels == level
                states = self.by_distance[level]
                keys[chosen] = states[generator.integers(0, states.size, int(chosen.sum()))]
        return unpack_keys(torch.from_numpy(keys.astype(np.int64)), n)


def exact_table(model_entry: ModelSpec, cache: Optional[Path] = None) -> ExactTable:
    """The table of a model, read from `cache` (an .npy file) when present."""
    if cache is not None and cache.exists():
        distances = np.load(cache)
    else:
        distances = breadth_first_distances(model_entry)
        if cache is not None:
            cache.parent.mkdir(parents=True, exist_ok=True)
            partial = cache.with_name(cache.name + ".partial.npy")
            np.save(partial, distances)
            partial.replace(cache)
    invertible = np.flatnonzero(distances >= 0).astype(np.int64)
    levels = distances[invertible]
    by_distance = [invertible[levels == depth] for depth in range(int(levels.max()) + 1)]
    return ExactTable(model_entry, distances, by_distance, invertible)
