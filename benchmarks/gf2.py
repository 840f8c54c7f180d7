"""GF(2) matrices in numpy: uniform invertible targets and the matrix a CNOT list computes."""

from __future__ import annotations

from typing import Iterable, Sequence, Tuple

import numpy as np


def rank(matrix: np.ndarray) -> int:
    work = (np.asarray(matrix) & 1).astype(np.uint8)
    rows, columns = work.shape
    rank_found = 0
    for column in range(columns):
        pivots = np.nonzero(work[rank_found:, column])[0]
        if pivots.size == 0:
            continue
        pivot = rank_found + int(pivots[0])
        work[[rank_found, pivot]] = work[[pivot, rank_found]]
        below = np.nonzero(work[:, column])[0]
        for row in below:
            if row != rank_found:
                work[row] ^= work[rank_found]
        rank_found += 1
        if rank_found == rows:
            break
    return rank_found


def random_invertible(n: int, rng: np.random.Generator) -> np.ndarray:
    """A uniformly random matrix of GL(n, 2): uniform 0/1 matrices, singular ones rejected."""
    while True:
        candidate = rng.integers(0, 2, size=(n, n), dtype=np.uint8)
        if rank(candidate) == n:
            return candidate


def apply_row_operations(matrix: np.ndarray, pairs: Iterable[Sequence[int]]) -> np.ndarray:
    """Row q2 ^= row q1 for each (q1, q2) in order (the CNOT q1 -> q2 applied after the matrix)."""
    work = np.array(matrix, dtype=np.uint8, copy=True)
    for control, target in pairs:
        work[target] ^= work[control]
    return work


def circuit_matrix(n: int, cnots: Iterable[Tuple[int, int]]) -> np.ndarray:
    """The GF(2) matrix of a CNOT circuit given in time order (x_target ^= x_control)."""
    return apply_row_operations(np.eye(n, dtype=np.uint8), cnots)


def is_identity(matrix: np.ndarray) -> bool:
    return bool(np.array_equal(matrix, np.eye(matrix.shape[0], dtype=matrix.dtype)))


def encode(matrix: np.ndarray) -> int:
    """Row r at bits r*n .. r*n+n-1, column k at bit k of its row (the optimal-count table's index)."""
    n = matrix.shape[0]
    code = 0
    for r in range(n):
        for k in range(n):
            if matrix[r, k] & 1:
                code |= 1 << (r * n + k)
    return code
