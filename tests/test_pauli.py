"""PauliSynthesis end to end, checked with Qiskit operators.

The tableau is row-major 2n x 2n: column j is the image C g C^dagger of the
generator g = X_j (j < n) or Z_(j-n), rows 0..n-1 its X bits and rows
n..2n-1 its Z bits. A result is a gate list in circuit order: ("cx", (a, b))
has control a and target b, and ("rx" | "ry" | "rz", (q, 0), (k, sign)) stands
for exp(-i sign theta_k sigma / 2). Completed with the angles, the circuit is
L C^-1 R_(K-1) ... R_0, with R_k = exp(-i theta_k P_k / 2) for the rotations
in input order and L a layer of Pauli gates, up to a global phase.
"""

import random
from typing import List, Sequence, Tuple

import pytest

import korvex

np = pytest.importorskip("numpy")
pytest.importorskip("qiskit")
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.quantum_info import Clifford, Operator, Pauli, pauli_basis  # noqa: E402

MODELS_PATH = "/models/pauli-ai-models"
MODEL = "pauli_network_4q_L_4"
N = 4

Gate = Tuple[str, List[int]]

# h, s, sx on every qubit of the 4-qubit line, cx both ways on each edge: the
# 18 actions of the model's 19 outputs (output 18 is the no-op).
LINE_ACTIONS: List[Gate] = [(name, [q]) for q in range(N) for name in ("h", "s", "sx")] + [
    gate for a in range(N - 1) for gate in (("cx", [a, a + 1]), ("cx", [a + 1, a]))
]
REVERSAL = [3, 2, 1, 0]


def relabelled_row(permutation: Sequence[int]) -> List[int]:
    """Output index -> action index for the policy's view under `permutation`."""
    row = [LINE_ACTIONS.index((name, [permutation[q] for q in qubits])) for name, qubits in LINE_ACTIONS]
    return row + [len(LINE_ACTIONS)]


def make_synthesis(default_n_steps: str = "60", **overrides) -> korvex.PauliSynthesis:
    info = {"model_name": MODEL, "qubits": str(N), "topology": "L", "horizon": "6",
            "default_n_steps": default_n_steps}
    info.update(overrides)
    # Two relabellings (the line's identity and its reversal) make attempts differ.
    return korvex.PauliSynthesis(
        [info], {MODEL: LINE_ACTIONS}, {MODEL: [list(range(N)), REVERSAL]},
        {MODEL: [relabelled_row(range(N)), relabelled_row(REVERSAL)]}, MODELS_PATH)


@pytest.fixture(scope="module")
def synthesis() -> korvex.PauliSynthesis:
    return make_synthesis()


def identity_tableau(n: int) -> List[int]:
    return [int(r == c) for r in range(2 * n) for c in range(2 * n)]


def tableau_of(clifford: Clifford) -> List[int]:
    """The flat tableau of a Qiskit Clifford, from the images of the generators."""
    n = clifford.num_qubits
    bits = np.zeros((2 * n, 2 * n), dtype=np.uint8)
    for column in range(2 * n):
        label = ["I"] * n
        label[n - 1 - column % n] = "X" if column < n else "Z"
        image = Pauli("".join(label)).evolve(clifford, frame="s")
        bits[:n, column] = image.x
        bits[n:, column] = image.z
    return [int(v) for v in bits.flatten()]


def result_operator(records, angles: Sequence[float], n: int) -> np.ndarray:
    circuit = QuantumCircuit(n)
    for name, (q0, q1), (index, sign) in records:
        if name == "cx":
            assert (index, sign) == (0, 0)
            circuit.cx(q0, q1)
        elif name in ("h", "s", "sx"):
            assert (q1, index, sign) == (0, 0, 0)
            getattr(circuit, name)(q0)
        else:
            assert name in ("rx", "ry", "rz") and q1 == 0 and sign in (1, -1)
            getattr(circuit, name)(sign * angles[index], q0)
    return Operator(circuit).data


def rotations_operator(labels: Sequence[str], angles: Sequence[float], n: int) -> np.ndarray:
    unitary = np.eye(2 ** n, dtype=complex)
    for label, angle in zip(labels, angles):
        pauli = Pauli(label.replace("1", "")).to_matrix()
        unitary = (np.cos(angle / 2) * np.eye(2 ** n) - 1j * np.sin(angle / 2) * pauli) @ unitary
    return unitary


PAULI_MATRICES = np.array([p.to_matrix() for p in pauli_basis(N)])


def is_pauli_up_to_phase(unitary: np.ndarray) -> bool:
    overlaps = np.abs(np.einsum("kij,ij->k", PAULI_MATRICES.conj(), unitary)) / 2 ** N
    return abs(overlaps.max() - 1) < 1e-8


def random_problem(rng: random.Random) -> Tuple[QuantumCircuit, List[str], List[float]]:
    """Up to three rotations of weight one or two on neighbouring qubits, after
    the identity or a one-gate Clifford: small enough for the untrained
    policies of test builds to finish some of them."""
    clifford = QuantumCircuit(N)
    if rng.random() < 0.3:
        name, qubits = rng.choice(LINE_ACTIONS)
        getattr(clifford, name)(*qubits)
    labels = []
    for _ in range(rng.randint(1, 3)):
        letters = ["I"] * N
        q = rng.randrange(N - 1)
        letters[q] = rng.choice("XYZ")
        if rng.random() < 0.5:
            letters[q + 1] = rng.choice("XYZ")
        labels.append(rng.choice(["", "-", "+", "-1"]) + "".join(letters))
    angles = [rng.uniform(-np.pi, np.pi) for _ in labels]
    return clifford, labels, angles


def test_results_implement_the_rotations_then_the_inverse_clifford(synthesis):
    rng = random.Random(6)
    verified = 0
    for trial in range(60):
        clifford, labels, angles = random_problem(rng)
        try:
            if trial % 2:
                records = synthesis.run(MODEL, 4, tableau_of(Clifford(clifford)), labels)
            else:
                records = synthesis.synthesize(MODEL, tableau_of(Clifford(clifford)), labels)
        except RuntimeError as error:
            assert str(error) in (
                "Solution not found in pauli network synthesis",
                f"No solution found in 4 pauli network synthesis runs for model {MODEL}.")
            continue
        placed = sorted(index for name, _, (index, _) in records if name.startswith("r"))
        assert placed == list(range(len(labels)))
        residue = (result_operator(records, angles, N) @ rotations_operator(labels, angles, N).conj().T
                   @ Operator(clifford).data)
        assert is_pauli_up_to_phase(residue), (labels, records)
        verified += 1
    # Even an untrained policy finishes many of these under random relabellings.
    assert verified >= 5


@pytest.mark.parametrize("tableau", [[], identity_tableau(2), identity_tableau(N)])
def test_solved_networks_give_empty_lists(synthesis, tableau):
    assert synthesis.synthesize(MODEL, tableau, []) == []
    assert synthesis.run(MODEL, 1, tableau, []) == []


def test_a_step_limit_of_zero_allows_one_step():
    # One step can never finish a single-qubit rotation and restore the tableau.
    zero = make_synthesis(default_n_steps="0")
    with pytest.raises(RuntimeError, match="^Solution not found in pauli network synthesis$"):
        zero.synthesize(MODEL, identity_tableau(N), ["IIIZ"])


def test_reported_failures(synthesis):
    with pytest.raises(RuntimeError, match="^Model other not found$"):
        synthesis.synthesize("other", [], [])
    with pytest.raises(RuntimeError, match="^Model other not found$"):
        synthesis.run("other", 0, [], [])
    with pytest.raises(RuntimeError) as zero_runs:
        synthesis.run(MODEL, 0, [], [])
    assert str(zero_runs.value) == f"No solution found in 0 pauli network synthesis runs for model {MODEL}."


@pytest.mark.parametrize("tableau, error", [([256], OverflowError), ([-1], OverflowError), (["1"], TypeError),
                                           ([1.0], TypeError)])
def test_tableau_entries_are_bytes(synthesis, tableau, error):
    with pytest.raises(error, match="clifford_tableau|8-bit"):
        synthesis.synthesize(MODEL, tableau, [])


@pytest.mark.parametrize("tableau, labels, message", [
    (identity_tableau(2), ["ZX", "zx"], "Pauli string label is not valid."),
    ([0] * 9, ["XYZ"], None),
    (identity_tableau(2), ["ZX", "XYZ"], "Number of qubits differ for Clifford (2 qubits) and Paulis (3 qubits)"),
])
def test_inconsistent_networks_are_internal_faults(synthesis, tableau, labels, message, capfd):
    with pytest.raises(BaseException) as fault:
        synthesis.run(MODEL, 3, tableau, labels)
    assert type(fault.value).__name__ == "InternalFault"
    assert not isinstance(fault.value, Exception)
    if message is not None:
        assert str(fault.value) == message
    assert "korvex internal fault" in capfd.readouterr().err
