"""Optimal CNOT counts on a coupling map by breadth-first search over GL(n, 2), n <= 5.

A matrix is a bit-packed int (gf2.encode: n*n <= 25 bits), so the distance
table is one byte per possible code: 2^25 bytes (32 MiB) for n = 5, of which
|GL(5, 2)| = 9,999,360 entries are reached. Every CNOT is self-inverse, so the
distance from the identity to M is also the fewest CNOTs that reduce M to the
identity, i.e. the optimal CNOT count of M. Each BFS level applies every edge
to the whole frontier at once in numpy. Tables are cached under the build tree.
"""

from __future__ import annotations

import hashlib
import time
from pathlib import Path
from typing import Sequence, Tuple

import numpy as np

UNREACHED = 255


def table_path(cache: Path, n: int, edges: Sequence[Tuple[int, int]]) -> Path:
    key = hashlib.sha256(repr((n, sorted(edges))).encode()).hexdigest()[:16]
    return cache / f"linear-optimal-n{n}-{key}.npy"


def distance_table(n: int, edges: Sequence[Tuple[int, int]]) -> np.ndarray:
    """dist[code] = fewest CNOTs from `edges` (directed, control -> target) that make the identity into the matrix."""
    if n * n > 25:
        raise ValueError("the exhaustive table is limited to n <= 5")
    size = 1 << (n * n)
    distance = np.full(size, UNREACHED, dtype=np.uint8)
    identity = sum(1 << (r * n + r) for r in range(n))
    distance[identity] = 0
    frontier = np.array([identity], dtype=np.uint32)
    row_mask = np.uint32((1 << n) - 1)
    level = 0
    while frontier.size:
        level += 1
        if level >= UNREACHED:
            raise RuntimeError("BFS deeper than the table's byte range")
        for control, target in edges:
            shift_control = np.uint32(control * n)
            shift_target = np.uint32(target * n)
            neighbours = frontier ^ (((frontier >> shift_control) & row_mask) << shift_target)
            fresh = neighbours[distance[neighbours] == UNREACHED]
            distance[fresh] = level
        frontier = np.flatnonzero(distance == level).astype(np.uint32)
    return distance


def cached_distance_table(cache: Path, n: int, edges: Sequence[Tuple[int, int]]) -> Tuple[np.ndarray, float, bool]:
    """The table, the seconds spent computing it (0 when read from the cache) and whether it was cached."""
    path = table_path(cache, n, edges)
    if path.exists():
        return np.load(path), 0.0, True
    start = time.perf_counter()
    table = distance_table(n, edges)
    seconds = time.perf_counter() - start
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_suffix(".tmp.npy")
    np.save(temporary, table)
    temporary.replace(path)
    return table, seconds, False


def mean_over_group(table: np.ndarray) -> Tuple[float, int]:
    """The exact mean optimal count over all of GL(n, 2), and the group's order."""
    reached = table[table != UNREACHED]
    return float(reached.mean(dtype=np.float64)), int(reached.size)
