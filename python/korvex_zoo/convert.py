"""Conversions between the module's encodings and Qiskit's objects.

Qiskit is imported only inside the functions that build or read its objects.

Encodings of the module, as read here:

- Linear function: n * n numbers, row-major; a result pair (q1, q2) is the
  row operation row q2 ^= row q1 that the engine applied to reach the identity.
- Permutation: data[k] = m when the element m ends at position k, which is the
  pattern of Qiskit's PermutationGate; result swaps exchange list positions.
- Clifford block codes: n * n codes, cell (i, j) at i * n + j is the 2 x 2 block
  whose left column is the image of X_j and right column the image of Z_j,
  top row the X component on qubit i, bottom row the Z component; code
  8 * m11 + 4 * m12 + 2 * m21 + m22. No signs.
- Pauli-network tableau: 2n x 2n bits, row-major; column j is the image of X_j,
  column n + j the image of Z_j; rows 0..n-1 are X components and rows n..2n-1
  Z components. No signs.
- Gate records (Clifford and Pauli-network results): (name, (q0, q1), (i, sign));
  "cx" (q0, q1) has control q0 and target q1; a rotation record places rotation i
  with the given sign.
- Routing: (code, (q0, q1)) with 0 cx, 1 swap, 2 cz, 3 block, 4 double cx,
  5 sequenced, 6 fence and codes from 10 for anything else.
"""

from __future__ import annotations

from typing import Any, List, Sequence, Tuple

GateRecord = Tuple[str, Tuple[int, int], Tuple[int, int]]
RoutingGate = Tuple[int, Tuple[int, int]]

# --- linear functions -------------------------------------------------------


def linear_function_data(function: Any) -> List[float]:
    """The n * n row-major 0/1 data of a LinearFunction, a Qiskit circuit of linear gates or a matrix."""
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import LinearFunction

    if isinstance(function, QuantumCircuit):
        function = LinearFunction(function)
    matrix = function.linear if isinstance(function, LinearFunction) else function
    rows = [[int(bool(value)) for value in row] for row in matrix]
    if any(len(row) != len(rows) for row in rows):
        raise ValueError("a linear function needs a square matrix")
    return [float(value) for row in rows for value in row]


def linear_function_matrix(data: Sequence[float]) -> List[List[int]]:
    n = _square_root(len(data))
    return [[int(data[r * n + c]) for c in range(n)] for r in range(n)]


def linear_function_circuit(pairs: Sequence[Tuple[int, int]], qubits: int):
    """The CX circuit implementing the matrix that the engine reduced with these row operations.

    The engine applies each (q1, q2) as row q2 ^= row q1 until the identity is
    reached, so the matrix is the product of the pairs' CX matrices in list
    order and the circuit runs them in reverse.
    """
    from qiskit import QuantumCircuit

    circuit = QuantumCircuit(qubits)
    for control, target in reversed(list(pairs)):
        circuit.cx(control, target)
    return circuit


# --- permutations -----------------------------------------------------------


def permutation_data(permutation: Any) -> List[int]:
    """The module's data of a PermutationGate (its pattern) or of a plain list."""
    pattern = getattr(permutation, "pattern", permutation)
    data = [int(value) for value in pattern]
    if sorted(data) != list(range(len(data))):
        raise ValueError("not a permutation of 0..n-1")
    return data


def permutation_gate(data: Sequence[int]):
    from qiskit.circuit.library import PermutationGate

    return PermutationGate(permutation_data(data))


def swap_circuit(swaps: Sequence[Tuple[int, int]], qubits: int):
    """The swaps of a permutation result, in order: the circuit equals PermutationGate(data)."""
    from qiskit import QuantumCircuit

    circuit = QuantumCircuit(qubits)
    for a, b in swaps:
        circuit.swap(a, b)
    return circuit


def apply_swaps(swaps: Sequence[Tuple[int, int]], qubits: int) -> List[int]:
    """The permutation data that the swaps produce from [0, 1, ..., qubits - 1]."""
    state = list(range(qubits))
    for a, b in swaps:
        state[a], state[b] = state[b], state[a]
    return state


# --- Clifford block codes ---------------------------------------------------


def clifford_codes(clifford: Any) -> List[int]:
    """The block codes of a Clifford (or of anything Qiskit's Clifford accepts, such as a circuit)."""
    from qiskit.quantum_info import Clifford

    tableau = Clifford(clifford).tableau
    n = tableau.shape[0] // 2
    codes = []
    for i in range(n):
        for j in range(n):
            m11 = tableau[j, i]  # image of X_j, X component on qubit i
            m21 = tableau[j, n + i]  # image of X_j, Z component on qubit i
            m12 = tableau[n + j, i]  # image of Z_j, X component on qubit i
            m22 = tableau[n + j, n + i]
            codes.append(8 * int(m11) + 4 * int(m12) + 2 * int(m21) + int(m22))
    return codes


def codes_clifford(codes: Sequence[int]):
    """The Clifford of block codes, with every sign positive."""
    import numpy as np
    from qiskit.quantum_info import Clifford

    n = _square_root(len(codes))
    tableau = np.zeros((2 * n, 2 * n + 1), dtype=bool)
    for i in range(n):
        for j in range(n):
            code = int(codes[i * n + j])
            if not 0 <= code < 16:
                raise ValueError(f"block code {code} out of range")
            tableau[j, i] = bool(code & 8)
            tableau[n + j, i] = bool(code & 4)
            tableau[j, n + i] = bool(code & 2)
            tableau[n + j, n + i] = bool(code & 1)
    return Clifford(tableau)


# --- Pauli-network tableaux -------------------------------------------------


def pauli_tableau(clifford: Any) -> List[int]:
    """The 4n^2 bits of a Clifford in the Pauli-network layout (no signs)."""
    from qiskit.quantum_info import Clifford

    tableau = Clifford(clifford).tableau
    size = tableau.shape[0]
    # Qiskit's row g is the image of generator g (x bits, then z bits): the transpose.
    return [int(tableau[column, row]) for row in range(size) for column in range(size)]


def tableau_clifford(bits: Sequence[int]):
    """The Clifford of a Pauli-network tableau, with every sign positive."""
    import numpy as np
    from qiskit.quantum_info import Clifford

    size = _square_root(len(bits))
    if size % 2:
        raise ValueError("a tableau has 4 n^2 entries")
    tableau = np.zeros((size, size + 1), dtype=bool)
    for row in range(size):
        for column in range(size):
            tableau[column, row] = bool(bits[row * size + column])
    return Clifford(tableau)


def rotation_label(rotation: Any) -> str:
    """A Pauli label with an optional real sign: "XZ", "-XZ" or a Qiskit Pauli."""
    label = rotation if isinstance(rotation, str) else rotation.to_label()
    body = label[1:] if label[:1] in ("+", "-") else label
    if not body or any(letter not in "IXYZ" for letter in body):
        raise ValueError(f"rotation label {label!r} is not a real-signed Pauli label")
    return label


# --- gate records -----------------------------------------------------------

_ROTATIONS = {"rx", "ry", "rz"}


def records_circuit(records: Sequence[GateRecord], qubits: int, angles: Sequence[Any] = (),
                    include_rotations: bool = True):
    """The circuit of a Clifford or Pauli-network result; rotation i gets sign * angles[i]."""
    from qiskit import QuantumCircuit

    circuit = QuantumCircuit(qubits)
    for name, (q0, q1), (index, sign) in records:
        if name == "cx":
            circuit.cx(q0, q1)
        elif name in ("h", "s", "sx"):
            getattr(circuit, name)(q0)
        elif name in _ROTATIONS:
            if include_rotations:
                getattr(circuit, name)(angles[index] if sign > 0 else -angles[index], q0)
        else:
            raise ValueError(f"unknown gate record {name!r}")
    return circuit


def pauli_layer(actual: Any, target: Any) -> List[Tuple[str, int]]:
    """The Pauli gates ("x", "y" or "z", qubit) that, applied after `actual`, give `target`.

    Raises ValueError when the two differ by more than signs.
    """
    from qiskit.quantum_info import Clifford

    actual, target = Clifford(actual), Clifford(target)
    difference = actual.adjoint().compose(target)  # first undo `actual`, then `target`
    n = difference.num_qubits
    tableau = difference.tableau
    identity = difference.symplectic_matrix
    if any(bool(identity[r, c]) != (r == c) for r in range(2 * n) for c in range(2 * n)):
        raise ValueError("the circuit does not implement the target up to Pauli gates")
    layer = []
    for qubit in range(n):
        flips_x = bool(tableau[qubit, 2 * n])  # X_q changes sign: a Z (or Y) on q
        flips_z = bool(tableau[n + qubit, 2 * n])  # Z_q changes sign: an X (or Y) on q
        if flips_x and flips_z:
            layer.append(("y", qubit))
        elif flips_x:
            layer.append(("z", qubit))
        elif flips_z:
            layer.append(("x", qubit))
    return layer


def _append_layer(circuit, layer: Sequence[Tuple[str, int]]) -> None:
    for name, qubit in layer:
        getattr(circuit, name)(qubit)


def clifford_circuit(records: Sequence[GateRecord], target: Any):
    """The circuit of a CliffordSynthesis result with the Pauli frame of `target` restored."""
    from qiskit.quantum_info import Clifford

    target = Clifford(target)
    circuit = records_circuit(records, target.num_qubits)
    _append_layer(circuit, pauli_layer(circuit, target))
    return circuit


def pauli_network_input(rotations: Sequence[Any], clifford: Any) -> Tuple[List[int], List[str]]:
    """The PauliSynthesis arguments for "these rotations, then this Clifford".

    The engine implements its rotations first and then the inverse of its
    tableau's Clifford, so it is given the tableau of the inverse.
    """
    from qiskit.quantum_info import Clifford

    return pauli_tableau(Clifford(clifford).adjoint()), [rotation_label(r) for r in rotations]


def pauli_network_circuit(records: Sequence[GateRecord], angles: Sequence[Any], clifford: Any):
    """The circuit of a PauliSynthesis result: the rotations (exp(-i angle P / 2) each), then `clifford`.

    The Clifford gates of the result implement `clifford` up to Pauli gates;
    their layer is appended at the end, where it leaves the rotations alone.
    """
    from qiskit.quantum_info import Clifford

    target = Clifford(clifford)
    circuit = records_circuit(records, target.num_qubits, angles)
    gates_only = records_circuit(records, target.num_qubits, include_rotations=False)
    _append_layer(circuit, pauli_layer(gates_only, target))
    return circuit


# --- routing ----------------------------------------------------------------

_ROUTING_CODES = {"cx": 0, "swap": 1, "cz": 2}
OTHER_BASE = 10


def routing_gates(circuit: Any) -> Tuple[List[RoutingGate], List[Any]]:
    """The routing form of a circuit of one- and two-qubit gates, and the operations of its codes >= 10.

    cx, swap and cz get codes 0, 1 and 2; every other operation gets code
    10 + its position in the returned list (equal operations share a code),
    one-qubit operations with both qubits equal. Barriers are dropped; gates
    on more than two qubits or with classical bits are refused.
    """
    gates: List[RoutingGate] = []
    operations: List[Any] = []
    for instruction in circuit.data:
        operation = instruction.operation
        qubits = [circuit.find_bit(q).index for q in instruction.qubits]
        if operation.name == "barrier":
            continue
        if instruction.clbits or not 1 <= len(qubits) <= 2:
            raise ValueError(f"cannot route {operation.name} on {len(qubits)} qubits")
        if operation.name in _ROUTING_CODES and len(qubits) == 2 and not getattr(operation, "condition", None):
            gates.append((_ROUTING_CODES[operation.name], (qubits[0], qubits[1])))
            continue
        for position, known in enumerate(operations):
            if known == operation:
                code = OTHER_BASE + position
                break
        else:
            operations.append(operation)
            code = OTHER_BASE + len(operations) - 1
        gates.append((code, (qubits[0], qubits[-1])))
    return gates, operations


def routing_circuit(gates: Sequence[RoutingGate], operations: Sequence[Any], qubits: int):
    """The circuit of routing gates; codes from 10 name entries of `operations`."""
    from qiskit import QuantumCircuit

    circuit = QuantumCircuit(qubits)
    for code, (q0, q1) in gates:
        if code == 0:
            circuit.cx(q0, q1)
        elif code == 1:
            circuit.swap(q0, q1)
        elif code == 2:
            circuit.cz(q0, q1)
        elif code == 4:
            circuit.cx(q0, q1)
            circuit.cx(q1, q0)
        elif code >= OTHER_BASE and code - OTHER_BASE < len(operations):
            operation = operations[code - OTHER_BASE]
            circuit.append(operation, [q0] if operation.num_qubits == 1 else [q0, q1])
        else:
            raise ValueError(f"routing code {code} has no operation")
    return circuit


def _square_root(length: int) -> int:
    root = int(round(length ** 0.5))
    if root * root != length:
        raise ValueError(f"{length} entries do not form a square")
    return root

