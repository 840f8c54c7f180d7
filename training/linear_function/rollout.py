"""Batched rollouts of a policy with the module's sampling, and the figures
the commits are judged by: mean CNOT count of the best of K attempts."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import torch
from torch import nn

from training.linear_function.environment import (
    ModelSpec,
    apply_actions,
    gumbel_actions,
    is_identity,
    observation,
    random_invertible,
)


@dataclass
class AttemptLengths:
    """CNOT counts of `attempts` attempts per target; -1 marks an attempt stopped at the step cap."""

    lengths: torch.Tensor  # [targets, attempts]
    steps: torch.Tensor  # network evaluations per attempt, no-ops included

    def best(self) -> torch.Tensor:
        """Best successful attempt per target (the module's `run`); -1 when none succeeded."""
        masked = torch.where(self.lengths < 0, torch.full_like(self.lengths, 1 << 40), self.lengths)
        best = masked.min(dim=1).values
        return torch.where(best == 1 << 40, torch.full_like(best, -1), best)

    def success_rate(self) -> float:
        return float((self.best() >= 0).float().mean())

    def mean_best(self) -> float:
        best = self.best()
        return float(best[best >= 0].float().mean()) if bool((best >= 0).any()) else float("inf")


@torch.no_grad()
def rollout(network: nn.Module, model_entry: ModelSpec, targets: torch.Tensor, attempts: int, max_steps: int,
            generator: Optional[torch.Generator] = None, chunk: int = 8192) -> AttemptLengths:
    """Rolls out `attempts` sampled attempts for every target, `chunk` matrices at a time."""
    starts = targets.repeat_interleave(attempts, dim=0)
    lengths = torch.zeros(starts.shape[0], dtype=torch.int64)
    steps = torch.zeros(starts.shape[0], dtype=torch.int64)
    for begin in range(0, starts.shape[0], chunk):
        rows = starts[begin : begin + chunk].clone()
        length = torch.zeros(rows.shape[0], dtype=torch.int64)
        step = torch.zeros(rows.shape[0], dtype=torch.int64)
        alive = torch.nonzero(~is_identity(rows)).squeeze(1)
        for _ in range(max_steps):
            if alive.numel() == 0:
                break
            current = rows[alive]
            logits = network(observation(current, model_entry.qubits))
            actions = gumbel_actions(logits, generator)
            rows[alive] = apply_actions(current, actions, model_entry)
            length[alive] += (actions != model_entry.noop).to(torch.int64)
            step[alive] += 1
            alive = alive[~is_identity(rows[alive])]
        length[alive] = -1
        lengths[begin : begin + chunk] = length
        steps[begin : begin + chunk] = step
    return AttemptLengths(lengths.reshape(-1, attempts), steps.reshape(-1, attempts))


def seeded_targets(model_entry: ModelSpec, count: int, seed: int) -> torch.Tensor:
    """Uniformly random invertible targets from a fixed seed (trainer seeds never overlap these)."""
    generator = torch.Generator().manual_seed(seed)
    return random_invertible(count, model_entry.qubits, generator)
