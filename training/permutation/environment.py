"""The swap environment of `PermutationSynthesis`, batched in numpy, exactly as
the engine steps it: a drawn symmetry V (W its inverse), a fair coin that
switches to the inverse permutation, the state shown relabelled
(relabelled[j] = V[state[W[j]]]) as ones at p*n + relabelled[p], the no-op at
index E, and the chosen edge (x, y) applied at (W[x], W[y]).

The generator's stream is not reproduced (the engine seeds from the operating
system); every other detail is, and the parity tests hold the two together."""

from __future__ import annotations

import sys
from collections import deque
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

import numpy as np

from training.catalogue import REPOSITORY


def _zoo():
    try:
        import korvex_zoo
    except ImportError:
        sys.path.insert(0, str(REPOSITORY / "python"))
        import korvex_zoo
    return korvex_zoo


@dataclass(frozen=True)
class ModelSpec:
    """One permutation model of the zoo, with the tables its environment needs."""

    model_id: int  # position in the catalogue
    name: str
    qubits: int
    edges: np.ndarray  # [E, 2]
    valid_perms: np.ndarray  # [m, n], V
    inverse_perms: np.ndarray  # [m, n], W
    step_limit: int
    distances: np.ndarray  # [n, n] hop distances on the coupling graph

    @property
    def edge_count(self) -> int:
        return int(self.edges.shape[0])

    @property
    def actions(self) -> int:
        return self.edge_count + 1

    @property
    def is_line(self) -> bool:
        ends = np.sort(self.edges, axis=1)
        return bool(self.edge_count == self.qubits - 1
                    and np.array_equal(ends[np.argsort(ends[:, 0])], np.stack([np.arange(self.qubits - 1),
                                                                                  np.arange(1, self.qubits)], 1)))

    @property
    def observation_length(self) -> int:
        return self.qubits * self.qubits


def hop_distances(n: int, edges: Sequence[Tuple[int, int]]) -> np.ndarray:
    neighbours: List[List[int]] = [[] for _ in range(n)]
    for a, b in edges:
        neighbours[a].append(b)
        neighbours[b].append(a)
    table = np.full((n, n), -1, dtype=np.int64)
    for source in range(n):
        table[source, source] = 0
        queue = deque([source])
        while queue:
            node = queue.popleft()
            for other in neighbours[node]:
                if table[source, other] < 0:
                    table[source, other] = table[source, node] + 1
                    queue.append(other)
    return table


def model_names() -> List[str]:
    from training.catalogue import family_entries

    return [entry.name for entry in family_entries("permutation")]


def model_spec(model_id: int) -> ModelSpec:
    name = model_names()[model_id]
    zoo_model = _zoo().default_zoo().model(name, "permutation")
    n = zoo_model.qubits
    valid = np.array(zoo_model.valid_perms, dtype=np.int64)
    inverse = np.argsort(valid, axis=1, kind="stable")
    edges = np.array(zoo_model.coupling_map, dtype=np.int64)
    return ModelSpec(model_id=model_id, name=name, qubits=n, edges=edges, valid_perms=valid,
                     inverse_perms=inverse, step_limit=zoo_model.default_n_steps,
                     distances=hop_distances(n, [tuple(e) for e in edges.tolist()]))


def inverse_rows(state: np.ndarray) -> np.ndarray:
    """The engine's inverse: indices sorted by their entry, ties in index order."""
    return np.argsort(state, axis=1, kind="stable")


def relabel(state: np.ndarray, V: np.ndarray, W: np.ndarray) -> np.ndarray:
    """relabelled[j] = V[state[W[j]]], row by row."""
    return np.take_along_axis(V, np.take_along_axis(state, W, axis=1), axis=1)


def ones_of(relabelled: np.ndarray) -> np.ndarray:
    """The observation's ones: row p holds its one in column relabelled[p]."""
    n = relabelled.shape[1]
    return np.arange(n, dtype=np.int64)[None, :] * n + relabelled


def observation(relabelled: np.ndarray) -> np.ndarray:
    """The network's input: the 0/1 matrix shifted to +-0.5, as the stored weights expect."""
    batch, n = relabelled.shape
    dense = np.full((batch, n * n), -0.5, dtype=np.float32)
    np.put_along_axis(dense, ones_of(relabelled), 0.5, axis=1)
    return dense


def solved(state: np.ndarray, qubits: int) -> np.ndarray:
    return np.all(state[:, :qubits] == np.arange(qubits)[None, :], axis=1)


class Batch:
    """Attempts in flight: the state, the inverted flag and both swap lists per row."""

    def __init__(self, model_entry: ModelSpec, targets: np.ndarray) -> None:
        self.model_entry = model_entry
        self.state = np.array(targets, dtype=np.int64, copy=True)
        self.inverted = np.zeros(len(targets), dtype=bool)
        self.front: List[List[Tuple[int, int]]] = [[] for _ in range(len(targets))]
        self.back: List[List[Tuple[int, int]]] = [[] for _ in range(len(targets))]
        self.steps = np.zeros(len(targets), dtype=np.int64)
        # Per-step draws of the rows in flight, kept for apply().
        self.V: Optional[np.ndarray] = None
        self.W: Optional[np.ndarray] = None

    def draw(self, rows: np.ndarray, random: np.random.Generator) -> np.ndarray:
        """Steps 4-6 for `rows`: the symmetry, the coin, the relabelled state."""
        model_entry = self.model_entry
        k = random.integers(0, len(model_entry.valid_perms), size=len(rows))
        coin = random.random(len(rows)) < 0.5
        return self.draw_with(rows, k, coin)

    def draw_with(self, rows: np.ndarray, k: np.ndarray, coin: np.ndarray) -> np.ndarray:
        model_entry = self.model_entry
        self.V = model_entry.valid_perms[k]
        self.W = model_entry.inverse_perms[k]
        flip = rows[coin]
        if len(flip):
            self.state[flip] = inverse_rows(self.state[flip])
            self.inverted[flip] = ~self.inverted[flip]
        return relabel(self.state[rows], self.V, self.W)

    def apply(self, rows: np.ndarray, actions: np.ndarray) -> None:
        """Steps 9-11: the chosen edge (x, y) of the relabelled frame acts at (W[x], W[y])."""
        model_entry = self.model_entry
        E = model_entry.edge_count
        assert self.W is not None
        for i, (row, action) in enumerate(zip(rows.tolist(), actions.tolist())):
            self.steps[row] += 1
            if action == E:
                continue
            if action > E:
                raise AssertionError("action beyond the coupling map")
            x, y = model_entry.edges[action]
            if x == y:
                continue
            s, t = int(self.W[i, x]), int(self.W[i, y])
            (self.front if self.inverted[row] else self.back)[row].append((s, t))
            self.state[row, s], self.state[row, t] = self.state[row, t], self.state[row, s]

    def result(self, row: int) -> List[Tuple[int, int]]:
        return self.front[row] + self.back[row][::-1]


def swap_metrics(swaps: Sequence[Tuple[int, int]], qubits: int) -> Tuple[int, int]:
    """(depth, count): the key `run` ranks attempts by."""
    layer = [0] * qubits
    depth = 0
    for s, t in swaps:
        level = max(layer[s], layer[t]) + 1
        layer[s] = layer[t] = level
        depth = max(depth, level)
    return depth, len(swaps)


def apply_swaps(n: int, swaps: Sequence[Tuple[int, int]]) -> List[int]:
    state = list(range(n))
    for a, b in swaps:
        state[a], state[b] = state[b], state[a]
    return state


def random_permutations(n: int, count: int, seed: int) -> np.ndarray:
    random = np.random.default_rng(seed)
    return np.stack([random.permutation(n) for _ in range(count)]).astype(np.int64)
