"""Exact costs for the 3-qubit models: every element of Sp(6, 2) (1,451,520
tableaux) with the cheapest gate word that makes it, CNOTs weighted CX_COST
and single-qubit gates 1, so the cost orders circuits by CNOT count first.

Every action is its own inverse on the unsigned grid, so the cost of a tableau
is also the cheapest reduction to the identity from either side, and the
optimal actions of a state are those whose successor costs exactly the
action's cost less (whatever side the step takes)."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

from training.clifford.environment import CX_COST, ModelSpec, apply_actions, identity_codes, packed_keys, unpack_keys
from training.progress import log

EXACT_MAX_QUBITS = 3
UNREACHED = np.iinfo(np.int32).max


def neighbours(model: ModelSpec, keys: np.ndarray):
    """(action, keys after it on the column side) for every action."""
    codes = unpack_keys(keys, model.cells)
    for action in range(model.action_count):
        moved = codes.copy()
        apply_actions(model, moved, np.full(len(keys), action), row_side=False)
        yield action, packed_keys(moved)


def all_elements(model: ModelSpec) -> np.ndarray:
    """The sorted keys of the group the actions generate (breadth-first)."""
    start = packed_keys(identity_codes(model.qubits))
    seen = start.copy()
    frontier = start
    while len(frontier):
        reached = np.unique(np.concatenate([keys for _, keys in neighbours(model, frontier)]))
        frontier = reached[~np.isin(reached, seen, assume_unique=True)]
        seen = np.union1d(seen, frontier)
    return seen


def weighted_costs(model: ModelSpec, keys: np.ndarray) -> np.ndarray:
    """Cheapest word cost of every key (a bucketed Dijkstra: costs are 1 and CX_COST)."""
    costs = np.full(len(keys), UNREACHED, dtype=np.int32)
    action_cost = model.costs
    costs[np.searchsorted(keys, packed_keys(identity_codes(model.qubits)))] = 0
    level = 0
    while True:
        frontier = np.flatnonzero(costs == level)
        for action, reached in neighbours(model, keys[frontier]):
            index = np.searchsorted(keys, reached)
            np.minimum.at(costs, index, level + int(action_cost[action]))
        pending = costs[costs > level]
        if len(pending) == 0 or pending.min() == UNREACHED:
            break
        level = int(pending.min())
    return costs


@dataclass
class ExactTable:
    """Every element of the group with its cost."""

    model: ModelSpec
    keys: np.ndarray  # sorted int64
    costs: np.ndarray  # int32, CX_COST per CNOT plus one per single-qubit gate

    def cost_of(self, codes: np.ndarray) -> np.ndarray:
        keys = packed_keys(codes)
        index = np.searchsorted(self.keys, keys)
        if np.any(index >= len(self.keys)) or np.any(self.keys[np.minimum(index, len(self.keys) - 1)] != keys):
            raise AssertionError("a tableau outside the group")
        return self.costs[index]

    def cnots_of(self, codes: np.ndarray) -> np.ndarray:
        return self.cost_of(codes) // CX_COST

    @property
    def optimal_mean_cnots(self) -> float:
        """Mean CNOT count of a uniformly random element."""
        return float((self.costs // CX_COST).mean())

    def sample(self, count: int, random: np.random.Generator) -> np.ndarray:
        return unpack_keys(self.keys[random.integers(0, len(self.keys), size=count)], self.model.cells)


def exact_table(model: ModelSpec, cache: Optional[Path] = None) -> ExactTable:
    if model.qubits > EXACT_MAX_QUBITS:
        raise ValueError(f"exact costs are only tabulated up to {EXACT_MAX_QUBITS} qubits")
    if cache is not None and cache.exists():
        stored = np.load(cache)
        return ExactTable(model, stored["keys"], stored["costs"])
    keys = all_elements(model)
    log(f"{model.name}: {len(keys)} group elements; weighing")
    table = ExactTable(model, keys, weighted_costs(model, keys))
    if cache is not None:
        cache.parent.mkdir(parents=True, exist_ok=True)
        partial = cache.with_name(cache.stem + ".partial.npz")
        np.savez(partial, keys=table.keys, costs=table.costs)
        partial.replace(cache)
    return table
