"""Starting a larger Clifford model from a trained smaller one.

Every Clifford network of 4 to 9 qubits outside the three "mc_ft" models has
the same hidden widths (512, 256), so a trained 4-qubit line or T can start a
6-qubit model: the smaller tree is placed on the larger one, edges onto
edges, and the network reads the cells of its own qubits. The convolution
works cell by cell and is copied; the first dense layer reads each embedded
cell's 16 channels where the smaller one read them and gives the other cells
no weight; the hidden layers are copied; each gate the smaller model has keeps
its output on the qubits it was placed on, the other gates start with no
weight and the mean bias of their kind, and the no-op keeps its own. On a
tableau that acts only on the placed qubits, seen without relabelling, the
larger network scores the smaller one's gates as the smaller one does.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Tuple

import numpy as np
import torch

from training.clifford.environment import ModelSpec

Embedding = Dict[int, int]  # qubit of the smaller tree -> qubit of the larger


def _neighbours(model: ModelSpec) -> List[set]:
    result: List[set] = [set() for _ in range(model.qubits)]
    for a, b in model.edges.tolist():
        result[a].add(b)
        result[b].add(a)
    return result


def tree_embedding(small: ModelSpec, large: ModelSpec) -> Optional[Embedding]:
    """A map of the smaller tree's qubits into the larger tree that takes edges onto edges; the
    identity when it fits, else the first in lexicographic order; None when there is none."""
    if small.qubits > large.qubits:
        return None
    small_next, large_next = _neighbours(small), _neighbours(large)
    if all(b in large_next[a] for a in range(small.qubits) for b in small_next[a]):
        return {q: q for q in range(small.qubits)}
    # Place the smaller tree breadth-first from qubit 0: each qubit after the first has a placed
    # neighbour, whose image's free neighbours are its only choices.
    order, parent = [0], {0: None}
    for q in order:
        for r in sorted(small_next[q]):
            if r not in parent:
                parent[r] = q
                order.append(r)

    def place(depth: int, mapping: Embedding, used: set) -> Optional[Embedding]:
        if depth == len(order):
            return dict(mapping)
        q = order[depth]
        choices = range(large.qubits) if parent[q] is None else sorted(large_next[mapping[parent[q]]])
        for image in choices:
            if image in used or any(r in mapping and mapping[r] not in large_next[image] for r in small_next[q]):
                continue
            mapping[q] = image
            used.add(image)
            found = place(depth + 1, mapping, used)
            if found is not None:
                return found
            del mapping[q]
            used.discard(image)
        return None

    return place(0, {}, set())


def _gate_key(model: ModelSpec, action: int) -> Tuple[int, int, int]:
    return int(model.kinds[action]), int(model.first[action]), int(model.second[action])


def embed_policy(small_state: Dict[str, torch.Tensor], small: ModelSpec, large: ModelSpec,
                 fresh: Dict[str, torch.Tensor], embedding: Embedding) -> Dict[str, torch.Tensor]:
    """The larger model's state dict: `small_state` placed along `embedding`; `fresh` (a new
    larger network's state dict) gives the shapes. Hidden widths must agree."""
    if small_state["5.weight"].shape != fresh["5.weight"].shape:
        raise ValueError(f"{small.name} and {large.name} have different hidden widths")
    n, m = small.qubits, large.qubits
    state = {name: tensor.clone() for name, tensor in fresh.items()}
    for name in ("0.weight", "0.bias", "3.bias", "5.weight", "5.bias"):
        state[name] = small_state[name].clone()
    first = torch.zeros_like(fresh["3.weight"])
    for channel in range(16):
        for i in range(n):
            for j in range(n):
                first[:, channel * m * m + embedding[i] * m + embedding[j]] = \
                    small_state["3.weight"][:, channel * n * n + i * n + j]
    state["3.weight"] = first
    placed = {}
    for action in range(small.action_count):
        kind, q0, q1 = _gate_key(small, action)
        placed[(kind, embedding[q0], embedding[q1])] = action
    small_bias = small_state["7.bias"]
    mean_bias = {kind: float(np.mean([float(small_bias[a]) for a in range(small.action_count)
                                      if int(small.kinds[a]) == kind])) for kind in set(small.kinds.tolist())}
    last = torch.zeros_like(fresh["7.weight"])
    last_bias = torch.zeros_like(fresh["7.bias"])
    for action in range(large.action_count):
        key = _gate_key(large, action)
        if key in placed:
            last[action] = small_state["7.weight"][placed[key]]
            last_bias[action] = small_bias[placed[key]]
        else:
            last_bias[action] = mean_bias.get(key[0], 0.0)
    last[large.action_count] = small_state["7.weight"][small.action_count]
    last_bias[large.action_count] = small_bias[small.action_count]
    state["7.weight"], state["7.bias"] = last, last_bias
    return state
