"""Batched attempts of a chooser (the greedy network or the teacher) and the
figures of the best of K, ranked as `run` ranks them: depth, then count."""

from __future__ import annotations

from dataclasses import asdict, dataclass
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np
import torch
from torch import nn

from training.permutation.environment import Batch, ModelSpec, apply_swaps, solved, swap_metrics, observation

Chooser = Callable[[np.ndarray], np.ndarray]  # relabelled states -> actions


def greedy_chooser(network: nn.Module) -> Chooser:
    @torch.no_grad()
    def choose(relabelled: np.ndarray) -> np.ndarray:
        logits = network(torch.from_numpy(observation(relabelled)))
        # argmax keeps the lowest index among equal maxima, like the engine's scan.
        return logits.argmax(dim=1).numpy()

    return choose


def teacher_chooser(model_entry: ModelSpec, random: np.random.Generator) -> Chooser:
    from training.permutation.expert import good_actions

    def choose(relabelled: np.ndarray) -> np.ndarray:
        good = good_actions(model_entry, relabelled)
        noise = random.random(good.shape)
        return np.where(good, noise, -1.0).argmax(axis=1)

    return choose


def attempts(model_entry: ModelSpec, targets: np.ndarray, chooser: Chooser, random: np.random.Generator,
             step_limit: Optional[int] = None) -> List[Optional[List[Tuple[int, int]]]]:
    """One attempt per target row: its swap list, or None past the step limit."""
    limit = model_entry.step_limit if step_limit is None else step_limit
    batch = Batch(model_entry, targets)
    results: List[Optional[List[Tuple[int, int]]]] = [None] * len(targets)
    alive = np.arange(len(targets))
    for step in range(limit + 2):
        done = solved(batch.state[alive], model_entry.qubits)
        for row in alive[done].tolist():
            results[row] = batch.result(row)
        alive = alive[~done]
        if step > limit or len(alive) == 0:
            break
        relabelled = batch.draw(alive, random)
        batch.apply(alive, chooser(relabelled))
    return results


@dataclass
class Figures:
    model_id: int
    targets: int
    attempts: int
    target_seed: int
    success_rate: float
    mean_depth: float
    mean_swaps: float
    max_depth: int
    mean_depth_bound: float  # largest distance of a token
    mean_swap_bound: float  # half the sum of distances (inversions on a line)

    def key(self) -> Tuple[float, float, float]:
        return (-self.success_rate, self.mean_depth, self.mean_swaps)

    def better_than(self, other: "Figures") -> bool:
        return self.key() < other.key()

    def record(self) -> Dict[str, object]:
        # JSON has no infinity: no successful attempt means no mean.
        return {key: None if isinstance(value, float) and value == float("inf") else value
                for key, value in asdict(self).items()}


def best_of(model_entry: ModelSpec, targets: np.ndarray, count: int, chooser: Chooser,
            random: np.random.Generator) -> List[Optional[Tuple[int, int]]]:
    """Per target the (depth, count) of the best of `count` attempts, as `run` keeps it."""
    repeated = np.repeat(targets, count, axis=0)
    results = attempts(model_entry, repeated, chooser, random)
    best: List[Optional[Tuple[int, int]]] = []
    for index, target in enumerate(targets):
        keys = []
        for swaps in results[index * count : (index + 1) * count]:
            if swaps is None:
                continue
            if apply_swaps(model_entry.qubits, swaps) != target.tolist():
                raise AssertionError("an attempt's swaps do not produce its permutation")
            keys.append(swap_metrics(swaps, model_entry.qubits))
        best.append(min(keys) if keys else None)
    return best


def figures(model_entry: ModelSpec, targets: np.ndarray, count: int, chooser: Chooser, random: np.random.Generator,
            target_seed: int) -> Figures:
    best = best_of(model_entry, targets, count, chooser, random)
    kept = [key for key in best if key is not None]
    spread = model_entry.distances[np.arange(model_entry.qubits)[None, :], targets]
    if model_entry.is_line:
        swaps_bound = np.mean([sum(1 for i in range(len(t)) for j in range(i + 1, len(t)) if t[i] > t[j])
                               for t in targets.tolist()])
    else:
        swaps_bound = float(np.mean(-(-spread.sum(axis=1) // 2)))
    return Figures(
        model_id=model_entry.model_id, targets=len(targets), attempts=count, target_seed=target_seed,
        success_rate=round(len(kept) / len(best), 4),
        mean_depth=round(float(np.mean([k[0] for k in kept])), 4) if kept else float("inf"),
        mean_swaps=round(float(np.mean([k[1] for k in kept])), 4) if kept else float("inf"),
        max_depth=max((k[0] for k in kept), default=-1),
        mean_depth_bound=round(float(spread.max(axis=1).mean()), 4),
        mean_swap_bound=round(float(swaps_bound), 4),
    )
