"""Pauli networks: `PauliSynthesis.run` on random rotations plus a random final Clifford, against Rustiq in
Qiskit routed onto the tree and a rotation-by-rotation fold on the tree itself."""

from __future__ import annotations

import time
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np

from . import classical, zoo_models
from .common import EngineMissing, FamilyResult, MethodRecord, Row, Settings, best_per_case, companion, verify
from .runner import run_baseline, run_module
from .worker import CallFailure, ModuleWorker

FAMILY = "pauli_network"
METRICS = ("cx_count", "cx_depth")
QUICK_MODELS = ("pauli_network_4q_L_4",)
ROTATION_COUNTS = (4, 8, 16)
Edge = Tuple[int, int]


class Network:
    """Rotations exp(-i angle P / 2) in order, then a Clifford."""

    def __init__(self, labels: List[str], angles: List[float], clifford: Any):
        self.labels, self.angles, self.clifford = labels, angles, clifford

    def __repr__(self) -> str:
        return f"Network({self.labels}, {[round(a, 6) for a in self.angles]}, {self.clifford.to_labels(mode='B')})"

    def operator(self):
        from qiskit.quantum_info import Operator, Pauli

        n = self.clifford.num_qubits
        total = Operator(np.eye(2**n))
        for label, angle in zip(self.labels, self.angles):
            sign = -1.0 if label.startswith("-") else 1.0
            pauli = Pauli(label.lstrip("+-")).to_matrix()
            half = sign * angle / 2
            total = total.compose(Operator(np.cos(half) * np.eye(2**n) - 1j * np.sin(half) * pauli))
        return total.compose(Operator(self.clifford.to_circuit()))


def random_network(n: int, rotations: int, rng: np.random.Generator) -> Network:
    from qiskit.quantum_info import random_clifford

    labels = []
    while len(labels) < rotations:
        letters = "".join("IXYZ"[int(v)] for v in rng.integers(0, 4, size=n))
        if set(letters) != {"I"}:
            labels.append(("-" if rng.integers(2) else "") + letters)
    angles = [float(a) for a in rng.uniform(0.1, 2 * np.pi - 0.1, size=rotations)]
    return Network(labels, angles, random_clifford(n, seed=int(rng.integers(2**62))))


def records_circuit(records: Sequence[Any], network: Network):
    """The result's gates with rotation i as rx/ry/rz(sign * angle i), built here rather than by the companion."""
    from qiskit import QuantumCircuit

    n = network.clifford.num_qubits
    circuit = QuantumCircuit(n)
    seen = []
    for name, (q0, q1), (index, sign) in records:
        if name == "cx":
            circuit.cx(q0, q1)
        elif name in ("h", "s", "sx"):
            getattr(circuit, name)(q0)
        elif name in ("rx", "ry", "rz"):
            verify(0 <= index < len(network.angles), f"rotation index {index} out of range")
            verify(sign in (1, -1), f"rotation sign {sign}")
            getattr(circuit, name)(sign * network.angles[index], q0)
            seen.append(index)
        else:
            raise ValueError(f"unexpected gate {name!r}")
    verify(sorted(seen) == list(range(len(network.angles))), lambda: f"rotations placed {sorted(seen)}")
    return circuit


def check_records(records: Any, network: Network, edges: Sequence[Edge]) -> Dict[str, float]:
    """The gates, with the Pauli layer that the signless tableau leaves open, equal the network exactly."""
    from qiskit.quantum_info import Operator

    circuit = records_circuit(records, network)
    bad = classical.uncoupled(classical.two_qubit_gates(circuit), edges)
    verify(bad is None, lambda: f"cx on uncoupled pair {bad}")
    gates_only = circuit.copy_empty_like()
    for instruction in circuit.data:
        if instruction.operation.name not in ("rx", "ry", "rz"):
            gates_only.append(instruction)
    try:
        layer = companion().convert.pauli_layer(gates_only, network.clifford)
    except ValueError as error:
        verify(False, f"the Clifford gates do not implement the final Clifford: {error}")
    for name, qubit in layer:
        getattr(circuit, name)(qubit)
    verify(Operator(circuit).equiv(network.operator()), "the circuit does not implement the network")
    return classical.metrics_of(circuit)


def rustiq(network: Network, edges: Sequence[Edge], seed: int, trials: int):
    """Qiskit's Rustiq Pauli-network synthesis, the final Clifford by Qiskit's Clifford synthesis, SABRE-routed."""
    from qiskit.circuit import Parameter
    from qiskit.quantum_info import Clifford
    from qiskit.synthesis import synth_clifford_full
    from qiskit.synthesis.evolution.pauli_network import synth_pauli_network_rustiq

    n = network.clifford.num_qubits
    parameters = [Parameter(f"t{i}") for i in range(len(network.labels))]
    sparse = []
    for label, parameter in zip(network.labels, parameters):
        body = label.lstrip("+-")
        support = [q for q in range(n) if body[n - 1 - q] != "I"]  # labels are little-endian
        sign = -1.0 if label.startswith("-") else 1.0
        sparse.append(("".join(body[n - 1 - q] for q in support), support, sign * parameter))
    circuit = synth_pauli_network_rustiq(n, sparse, upto_clifford=True)
    # With every angle 0 the rotations vanish and only the Clifford that Rustiq left over remains.
    leftover = Clifford(circuit.assign_parameters({p: 0.0 for p in parameters}))
    circuit.compose(synth_clifford_full(leftover.adjoint().compose(network.clifford)), inplace=True)
    circuit = circuit.assign_parameters({p: a for p, a in zip(parameters, network.angles)})
    return classical.route_exactly(circuit, edges, seed, trials)


def check_circuit(circuit: Any, network: Network, edges: Sequence[Edge], who: str) -> Dict[str, float]:
    from qiskit.quantum_info import Operator

    bad = classical.uncoupled(classical.two_qubit_gates(circuit), edges)
    verify(bad is None, lambda: f"{who}: two-qubit gate on uncoupled pair {bad}")
    verify(Operator(circuit).equiv(network.operator()), f"{who}: the circuit does not implement the network")
    return classical.metrics_of(circuit)


def run(settings: Settings) -> FamilyResult:
    start = time.perf_counter()
    result = FamilyResult(FAMILY, [], 0.0)
    worker = ModuleWorker(zoo_models.setup_pauli_network)
    counts = (4,) if settings.quick else ROTATION_COUNTS
    try:
        for model in zoo_models.models(FAMILY, QUICK_MODELS, settings.quick, settings.models):
            for rotations in counts:
                result.rows.append(_run_model(model, rotations, settings, worker))
    except CallFailure as failure:
        raise EngineMissing(f"PauliSynthesis could not be configured: {failure}") from None
    finally:
        worker.stop()
    result.seconds = time.perf_counter() - start
    return result


def _run_model(model: Any, rotations: int, settings: Settings, worker: ModuleWorker) -> Row:
    n = model.qubits
    edges = [tuple(edge) for edge in model.coupling_map]
    samples = settings.count(full=100, quick=3)
    num_runs = 2 if settings.quick else 10
    rng = settings.rng(FAMILY, model.name, rotations)
    networks = [random_network(n, rotations, rng) for _ in range(samples)]
    label = f"{model.name} r{rotations}"
    convert = companion().convert

    module = MethodRecord("korvex")
    cases = []
    for network in networks:
        tableau, labels = convert.pauli_network_input(network.labels, network.clifford)
        cases.append((model.name, num_runs, tableau, labels))
    run_module(worker, zoo_models.call_run, cases, lambda r, i: check_records(r, networks[i], edges),
               module, settings, label, METRICS, networks)
    methods: Dict[str, MethodRecord] = {"korvex": module}

    trials = 10
    baseline = MethodRecord("qiskit_rustiq_sabre")
    run_baseline(lambda network: rustiq(network, edges, settings.seed, trials), networks,
                 lambda c, i: check_circuit(c, networks[i], edges, baseline.name), baseline, settings, label)
    methods[baseline.name] = baseline
    records = [baseline]
    if len(set(edges)) == n - 1:  # a tree
        from . import leaf_elimination

        folded = MethodRecord("tree_fold")
        run_baseline(lambda network: leaf_elimination.synthesize_network(network.labels, network.angles,
                                                                         network.clifford, edges),
                     networks, lambda c, i: check_circuit(c, networks[i], edges, folded.name), folded, settings,
                     label)
        methods[folded.name] = folded
        records.append(folded)
    methods["best_classical"] = best_per_case(records, "cx_count", "best_classical")
    return Row(label, n, zoo_models.trained(FAMILY, model.name),
               {"model": model.name, "rotations": rotations, "num_runs": num_runs, "samples": samples,
                "sabre_trials": trials, "edges": edges},
               methods, "cx_count", reference="best_classical")
