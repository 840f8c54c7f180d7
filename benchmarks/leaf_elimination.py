"""A connectivity-aware Clifford baseline: disentangle one leaf of the tree at a time.

Gates are applied after the Clifford C until it is a Pauli: for a leaf l, the
images P = C X_l C^dag and Q = C Z_l C^dag are turned into X_l and Z_l with
gates on tree edges (single-qubit gates make P all-X, CNOTs fold it towards l
in post-order; then Q, with P = X_l kept, the same way in Z). Qubit l is then
free, the leaf is dropped and the rest is a smaller tree. At each step the
leaf that costs the fewest CNOTs is taken. Signs are ignored while reducing
and restored at the end with a layer of Paulis.

The tableau is Qiskit's symplectic matrix without signs: rows are the images
of X_0..X_{n-1}, Z_0..Z_{n-1}; columns the x bits, then the z bits.
"""

from __future__ import annotations

from typing import Dict, List, Sequence, Set, Tuple

import numpy as np

Gate = Tuple[str, Tuple[int, ...]]


def _apply(table: np.ndarray, gate: Gate, n: int) -> None:
    name, qubits = gate
    if name == "h":
        (q,) = qubits
        table[:, [q, n + q]] = table[:, [n + q, q]]
    elif name == "s":
        (q,) = qubits
        table[:, n + q] ^= table[:, q]
    else:  # cx
        c, t = qubits
        table[:, t] ^= table[:, c]
        table[:, n + c] ^= table[:, n + t]


def _post_order(root: int, neighbours: Dict[int, Set[int]]) -> List[Tuple[int, int]]:
    """(node, parent) pairs with every node after all of its descendants, the root left out."""
    order: List[Tuple[int, int]] = []
    stack = [(root, -1, False)]
    while stack:
        node, parent, done = stack.pop()
        if done:
            if parent >= 0:
                order.append((node, parent))
            continue
        stack.append((node, parent, True))
        for other in neighbours[node]:
            if other != parent:
                stack.append((other, node, False))
    return order


def _disentangle(table: np.ndarray, leaf: int, n: int, neighbours: Dict[int, Set[int]]) -> List[Gate]:
    gates: List[Gate] = []

    def do(gate: Gate) -> None:
        gates.append(gate)
        _apply(table, gate, n)

    order = _post_order(leaf, neighbours)
    qubits = [leaf] + [node for node, _ in order]
    p, q = leaf, n + leaf  # rows of the images of X_leaf and Z_leaf
    # P all-X on its support.
    for v in qubits:
        x, z = table[p, v], table[p, n + v]
        if z and not x:
            do(("h", (v,)))
        elif z and x:
            do(("s", (v,)))
    # Fold P's X onto the leaf.
    for v, parent in order:
        if table[p, v]:
            if not table[p, parent]:
                do(("cx", (v, parent)))
            do(("cx", (parent, v)))
    # Q now anticommutes with X_leaf: Z or Y there; make it Z keeping X_leaf.
    if table[q, leaf]:
        for name in ("h", "s", "h"):
            do((name, (leaf,)))
    # Q all-Z elsewhere, then folded onto the leaf; no gate here disturbs X_leaf.
    for v in qubits[1:]:
        x, z = table[q, v], table[q, n + v]
        if x and z:
            do(("s", (v,)))
            do(("h", (v,)))
        elif x:
            do(("h", (v,)))
    for v, parent in order:
        if table[q, n + v]:
            if parent != leaf and not table[q, n + parent]:
                do(("cx", (parent, v)))
            do(("cx", (v, parent)))
    return gates


def synthesize(clifford, edges: Sequence[Tuple[int, int]]):
    """A circuit of h, s, sdg, cx (cx on tree edges) and Paulis implementing the Clifford exactly."""
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Clifford

    n = clifford.num_qubits
    table = np.array(clifford.symplectic_matrix, dtype=bool)
    neighbours: Dict[int, Set[int]] = {q: set() for q in range(n)}
    for a, b in edges:
        neighbours[a].add(b)
        neighbours[b].add(a)
    applied: List[Gate] = []
    while neighbours:
        leaves = [q for q, near in neighbours.items() if len(near) <= 1]
        best = None
        for leaf in leaves:
            trial = table.copy()
            gates = _disentangle(trial, leaf, n, neighbours)
            cost = sum(1 for name, _ in gates if name == "cx")
            if best is None or cost < best[0]:
                best = (cost, leaf, trial, gates)
        _, leaf, table, gates = best
        applied.extend(gates)
        for other in neighbours.pop(leaf):
            neighbours[other].discard(leaf)
    if not np.array_equal(table, np.eye(2 * n, dtype=bool)):
        raise AssertionError("leaf elimination did not reach the identity")
    # The gates applied after C give a Pauli; C is their inverses in reverse, then that Pauli.
    circuit = QuantumCircuit(n)
    for name, qubits in reversed(applied):
        {"h": circuit.h, "s": circuit.sdg, "cx": circuit.cx}[name](*qubits)
    difference = Clifford(circuit).adjoint().compose(Clifford(clifford))
    for qubit in range(n):
        flips_x = bool(difference.phase[qubit])  # X_q changes sign: a Z on q
        flips_z = bool(difference.phase[n + qubit])
        if flips_x and flips_z:
            circuit.y(qubit)
        elif flips_x:
            circuit.z(qubit)
        elif flips_z:
            circuit.x(qubit)
    return circuit


def _fold_to_z(pauli_x: np.ndarray, pauli_z: np.ndarray, root: int, neighbours: Dict[int, Set[int]]) -> List[Gate]:
    """Gates on tree edges that turn a Pauli (x and z bits) into Z on `root` alone, up to sign."""
    x, z = pauli_x.copy(), pauli_z.copy()
    gates: List[Gate] = []

    def do(gate: Gate) -> None:
        gates.append(gate)
        name, qubits = gate
        if name == "h":
            (q,) = qubits
            x[q], z[q] = z[q], x[q]
        elif name == "s":
            (q,) = qubits
            z[q] ^= x[q]
        else:
            c, t = qubits
            x[t] ^= x[c]
            z[c] ^= z[t]

    for q in range(len(x)):
        if x[q] and z[q]:
            do(("s", (q,)))
            do(("h", (q,)))
        elif x[q]:
            do(("h", (q,)))
    for v, parent in _post_order(root, neighbours):
        if z[v]:
            if parent != root and not z[parent]:
                do(("cx", (parent, v)))
            do(("cx", (v, parent)))
    return gates


def synthesize_network(labels: Sequence[str], angles: Sequence[float], clifford, edges: Sequence[Tuple[int, int]]):
    """Rotations exp(-i angle P / 2) in order, then the Clifford: each rotation's Pauli, seen through the
    Clifford gates placed so far, is folded onto one qubit of the tree (the cheapest) and rotated there; the
    Clifford left at the end is synthesized by leaf elimination."""
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Clifford, Pauli

    n = clifford.num_qubits
    neighbours: Dict[int, Set[int]] = {q: set() for q in range(n)}
    for a, b in edges:
        neighbours[a].add(b)
        neighbours[b].add(a)
    circuit = QuantumCircuit(n)
    frame = Clifford(QuantumCircuit(n))  # the Clifford gates placed so far
    for label, angle in zip(labels, angles):
        seen = Pauli(label).evolve(frame, frame="s")
        support = [q for q in range(n) if seen.x[q] or seen.z[q]]
        best = None
        for root in support:
            gates = _fold_to_z(seen.x, seen.z, root, neighbours)
            cost = sum(1 for name, _ in gates if name == "cx")
            if best is None or cost < best[0]:
                best = (cost, root, gates)
        _, root, gates = best
        step = QuantumCircuit(n)
        for name, qubits in gates:
            getattr(step, name)(*qubits)
        frame = frame.compose(Clifford(step))
        folded = Pauli(label).evolve(frame, frame="s")
        single = Pauli("I" * (n - 1 - root) + "Z" + "I" * root)
        sign = 1.0 if folded == single else -1.0
        if not (folded == single or folded == -single):
            raise AssertionError("a rotation did not fold onto one qubit")
        circuit.compose(step, inplace=True)
        circuit.rz(sign * angle, root)
    circuit.compose(synthesize(frame.adjoint().compose(clifford), edges), inplace=True)
    return circuit
