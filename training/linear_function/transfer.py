"""Warm starts of a tree's policy from the policy of a tree one qubit smaller.

Most trees of n qubits are a tree of n - 1 qubits with one more leaf. A policy
trained on the smaller tree already reduces every matrix of that subtree; the
larger network starts as that policy on the subtree's rows and columns, with
zero weight on the new qubit's inputs and outputs, and training then only has
to teach it the leaf. From scratch, a 9-qubit policy spends its first hours
wandering to the step cap.
"""

from __future__ import annotations

import itertools
from typing import Dict, Optional, Sequence, Tuple

import torch
from torch import nn

from training.linear_function.environment import ModelSpec

Embedding = Dict[int, int]  # qubit of the smaller tree -> qubit of the larger


def undirected(model_entry: ModelSpec) -> frozenset:
    return frozenset((min(a, b), max(a, b)) for a, b in model_entry.edges)


def leaf_embedding(small: ModelSpec, large: ModelSpec, search: bool = True) -> Optional[Embedding]:
    """A map of the smaller tree onto the larger one without one of its leaves, edges onto
    edges; None when there is none. Maps that keep the qubits' order come first (the
    leaf's removal shifts the labels above it down); with `search` the others are tried
    by brute force, which n - 1 <= 8 qubits allows."""
    if large.qubits != small.qubits + 1:
        return None
    small_edges, large_edges = undirected(small), undirected(large)
    leaves = [q for q in range(large.qubits) if sum(q in edge for edge in large_edges) == 1]

    def fits(mapping: Sequence[int]) -> bool:
        return all((min(mapping[a], mapping[b]), max(mapping[a], mapping[b])) in large_edges for a, b in small_edges)

    for leaf in leaves:
        kept = [q for q in range(large.qubits) if q != leaf]
        if fits(kept):
            return dict(enumerate(kept))
    if not search:
        return None
    small_degrees = sorted(sum(q in edge for edge in small_edges) for q in range(small.qubits))
    for leaf in leaves:
        kept = [q for q in range(large.qubits) if q != leaf]
        rest = {edge for edge in large_edges if leaf not in edge}
        if sorted(sum(q in edge for edge in rest) for q in kept) != small_degrees:
            continue
        for order in itertools.permutations(kept):
            if fits(order):
                return dict(enumerate(order))
    return None


def embed_smaller(policy: nn.Sequential, large: ModelSpec, small_state: Dict[str, torch.Tensor], small: ModelSpec,
                  embedding: Embedding) -> None:
    """Loads into `policy` (the larger tree's) the smaller policy `small_state` along `embedding`:
    the first layer reads the embedded rows and columns and nothing of the new qubit, the
    hidden layers are copied, each embedded edge keeps its output row, the new edges start
    at zero weight with the mean bias of the others, and the no-op keeps its own."""
    state = {name: tensor.clone() for name, tensor in policy.state_dict().items()}
    n, m = small.qubits, large.qubits
    first = torch.zeros_like(state["0.weight"])
    for r, k in itertools.product(range(n), range(n)):
        first[:, embedding[r] * m + embedding[k]] = small_state["0.weight"][:, r * n + k]
    state["0.weight"] = first
    for name in ("0.bias", "2.weight", "2.bias"):
        state[name] = small_state[name].clone()
    small_rows = {(embedding[c], embedding[t]): index for index, (c, t) in enumerate(small.edges)}
    edge_bias = small_state["4.bias"][: small.noop].mean()
    last, last_bias = torch.zeros_like(state["4.weight"]), torch.full_like(state["4.bias"], float(edge_bias))
    for index, edge in enumerate(large.edges):
        if edge in small_rows:
            last[index] = small_state["4.weight"][small_rows[edge]]
            last_bias[index] = small_state["4.bias"][small_rows[edge]]
    last[large.noop] = small_state["4.weight"][small.noop]
    last_bias[large.noop] = small_state["4.bias"][small.noop]
    state["4.weight"], state["4.bias"] = last, last_bias
    policy.load_state_dict(state)


def smaller_source(large: ModelSpec, candidates: Sequence[ModelSpec]) -> Optional[Tuple[ModelSpec, Embedding]]:
    """The first of `candidates` (trees one qubit smaller) that embeds into `large`, those
    that embed keeping the qubits' order first."""
    for search in (False, True):
        for small in candidates:
            embedding = leaf_embedding(small, large, search)
            if embedding is not None:
                return small, embedding
    return None

