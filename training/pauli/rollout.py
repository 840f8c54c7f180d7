"""Batched greedy attempts in the trainer's environment, and the figures of the
best of K per problem, ranked as `run` ranks attempts."""

from __future__ import annotations

from dataclasses import asdict, dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
from torch import nn

from training.pauli.environment import ModelSpec, Networks, Problem, circuit_key, observation_tensor

Chooser = Callable[[np.ndarray], np.ndarray]  # observations -> outputs
Key = Tuple[int, int, int, int]


def greedy_chooser(network: nn.Module) -> Chooser:
    @torch.no_grad()
    def choose(observations: np.ndarray) -> np.ndarray:
        # argmax keeps the lowest index among equal maxima, like the engine's scan.
        return network(observation_tensor(observations)).argmax(dim=1).numpy()

    return choose


def sampling_chooser(network: nn.Module, temperature: float, rng: np.random.Generator) -> Chooser:
    """Draws each output from the network's softmax at `temperature` (Gumbel arg-max)."""
    @torch.no_grad()
    def choose(observations: np.ndarray) -> np.ndarray:
        logits = network(observation_tensor(observations)).numpy() / temperature
        return (logits - np.log(-np.log(rng.random(logits.shape)))).argmax(axis=1)

    return choose


def attempts(model: ModelSpec, problems: Sequence[Problem], chooser: Chooser, rng: np.random.Generator,
             step_limit: Optional[int] = None) -> List[Optional[Key]]:
    """One attempt per problem: the circuit key of its result, or None past the step limit."""
    limit = model.step_limit if step_limit is None else step_limit
    networks = Networks(model, len(problems))
    for row, problem in enumerate(problems):
        networks.reset(row, problem)
    results: List[Optional[Key]] = [None] * len(problems)
    alive = np.ones(len(problems), dtype=bool)
    for step in range(limit + 2):
        status = networks.status()
        for row in np.nonzero(alive & (status[:, 0] == 1))[0].tolist():
            results[row] = circuit_key(status[row])
        alive &= status[:, 0] == 0
        # The engine's attempt gives up once more than `limit` steps were needed.
        if step > limit or not alive.any():
            break
        observations = networks.observe(networks.draw(rng))
        outputs = np.full(len(problems), -1, dtype=np.int64)
        outputs[alive] = chooser(observations[alive])
        networks.step(outputs)
    return results


def best_of(model: ModelSpec, problems: Sequence[Problem], count: int, chooser: Chooser,
            rng: np.random.Generator) -> List[Optional[Key]]:
    repeated = [problem for problem in problems for _ in range(count)]
    results = attempts(model, repeated, chooser, rng)
    best: List[Optional[Key]] = []
    for index in range(len(problems)):
        keys = [key for key in results[index * count : (index + 1) * count] if key is not None]
        best.append(min(keys) if keys else None)
    return best


@dataclass
class Figures:
    """Success and mean CNOT count of the best attempt per problem, per rotation count."""

    attempts: int
    success_rate: float
    mean_cx: Optional[float]
    by_rotations: Dict[str, Dict[str, Optional[float]]] = field(default_factory=dict)

    def key(self) -> Tuple[float, float]:
        return (-self.success_rate, self.mean_cx if self.mean_cx is not None else float("inf"))

    def better_than(self, other: "Figures") -> bool:
        return self.key() < other.key()

    def record(self) -> Dict[str, object]:
        return asdict(self)


def summarise(groups: Dict[int, List[Optional[int]]], count: int,
              classical: Optional[Dict[int, List[int]]] = None) -> Figures:
    """`groups` maps a rotation count to the CNOT count of each problem's best attempt (None: unsolved)."""
    every = [value for values in groups.values() for value in values]
    kept = [value for value in every if value is not None]
    by_rotations: Dict[str, Dict[str, Optional[float]]] = {}
    for rotations, values in sorted(groups.items()):
        solved = [value for value in values if value is not None]
        entry: Dict[str, Optional[float]] = {
            "problems": len(values),
            "success_rate": round(len(solved) / len(values), 4),
            "mean_cx": round(float(np.mean(solved)), 3) if solved else None,
        }
        if classical is not None:
            entry["classical_mean_cx"] = round(float(np.mean(classical[rotations])), 3)
            if len(solved) == len(values):
                entry["ratio"] = round(float(np.mean(values)) / float(np.mean(classical[rotations])), 4)
        by_rotations[str(rotations)] = entry
    return Figures(attempts=count, success_rate=round(len(kept) / len(every), 4),
                   mean_cx=round(float(np.mean(kept)), 3) if kept else None, by_rotations=by_rotations)


def figures(model: ModelSpec, problems: Dict[int, List[Problem]], count: int, chooser: Chooser,
            rng: np.random.Generator) -> Figures:
    """Best of `count` attempts in the trainer's environment, per rotation count."""
    flat = [(rotations, problem) for rotations, group in problems.items() for problem in group]
    best = best_of(model, [problem for _, problem in flat], count, chooser, rng)
    groups: Dict[int, List[Optional[int]]] = {rotations: [] for rotations in problems}
    for (rotations, _), key in zip(flat, best):
        groups[rotations].append(None if key is None else key[1])
    return summarise(groups, count)
