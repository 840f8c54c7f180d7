"""The linear-function environment, batched: the module's model table, its
observation (the 0/1 matrix, row-major), its actions (edge (q1, q2): row q2 ^=
row q1; the slot at 2(n-1) is a no-op) and its Gumbel-max sampling.

A batch of matrices is an int64 tensor [batch, n] of row bit masks: bit k of
row r is entry (r, k). Row additions are then one XOR per matrix, and a whole
batch steps in a few tensor operations.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import lru_cache
from typing import List, Optional, Sequence, Tuple

import torch
from torch.nn import functional

Edge = Tuple[int, int]

# Row i is model identifier i: (qubits, directed edges in action-index order).
MODEL_TABLE: Tuple[Tuple[int, Tuple[Edge, ...]], ...] = (
    (3, ((0, 2), (1, 2), (2, 0), (2, 1))),
    (4, ((0, 1), (0, 3), (1, 0), (2, 3), (3, 0), (3, 2))),
    (4, ((0, 3), (1, 3), (2, 3), (3, 0), (3, 1), (3, 2))),
    (5, ((0, 1), (1, 0), (1, 2), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3))),
    (5, ((0, 2), (1, 2), (2, 0), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3))),
    (6, ((0, 1), (1, 0), (1, 2), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3), (4, 5), (5, 4))),
    (6, ((0, 2), (1, 2), (2, 0), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3), (4, 5), (5, 4))),
    (6, ((0, 1), (1, 0), (1, 3), (2, 3), (3, 1), (3, 2), (3, 4), (4, 3), (4, 5), (5, 4))),
    (7, ((0, 1), (1, 0), (1, 3), (2, 3), (3, 1), (3, 2), (3, 4), (4, 3), (4, 5), (5, 4), (5, 6), (6, 5))),
    (7, ((0, 2), (1, 2), (2, 0), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3), (4, 5), (4, 6), (5, 4), (6, 4))),
    (7, ((0, 1), (1, 0), (1, 2), (2, 1), (2, 4), (3, 6), (4, 2), (4, 5), (5, 4), (5, 6), (6, 3), (6, 5))),
    (7, ((0, 2), (1, 2), (2, 0), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3), (4, 5), (5, 4), (5, 6), (6, 5))),
    (7, ((0, 1), (1, 0), (1, 2), (2, 1), (2, 3), (2, 5), (3, 2), (3, 4), (4, 3), (5, 2), (5, 6), (6, 5))),
    (8, ((0, 1), (1, 0), (1, 3), (2, 3), (3, 1), (3, 2), (3, 4), (4, 3), (4, 5), (5, 4), (5, 6), (6, 5),
         (6, 7), (7, 6))),
    (8, ((0, 2), (1, 2), (2, 0), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3), (4, 5), (4, 6), (5, 4), (6, 4),
         (6, 7), (7, 6))),
    (8, ((0, 1), (1, 0), (1, 3), (2, 4), (3, 1), (3, 5), (4, 2), (4, 7), (5, 3), (5, 6), (6, 5), (6, 7),
         (7, 4), (7, 6))),
    (8, ((0, 2), (1, 2), (2, 0), (2, 1), (2, 3), (3, 2), (3, 5), (4, 7), (5, 3), (5, 6), (6, 5), (6, 7),
         (7, 4), (7, 6))),
    (8, ((0, 1), (1, 0), (1, 2), (2, 1), (2, 3), (3, 2), (3, 4), (3, 6), (4, 3), (4, 5), (5, 4), (6, 3),
         (6, 7), (7, 6))),
    (8, ((0, 1), (1, 0), (1, 2), (2, 1), (2, 4), (3, 6), (4, 2), (4, 5), (4, 7), (5, 4), (5, 6), (6, 3),
         (6, 5), (7, 4))),
    (9, ((0, 1), (1, 0), (1, 3), (2, 4), (3, 1), (3, 5), (4, 2), (4, 7), (5, 3), (5, 6), (6, 5), (6, 7),
         (7, 4), (7, 6), (7, 8), (8, 7))),
    (9, ((0, 1), (1, 0), (1, 3), (2, 4), (3, 1), (3, 5), (4, 2), (4, 7), (5, 3), (5, 6), (5, 8), (6, 5),
         (6, 7), (7, 4), (7, 6), (8, 5))),
    (9, ((0, 2), (1, 2), (2, 0), (2, 1), (2, 3), (3, 2), (3, 5), (4, 7), (5, 3), (5, 6), (6, 5), (6, 7),
         (7, 4), (7, 6), (7, 8), (8, 7))),
    (9, ((0, 1), (1, 0), (1, 3), (2, 3), (3, 1), (3, 2), (3, 4), (4, 3), (4, 5), (5, 4), (5, 6), (5, 7),
         (6, 5), (7, 5), (7, 8), (8, 7))),
    (9, ((0, 2), (1, 2), (2, 0), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3), (4, 5), (4, 7), (5, 4), (5, 6),
         (6, 5), (7, 4), (7, 8), (8, 7))),
    (9, ((0, 2), (1, 2), (2, 0), (2, 1), (2, 3), (3, 2), (3, 5), (4, 7), (5, 3), (5, 6), (5, 8), (6, 5),
         (6, 7), (7, 4), (7, 6), (8, 5))),
    (9, ((0, 1), (1, 0), (1, 4), (2, 3), (2, 5), (3, 2), (4, 1), (4, 6), (5, 2), (5, 8), (6, 4), (6, 7),
         (7, 6), (7, 8), (8, 5), (8, 7))),
    (9, ((0, 2), (1, 2), (2, 0), (2, 1), (2, 4), (3, 5), (4, 2), (4, 6), (5, 3), (5, 8), (6, 4), (6, 7),
         (7, 6), (7, 8), (8, 5), (8, 7))),
    (9, ((0, 2), (1, 3), (2, 0), (2, 4), (3, 1), (3, 6), (4, 2), (4, 5), (4, 7), (5, 4), (5, 6), (6, 3),
         (6, 5), (7, 4), (7, 8), (8, 7))),
    (9, ((0, 1), (1, 0), (1, 2), (2, 1), (2, 4), (3, 6), (4, 2), (4, 5), (4, 7), (5, 4), (5, 6), (6, 3),
         (6, 5), (7, 4), (7, 8), (8, 7))),
)

# Slots of the module's action array; those after the edges are (0, 0).
ACTION_SLOTS = 17


@dataclass(frozen=True)
class ModelSpec:
    """One row of the model table with the tensors the batched steps index."""

    model_id: int
    qubits: int
    edges: Tuple[Edge, ...]

    @property
    def observation_length(self) -> int:
        return self.qubits * self.qubits

    @property
    def action_count(self) -> int:
        """2(n-1) edges and the one no-op the network can choose."""
        return 2 * (self.qubits - 1) + 1

    @property
    def noop(self) -> int:
        return 2 * (self.qubits - 1)

    def action_pairs(self) -> List[Edge]:
        """All 17 slots as the module holds them: the edges, then (0, 0)."""
        return list(self.edges) + [(0, 0)] * (ACTION_SLOTS - len(self.edges))

    @property
    def controls(self) -> torch.Tensor:
        return torch.tensor([q1 for q1, _ in self.action_pairs()[: self.action_count]], dtype=torch.int64)

    @property
    def targets(self) -> torch.Tensor:
        return torch.tensor([q2 for _, q2 in self.action_pairs()[: self.action_count]], dtype=torch.int64)


@lru_cache(maxsize=None)
def model_spec(model_id: int) -> ModelSpec:
    if not 0 <= model_id < len(MODEL_TABLE):
        raise ValueError(f"model identifier {model_id} is not in 0..{len(MODEL_TABLE) - 1}")
    qubits, edges = MODEL_TABLE[model_id]
    return ModelSpec(model_id, qubits, edges)


def identity(count: int, n: int) -> torch.Tensor:
    return (torch.ones(n, dtype=torch.int64) << torch.arange(n)).expand(count, n).clone()


@lru_cache(maxsize=None)
def _row_bits(n: int) -> torch.Tensor:
    """[2^n, n]: the 0.0/1.0 entries of every possible row."""
    return ((torch.arange(1 << n).unsqueeze(1) >> torch.arange(n)) & 1).to(torch.float32)


def observation(rows: torch.Tensor, n: int) -> torch.Tensor:
    """The module's observation: entry (r, k) at position r*n + k, as 0.0/1.0."""
    # A table lookup per row: a tenth of the time of shifting out the bits, and
    # observations of successors and rollouts are taken millions of times.
    return functional.embedding(rows.reshape(-1), _row_bits(n)).reshape(rows.shape[0], n * n)


def from_dense(matrices: torch.Tensor) -> torch.Tensor:
    """[batch, n, n] 0/1 values to row masks."""
    n = matrices.shape[-1]
    weights = torch.ones(n, dtype=torch.int64) << torch.arange(n)
    return (matrices.to(torch.int64) * weights).sum(-1)


def is_identity(rows: torch.Tensor) -> torch.Tensor:
    n = rows.shape[1]
    return (rows == (torch.ones(n, dtype=torch.int64) << torch.arange(n))).all(dim=1)


def apply_actions(rows: torch.Tensor, actions: torch.Tensor, model_entry: ModelSpec) -> torch.Tensor:
    """Each matrix after its action: row q2 ^= row q1; the no-op leaves it alone."""
    control = model_entry.controls[actions]
    target = model_entry.targets[actions]
    batch = torch.arange(rows.shape[0])
    moved = rows[batch, control]
    update = torch.where(actions == model_entry.noop, torch.zeros_like(moved), moved)
    result = rows.clone()
    result[batch, target] ^= update
    return result


def successors(rows: torch.Tensor, model_entry: ModelSpec) -> torch.Tensor:
    """[batch, edges, n]: each matrix after each edge action (no-op excluded)."""
    expanded = rows.unsqueeze(1).repeat(1, len(model_entry.edges), 1)
    for index, (control, target) in enumerate(model_entry.edges):
        expanded[:, index, target] ^= rows[:, control]
    return expanded


def gumbel_actions(logits: torch.Tensor, generator: Optional[torch.Generator] = None) -> torch.Tensor:
    """The module's sampling: argmax of logits - ln(-ln u), u uniform in [0, 1)."""
    u = torch.rand(logits.shape, generator=generator, dtype=torch.float32)
    return torch.argmax(logits - torch.log(-torch.log(u)), dim=1)


def gf2_rank_full(rows: torch.Tensor) -> torch.Tensor:
    """Which matrices of the batch are invertible over GF(2)."""
    work = rows.clone()
    count, n = work.shape
    ok = torch.ones(count, dtype=torch.bool)
    index = torch.arange(count)
    for column in range(n):
        has = ((work >> column) & 1).bool()
        has[:, :column] = False
        pivot_exists = has.any(dim=1)
        ok &= pivot_exists
        pivot = torch.argmax(has.to(torch.int8), dim=1)
        pivot_row = work[index, pivot]
        # Swap the pivot into place, then clear the column everywhere else.
        current = work[:, column].clone()
        work[index, pivot] = current
        work[:, column] = pivot_row
        clear = ((work >> column) & 1).bool()
        clear[:, column] = False
        clear &= pivot_exists.unsqueeze(1)
        work ^= torch.where(clear, pivot_row.unsqueeze(1), torch.zeros_like(work))
    return ok


def random_invertible(count: int, n: int, generator: Optional[torch.Generator] = None) -> torch.Tensor:
    """Uniformly random invertible matrices (uniform 0/1 matrices, singular ones redrawn)."""
    found: List[torch.Tensor] = []
    total = 0
    while total < count:
        draw = max(64, int((count - total) * 3.6) + 16)
        rows = torch.randint(0, 1 << n, (draw, n), generator=generator, dtype=torch.int64)
        rows = rows[gf2_rank_full(rows)]
        found.append(rows)
        total += rows.shape[0]
    return torch.cat(found)[:count]


def matrices_as_lists(rows: torch.Tensor) -> List[List[float]]:
    """Row-major n*n floats, the module's `data` argument."""
    n = rows.shape[1]
    return observation(rows, n).tolist()


def apply_gates(rows: torch.Tensor, gates: Sequence[Edge]) -> torch.Tensor:
    """One matrix [n] after a gate list such as the module returns."""
    result = rows.clone()
    for control, target in gates:
        result[target] ^= result[control]
    return result
