"""The Clifford policy's own successful attempts, mixed into the expert's labels.

The expert's labels of the policy's own states teach it little at 7 qubits and
more: the loss there stays high, and what the network learns costs it the
states it handled before. Its own attempts that solved their target cheaply
are labels it can fit, and drawn from its softmax rather than its arg-max, the
best of several attempts is a policy improvement, as `run`'s best of 10 is."""

from __future__ import annotations

from typing import Callable, Tuple

import numpy as np
import torch

from training.clifford.environment import CX_COST, Batch, ModelSpec, is_identity, random_cliffords
from training.clifford.expert import Replay
from training.clifford.network import greedy_outputs, logits_of
from training.successes import Successes

Estimator = Callable[[np.ndarray], np.ndarray]  # true codes [batch, cells] -> the expert's cost to go


def sampled_outputs(network: torch.nn.Module, shown: np.ndarray, qubits: int, temperature: float,
                    random: np.random.Generator) -> np.ndarray:
    """Each output drawn from the network's softmax at `temperature` (Gumbel arg-max); 0 takes the arg-max."""
    if temperature <= 0:
        return greedy_outputs(network, shown, qubits)
    with torch.no_grad():
        logits = logits_of(network, shown, qubits).numpy()
    return (logits / temperature - np.log(-np.log(random.random(logits.shape)))).argmax(axis=1)


class PolicySuccesses:
    """Attempts of the policy alone on fresh uniform targets, in the exact environment (random symmetry and
    side every step), each output drawn at `temperature`. A target gets `best_of` attempts one after another;
    the one that solved it with the fewest CNOTs, if at most `margin` times the expert's estimate at its
    start, goes into the buffer with the output taken at every state. An attempt stops early once it has
    spent more CNOTs than it could be kept with, or `attempt_steps`."""

    def __init__(self, model: ModelSpec, network: torch.nn.Module, rows: int, buffer: int, margin: float,
                 best_of: int, temperature: float, estimate: Estimator, seed: int,
                 attempt_steps: int = 0) -> None:
        self.model, self.network = model, network
        self.temperature, self.estimate = temperature, estimate
        self.attempt_steps = attempt_steps or model.step_limit
        self.successes = Successes(rows, model.outputs, Replay(buffer, model.cells, model.outputs), margin, best_of)
        self.target_seed = seed
        self.rows = np.arange(rows)
        self.pool = Batch(model, self._targets(rows))
        self.start = self.pool.codes.copy()
        self.estimates = self.estimate(self.start) / CX_COST
        self.cnots = np.zeros(rows, dtype=np.int64)
        for row in self.rows.tolist():
            self.successes.begin(row, float(self.estimates[row]))
        self.attempts = self.solved = 0

    @property
    def buffer(self) -> Replay:
        return self.successes.buffer

    def _targets(self, count: int) -> np.ndarray:
        self.target_seed += 1
        return random_cliffords(self.model.qubits, count, 2_000_000 + self.target_seed)

    def _hopeless(self) -> np.ndarray:
        """Attempts that can no longer be kept: over their CNOTs or their steps."""
        bound = self.successes.margin * self.estimates
        best = np.array([np.inf if kept is None else kept[0] for kept in self.successes.best])
        return (self.cnots > bound) | (self.cnots >= best) | (self.pool.steps >= self.attempt_steps)

    def advance(self, random: np.random.Generator) -> None:
        """One step of every attempt; the finished ones are judged and replaced first."""
        pool, model = self.pool, self.model
        solved = is_identity(pool.codes, model.qubits)
        finished = np.flatnonzero(solved | self._hopeless())
        fresh = []
        for row in finished.tolist():
            self.attempts += 1
            self.solved += int(solved[row])
            if not self.successes.finish(row, bool(solved[row]), int(self.cnots[row])):
                fresh.append(row)
        if fresh:
            pool.codes[fresh] = self._targets(len(fresh))
            self.start[fresh] = pool.codes[fresh]
            self.estimates[fresh] = self.estimate(self.start[fresh]) / CX_COST
        again = np.setdiff1d(finished, fresh)
        pool.codes[again] = self.start[again]
        for row in finished.tolist():
            pool.steps[row], self.cnots[row] = 0, 0
            pool.forward[row], pool.inverse_side[row] = [], []
            self.successes.begin(row, float(self.estimates[row]))
        k = random.integers(0, len(model.valid_perms), size=len(self.rows))
        side = random.random(len(self.rows)) < 0.5
        shown = pool.draw_with(self.rows, k, side)
        outputs = sampled_outputs(self.network, shown, model.qubits, self.temperature, random)
        acting = outputs < model.action_count
        actions = model.act_perms[k[acting], outputs[acting]]
        self.cnots[self.rows[acting]] += model.kinds[actions] == 2
        for row in self.rows.tolist():
            self.successes.step(row, 0, shown[row], int(outputs[row]))
        pool.apply(self.rows, outputs)

    def describe(self) -> str:
        text = f"own attempts solved {self.solved}/{self.attempts}, kept {self.successes.kept}"
        self.attempts = self.solved = 0
        return text


class WithSuccesses:
    """A data source whose batches take `share` of their rows from the policy's kept successes, once they
    hold a batch's worth, and the rest from `source`; the attempts advance `advances` steps a batch."""

    def __init__(self, source, successes: PolicySuccesses, share: float, advances: int = 1) -> None:
        self.source, self.successes, self.share, self.advances = source, successes, share, advances

    def batch(self, size: int, random: np.random.Generator) -> Tuple[np.ndarray, np.ndarray]:
        was_training = self.successes.network.training
        self.successes.network.eval()
        for _ in range(self.advances):
            self.successes.advance(random)
        self.successes.network.train(was_training)
        own = int(round(size * self.share)) if self.successes.buffer.count >= size else 0
        shown, labels = self.source.batch(size - own, random)
        if own == 0:
            return shown, labels
        own_shown, own_labels = self.successes.buffer.sample(own, random)
        return np.concatenate([shown, own_shown]), np.concatenate([labels, own_labels])

    def describe(self) -> str:
        inner = self.source.describe() + "; " if hasattr(self.source, "describe") else ""
        return inner + self.successes.describe()
