"""Action lists, relabellings and action permutations of the three configurable families.

How each engine shows a state to its policy under symmetry k, and so what an
output seen under symmetry k means on the real qubits:

- Permutation: with V the valid permutation and W its inverse, the policy sees
  relabelled[j] = V[state[W[j]]], so its position x is real position W[x];
  the edge (x, y) it picks is swapped at (W[x], W[y]).
- Clifford: the valid permutation p is a permutation of the n * n cells and
  the policy sees obs[i] = codes[p[i]]. Built from a qubit automorphism s as
  p[a * n + b] = s[a] * n + s[b], cell (a, b) of the observation is cell
  (s[a], s[b]) of the tableau: the policy's qubit a is real qubit s[a].
- Pauli network: the valid permutation s is a qubit permutation and the policy
  sees rows and columns s[q] (and n + s[q]) of the matrix at q: again its
  qubit a is real qubit s[a].

act_perms[k][t] is the index of the action that output t, chosen under
symmetry k, means on the real qubits. For Clifford and Pauli models it is
action t with every qubit q replaced by s[q]; for permutation models it is the
edge {W[x], W[y]} of the coupling map.
"""

from __future__ import annotations

from typing import Dict, List, Sequence, Tuple

from .graphs import Edge, Permutation, inverse, normalized_edges

GateSpec = Tuple[str, List[int]]


def clifford_actions(qubits: int, edges: Sequence[Edge]) -> List[GateSpec]:
    """h on every qubit, s on every qubit, then cx both ways on every edge."""
    return _single_qubit_actions(qubits, ("h", "s")) + _cx_actions(edges)


def pauli_actions(qubits: int, edges: Sequence[Edge]) -> List[GateSpec]:
    """h, s and sx on every qubit, then cx both ways on every edge."""
    return _single_qubit_actions(qubits, ("h", "s", "sx")) + _cx_actions(edges)


def _single_qubit_actions(qubits: int, names: Sequence[str]) -> List[GateSpec]:
    return [(name, [q]) for name in names for q in range(qubits)]


def _cx_actions(edges: Sequence[Edge]) -> List[GateSpec]:
    actions: List[GateSpec] = []
    for a, b in edges:
        actions.append(("cx", [a, b]))
        actions.append(("cx", [b, a]))
    return actions


def relabelled_action_permutation(actions: Sequence[GateSpec], qubit_map: Sequence[int]) -> List[int]:
    """For every action t, the index of action t with each qubit q replaced by qubit_map[q]."""
    index: Dict[Tuple[str, Tuple[int, ...]], int] = {}
    for position, (name, qubits) in enumerate(actions):
        index[(name, tuple(qubits))] = position
    result = []
    for name, qubits in actions:
        key = (name, tuple(qubit_map[q] for q in qubits))
        if key not in index:
            raise ValueError(f"relabelled action {key} is not an action of the model")
        result.append(index[key])
    return result


def cell_permutation(qubit_map: Sequence[int]) -> List[int]:
    """The observation cell order of a Clifford model for a qubit automorphism."""
    n = len(qubit_map)
    return [qubit_map[a] * n + qubit_map[b] for a in range(n) for b in range(n)]


def qubit_map_of_cells(cells: Sequence[int], qubits: int) -> Permutation:
    """The qubit automorphism a Clifford cell permutation was built from (read off its diagonal)."""
    return [cells[a * qubits + a] // qubits for a in range(qubits)]


def permutation_edge_map(edges: Sequence[Edge], valid_perm: Sequence[int]) -> List[int]:
    """For every edge index t, the index of the real edge swapped when the policy picks t under valid_perm."""
    back = inverse(valid_perm)
    index = {edge: position for position, edge in enumerate(normalized_edges_in_order(edges))}
    result = []
    for x, y in edges:
        real = (min(back[x], back[y]), max(back[x], back[y]))
        if real not in index:
            raise ValueError(f"edge ({x}, {y}) maps to ({back[x]}, {back[y]}), not a coupling edge")
        result.append(index[real])
    return result


def normalized_edges_in_order(edges: Sequence[Edge]) -> List[Edge]:
    """Each edge as (low, high), keeping the list order (unlike normalized_edges)."""
    if len(normalized_edges(edges)) != len(edges):
        raise ValueError("coupling map has a repeated edge")
    return [(min(a, b), max(a, b)) for a, b in edges]
