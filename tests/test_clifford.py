"""CliffordSynthesis end to end, checked with Qiskit's Clifford tableau.

The module reads the block codes of an n-qubit Clifford as follows: block
(i, j) has its left column in the image of X_j and its right column in the
image of Z_j, its top row being the X component on qubit i and its bottom row
the Z component; code = 8 m11 + 4 m12 + 2 m21 + m22. A successful result
implements the encoded operator up to a layer of Pauli gates.
"""

import itertools
import random
from typing import List, Sequence, Tuple

import pytest

import korvex

qiskit = pytest.importorskip("qiskit")
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.quantum_info import Clifford  # noqa: E402

MODELS_PATH = "/models/clifford-ai-models"
THREE_QUBIT_MODEL = "mc_ft_3qL_v2"
IDENTITY_3 = [9, 0, 0, 0, 9, 0, 0, 0, 9]

Gate = Tuple[str, List[int]]

# h and s on every qubit of the 3-qubit line, cx both ways on each edge: the
# 10 actions of the model's 11 outputs (the last one is the no-op).
LINE_ACTIONS: List[Gate] = [
    ("h", [0]), ("s", [0]), ("h", [1]), ("s", [1]), ("h", [2]), ("s", [2]),
    ("cx", [0, 1]), ("cx", [1, 0]), ("cx", [1, 2]), ("cx", [2, 1]),
]


def block_codes(clifford: Clifford) -> List[int]:
    """The flat row-major block codes of a Qiskit Clifford (signs dropped)."""
    n = clifford.num_qubits
    return [
        8 * int(clifford.destab_x[j, i]) + 4 * int(clifford.stab_x[j, i])
        + 2 * int(clifford.destab_z[j, i]) + int(clifford.stab_z[j, i])
        for i in range(n)
        for j in range(n)
    ]


def circuit_of(gates: Sequence[Gate], n: int) -> QuantumCircuit:
    circuit = QuantumCircuit(n)
    for name, qubits in gates:
        getattr(circuit, name)(*qubits)
    return circuit


def result_circuit(records, n: int) -> QuantumCircuit:
    circuit = QuantumCircuit(n)
    for name, (q0, q1), extra in records:
        assert extra == (0, 0)
        if name == "cx":
            circuit.cx(q0, q1)
        else:
            assert q1 == 0
            getattr(circuit, name)(q0)
    return circuit


def same_up_to_paulis(records, target: Clifford) -> bool:
    produced = Clifford(result_circuit(records, target.num_qubits))
    return (produced.symplectic_matrix == target.symplectic_matrix).all()


def make_synthesis(actions: List[Gate], valid_perms, act_perms, steps: int, name: str = THREE_QUBIT_MODEL):
    info = [{"model_name": name, "qubits": "3", "topology": "line", "default_n_steps": str(steps)}]
    return korvex.CliffordSynthesis(info, {name: actions}, {name: valid_perms}, {name: act_perms}, MODELS_PATH)


def line_synthesis(steps: int):
    return make_synthesis(LINE_ACTIONS, [list(range(9))], [list(range(10))], steps)


def cell_permutation(qubits: Sequence[int]) -> List[int]:
    """The cell permutation that relabels the qubits of a 3-qubit tableau."""
    return [qubits[i] * 3 + qubits[j] for i in range(3) for j in range(3)]


def test_codes_of_h_then_cx_are_the_documented_example():
    assert block_codes(Clifford(circuit_of([("h", [0]), ("cx", [0, 1])], 2))) == [6, 1, 4, 9]
    assert block_codes(Clifford(QuantumCircuit(3))) == IDENTITY_3


def test_identity_and_empty_tableaux_give_empty_circuits():
    synthesis = line_synthesis(steps=5)
    assert synthesis.synthesize(THREE_QUBIT_MODEL, IDENTITY_3) == []
    assert synthesis.run(THREE_QUBIT_MODEL, 3, IDENTITY_3) == []
    assert synthesis.synthesize(THREE_QUBIT_MODEL, []) == []


def test_failures_carry_their_messages():
    synthesis = line_synthesis(steps=0)
    for call in (
        lambda: synthesis.synthesize("mc_ft_3qL", IDENTITY_3),
        lambda: synthesis.run("mc_ft_3qL", 0, IDENTITY_3),
        lambda: synthesis.run("mc_ft_3qL", 4, IDENTITY_3),
    ):
        with pytest.raises(RuntimeError, match=r"^Model mc_ft_3qL not found$"):
            call()
    with pytest.raises(RuntimeError, match=r"^No solution found in 0 clifford synthesis runs\.$"):
        synthesis.run(THREE_QUBIT_MODEL, 0, IDENTITY_3)
    # Three gates cannot be undone in the single step a limit of 0 allows.
    target = block_codes(Clifford(circuit_of([("h", [0]), ("cx", [0, 1]), ("h", [2])], 3)))
    with pytest.raises(RuntimeError, match=r"^Solution not found in clifford synthesis$"):
        synthesis.synthesize(THREE_QUBIT_MODEL, target)
    with pytest.raises(RuntimeError, match=r"^No solution found in 7 clifford synthesis runs\.$"):
        synthesis.run(THREE_QUBIT_MODEL, 7, target)


def test_an_sx_action_is_an_internal_fault():
    # Every output but the no-op (output 1) means the "x" action, which configures as sx.
    synthesis = make_synthesis([("x", [0])], [list(range(9))], [[0] * 11], steps=3)
    target = block_codes(Clifford(circuit_of([("h", [0])], 3)))
    with pytest.raises(BaseException) as caught:
        synthesis.synthesize(THREE_QUBIT_MODEL, target)
    assert not isinstance(caught.value, Exception)
    assert "Unsupported operation for Cliffords." in str(caught.value)


def walk_synthesis(gates: List[Gate], steps: int):
    """A model whose relabelling draw also picks the gate: entry k of the valid
    permutations is a qubit relabelling (so the network sees varied
    observations) and its action permutation sends every one of the 11 outputs
    to gate k mod len(gates), except output len(gates), which is the no-op.
    Each step thus applies a random one of `gates` on a random side, unless the
    network chooses the no-op."""
    relabellings = [cell_permutation(p) for p in itertools.permutations(range(3))]
    valid_perms, act_perms = [], []
    for k, (relabelling, gate) in enumerate(itertools.product(relabellings, range(len(gates)))):
        valid_perms.append(relabelling)
        act_perms.append([gate] * 11)
    return make_synthesis(gates, valid_perms, act_perms, steps)


def test_rollouts_over_both_sides_implement_the_input():
    """Random walks of the rollout loop over a few gates, on either side of the
    tableau: every success must implement the input operator."""
    generator = random.Random(7)
    found = 0
    for trial in range(12):
        gates = generator.sample(LINE_ACTIONS, 3)
        circuit = [generator.choice(gates) for _ in range(generator.randint(2, 4))]
        target = Clifford(circuit_of(circuit, 3))
        if block_codes(target) == IDENTITY_3:
            continue
        synthesis = walk_synthesis(gates, steps=2 * len(circuit))
        for _ in range(60):
            try:
                records = synthesis.synthesize(THREE_QUBIT_MODEL, block_codes(target))
            except RuntimeError as error:
                assert str(error) == "Solution not found in clifford synthesis"
                continue
            found += 1
            allowed = {(name, (qubits[0], qubits[1] if len(qubits) > 1 else 0)) for name, qubits in gates}
            assert {(name, pair) for name, pair, _ in records} <= allowed
            assert same_up_to_paulis(records, target), (circuit, records)
    assert found >= 20


def test_run_results_implement_the_input():
    """The brief's check with the model's own policy: whatever it finds is right."""
    generator = random.Random(11)
    synthesis = line_synthesis(steps=60)
    for trial in range(10):
        circuit = [generator.choice(LINE_ACTIONS) for _ in range(generator.randint(1, 4))]
        target = Clifford(circuit_of(circuit, 3))
        try:
            records = synthesis.run(THREE_QUBIT_MODEL, 4, block_codes(target))
        except RuntimeError as error:
            assert str(error) == "No solution found in 4 clifford synthesis runs."
            continue
        assert same_up_to_paulis(records, target), (circuit, records)


def test_run_returns_the_shortest_circuit_it_found():
    # Random walks over the three gates of the target find it in many ways,
    # none shorter than three gates; among 200 attempts run keeps a shortest.
    gates = [("h", [0]), ("cx", [0, 1]), ("s", [1])]
    target = Clifford(circuit_of(gates, 3))
    synthesis = walk_synthesis(gates, steps=8)
    try:
        records = synthesis.run(THREE_QUBIT_MODEL, 200, block_codes(target))
    except RuntimeError:
        pytest.fail("no success in 200 random walks")
    assert same_up_to_paulis(records, target)
    assert len(records) == 3
