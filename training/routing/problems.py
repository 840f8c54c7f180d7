"""Training problems: coupling maps and circuit kinds. The evaluation is the
benchmark harness's routing family, whose circuits come from its own streams
(seed 2026 and its row labels), which the trainer never draws (its seeds are
[1, episode] and [1, 7, episode] and [1, 8, episode])."""

from __future__ import annotations

from collections import deque
from typing import Dict, List, Sequence, Tuple

import numpy as np

Edge = Tuple[int, int]
Gate = Tuple[int, Tuple[int, int]]

HEAVY_HEX_27: List[Edge] = [
    (0, 1), (1, 2), (1, 4), (2, 3), (3, 5), (4, 7), (5, 8), (6, 7), (7, 10), (8, 9), (8, 11), (10, 12), (11, 14),
    (12, 13), (12, 15), (13, 14), (14, 16), (15, 18), (16, 19), (17, 18), (18, 21), (19, 20), (19, 22), (21, 23),
    (22, 25), (23, 24), (24, 25), (25, 26)]


def grid(rows: int, cols: int) -> Tuple[int, List[Edge]]:
    edges = []
    for r in range(rows):
        for c in range(cols):
            q = r * cols + c
            if c + 1 < cols:
                edges.append((q, q + 1))
            if r + 1 < rows:
                edges.append((q, q + cols))
    return rows * cols, edges


def ring(n: int) -> Tuple[int, List[Edge]]:
    return n, [(i, (i + 1) % n) for i in range(n)]


def line(n: int) -> Tuple[int, List[Edge]]:
    return n, [(i, i + 1) for i in range(n - 1)]


def heavy_hex(distance: int) -> Tuple[int, List[Edge]]:
    from qiskit.transpiler import CouplingMap

    cmap = CouplingMap.from_heavy_hex(distance)
    return len(cmap.physical_qubits), sorted({(min(a, b), max(a, b)) for a, b in cmap.get_edges()})


def training_maps() -> Dict[str, Tuple[int, List[Edge]]]:
    return {
        "heavy-hex 27": (27, HEAVY_HEX_27),
        "heavy-hex 57": heavy_hex(5),
        "grid 4x4": grid(4, 4),
        "grid 5x5": grid(5, 5),
        "grid 6x6": grid(6, 6),
        "grid 3x7": grid(3, 7),
        "ring 16": ring(16),
        "line 12": line(12),
    }


def distances(n: int, edges: Sequence[Edge]) -> np.ndarray:
    neighbours: List[List[int]] = [[] for _ in range(n)]
    for a, b in edges:
        neighbours[a].append(b)
        neighbours[b].append(a)
    table = np.full((n, n), 10 ** 6, dtype=np.int64)
    for source in range(n):
        table[source, source] = 0
        queue = deque([source])
        while queue:
            here = queue.popleft()
            for there in neighbours[here]:
                if table[source, there] > table[source, here] + 1:
                    table[source, there] = table[source, here] + 1
                    queue.append(there)
    return table


def _code(rng: np.random.Generator) -> int:
    return 0 if rng.random() < 0.8 else 2


def random_gates(n: int, count: int, rng: np.random.Generator) -> List[Gate]:
    return [(_code(rng), tuple(int(v) for v in rng.choice(n, size=2, replace=False))) for _ in range(count)]


def qft_like(n: int, rng: np.random.Generator) -> List[Gate]:
    """All pairs in QFT order on a random subset of the qubits."""
    width = int(rng.integers(min(6, n), min(n, 20) + 1))
    qubits = [int(v) for v in rng.choice(n, size=width, replace=False)]
    return [(0, (qubits[i], qubits[j])) for i in range(width) for j in range(i + 1, width)]


def brickwork(n: int, count: int, rng: np.random.Generator) -> List[Gate]:
    """Layers of disjoint random pairs (quantum-volume-like), several gates per pair."""
    gates: List[Gate] = []
    while len(gates) < count:
        order = rng.permutation(n)
        for k in range(0, n - 1, 2):
            a, b = int(order[k]), int(order[k + 1])
            gates.extend([(0, (a, b)), (0, (b, a))] if rng.random() < 0.5 else [(_code(rng), (a, b))])
    return gates[:count]


def local_chain(n: int, count: int, rng: np.random.Generator) -> List[Gate]:
    """Nearest neighbours in a random relabelling: easy for a good layout, not for the trivial one."""
    labels = rng.permutation(n)
    gates = []
    for _ in range(count):
        i = int(rng.integers(0, n - 1))
        gates.append((_code(rng), (int(labels[i]), int(labels[i + 1]))))
    return gates


OPAQUE = 10  # codes from here are gates no tool may cancel or merge, one code per gate


def region(n: int, edges: Sequence[Edge], width: int, rng: np.random.Generator) -> List[int]:
    """`width` physical qubits: the first ones (where the trivial layout puts a narrow
    circuit) or, half the time, a breadth-first region from a random root (where a
    compact start layout puts it)."""
    if rng.random() < 0.5:
        return list(range(width))
    neighbours: List[List[int]] = [[] for _ in range(n)]
    for a, b in edges:
        neighbours[a].append(b)
        neighbours[b].append(a)
    root = int(rng.integers(n))
    order, seen, queue = [], {root}, deque([root])
    while queue and len(order) < width:
        here = queue.popleft()
        order.append(here)
        for there in rng.permutation(neighbours[here]):
            if int(there) not in seen:
                seen.add(int(there))
                queue.append(int(there))
    return order


def quantum_volume_like(n: int, edges: Sequence[Edge], rng: np.random.Generator) -> List[Gate]:
    """Square quantum volume on w <= n qubits of the device: w layers of disjoint random
    pairs, each block one opaque gate, as the harness codes Qiskit's QuantumVolume; the
    rest of the device stays idle."""
    width = int(rng.integers(min(8, n), min(n, 20) + 1))
    qubits = region(n, edges, width, rng)
    gates: List[Gate] = []
    for _ in range(width):
        order = rng.permutation(qubits)
        for k in range(0, width - 1, 2):
            gates.append((OPAQUE + len(gates), (int(order[k]), int(order[k + 1]))))
    return gates


def training_circuit(n: int, edges: Sequence[Edge], rng: np.random.Generator) -> List[Gate]:
    """A circuit of the training mix on the map with `n` qubits and `edges`."""
    kind = rng.random()
    count = int(rng.integers(2 * n, 10 * n + 1))
    count = min(count, 400)
    if kind < 0.4:
        return random_gates(n, count, rng)
    if kind < 0.55:
        return qft_like(n, rng)
    if kind < 0.75:
        return brickwork(n, count, rng)
    if kind < 0.9:
        return local_chain(n, count, rng)
    # A tenth, taken from the random share: the harness's quantum-volume rows (opaque
    # blocks on 16 qubits of a larger device) were the one kind cloning never showed, and
    # the clone agreed with the expert there least.
    return quantum_volume_like(n, edges, rng)
