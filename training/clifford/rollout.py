"""Batched greedy attempts in the exact environment, and the figures of the
best of K kept as `run` keeps it: the smallest (cx depth, cx count, depth,
gate count), the earliest among equals."""

from __future__ import annotations

from dataclasses import asdict, dataclass
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from training.clifford.environment import Batch, ModelSpec, circuit_metrics, circuits_codes, is_identity

Chooser = Callable[[np.ndarray], np.ndarray]  # shown codes -> network outputs


@dataclass
class Attempts:
    results: List[Optional[List[int]]]  # actions in circuit order, None past the step limit
    steps: np.ndarray  # steps each attempt took (no-ops included)


def attempts(model: ModelSpec, targets: np.ndarray, choose: Chooser, random: np.random.Generator,
             step_limit: Optional[int] = None) -> Attempts:
    """One attempt per target row; like the engine, at most step limit + 1 steps."""
    limit = model.step_limit if step_limit is None else step_limit
    batch = Batch(model, targets)
    results: List[Optional[List[int]]] = [None] * len(targets)
    alive = np.arange(len(targets))
    for step in range(limit + 2):
        done = is_identity(batch.codes[alive], model.qubits)
        for row in alive[done].tolist():
            results[row] = batch.result(row)
        alive = alive[~done]
        if step > limit or len(alive) == 0:
            break
        obs = batch.draw(alive, random)
        batch.apply(alive, choose(obs))
    return Attempts(results, batch.steps)


@dataclass
class Figures:
    model_id: int
    targets: int
    attempts: int
    target_seed: int
    success_rate: float  # targets with at least one successful attempt
    attempt_success_rate: float  # single attempts that succeeded
    mean_cnots: float
    mean_cx_depth: float
    mean_depth: float
    mean_attempt_steps: float
    max_attempt_steps: int
    optimal_mean_on_targets: Optional[float] = None

    def key(self) -> Tuple[float, float, float, float]:
        # Single-attempt success last: among equally short circuits, the policy that wanders less.
        return (-self.success_rate, self.mean_cnots, self.mean_cx_depth, -self.attempt_success_rate)

    def better_than(self, other: "Figures") -> bool:
        return self.key() < other.key()

    @classmethod
    def from_record(cls, record: Dict[str, object]) -> "Figures":
        # Records may carry labels beside the figures (which weights they judged).
        fields = cls.__dataclass_fields__
        return cls(**{key: float("inf") if value is None else value for key, value in record.items()
                      if key in fields})

    def record(self) -> Dict[str, object]:
        # JSON has no infinity: no successful attempt means no mean.
        return {key: None if isinstance(value, float) and not np.isfinite(value) else value
                for key, value in asdict(self).items()}


def best_of(model: ModelSpec, targets: np.ndarray, count: int, choose: Chooser, random: np.random.Generator):
    """Per target the metrics of the attempt `run` would keep (None if all failed), and the attempts."""
    done = attempts(model, np.repeat(targets, count, axis=0), choose, random)
    solved = [row for row, actions in enumerate(done.results) if actions is not None]
    implemented = circuits_codes(model, [done.results[row] for row in solved])
    if not np.array_equal(implemented, targets[np.array(solved, dtype=np.int64) // count]):
        raise AssertionError("an attempt's gates do not implement its target")
    best: List[Optional[Tuple[int, int, int, int]]] = []
    for index in range(len(targets)):
        kept = None
        for actions in done.results[index * count : (index + 1) * count]:
            if actions is None:
                continue
            metrics = circuit_metrics(model, actions)
            if kept is None or metrics < kept:
                kept = metrics
        best.append(kept)
    return best, done


def figures(model: ModelSpec, targets: np.ndarray, count: int, choose: Chooser, random: np.random.Generator,
            target_seed: int, optimal_cnots: Optional[np.ndarray] = None) -> Figures:
    best, done = best_of(model, targets, count, choose, random)
    kept = [metrics for metrics in best if metrics is not None]

    def mean(values) -> float:
        return round(float(np.mean(values)), 4) if len(values) else float("inf")

    return Figures(
        model_id=model.model_id, targets=len(targets), attempts=count, target_seed=target_seed,
        success_rate=round(len(kept) / len(best), 4),
        attempt_success_rate=round(sum(r is not None for r in done.results) / len(done.results), 4),
        mean_cnots=mean([m[1] for m in kept]), mean_cx_depth=mean([m[0] for m in kept]),
        mean_depth=mean([m[2] for m in kept]),
        mean_attempt_steps=round(float(done.steps.mean()), 3), max_attempt_steps=int(done.steps.max()),
        optimal_mean_on_targets=None if optimal_cnots is None else round(float(np.mean(optimal_cnots)), 4),
    )
