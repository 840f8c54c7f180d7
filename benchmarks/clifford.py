"""Cliffords: `CliffordSynthesis.run` on uniformly random Cliffords against Qiskit's synthesis routed onto the
tree and a leaf-elimination reduction on the tree itself."""

from __future__ import annotations

import time
from typing import Any, Callable, Dict, List, Sequence, Tuple

from . import classical, zoo_models
from .common import EngineMissing, FamilyResult, MethodRecord, Row, Settings, best_per_case, companion, verify
from .runner import run_baseline, run_module
from .worker import CallFailure, ModuleWorker

FAMILY = "clifford"
METRICS = ("cx_count", "cx_depth")
QUICK_MODELS = ("mc_ft_3qL_v2", "vec_4qL_v1")
Edge = Tuple[int, int]


def records_circuit(records: Sequence[Any], n: int):
    """The h, s, sx, cx gates of a result in order (rotation records are handled by the Pauli family)."""
    from qiskit import QuantumCircuit

    circuit = QuantumCircuit(n)
    for name, (q0, q1), _ in records:
        if name == "cx":
            circuit.cx(q0, q1)
        elif name in ("h", "s", "sx"):
            getattr(circuit, name)(q0)
        else:
            raise ValueError(f"unexpected gate {name!r}")
    return circuit


def check_records(records: Any, target: Any, edges: Sequence[Edge]) -> Dict[str, float]:
    """The records implement the target up to a Pauli layer (the block codes carry no signs), and exactly
    once the companion's Pauli layer is added; every cx is on a coupled pair."""
    from qiskit.quantum_info import Clifford

    n = target.num_qubits
    circuit = records_circuit(records, n)
    gates = classical.two_qubit_gates(circuit)
    bad = classical.uncoupled(gates, edges)
    verify(bad is None, lambda: f"cx on uncoupled pair {bad}")
    verify(bool((Clifford(circuit).symplectic_matrix == target.symplectic_matrix).all()),
           "the gates do not implement the target's tableau")
    for name, qubit in companion().convert.pauli_layer(circuit, target):
        getattr(circuit, name)(qubit)
    verify(Clifford(circuit) == target, "the gates with their Pauli layer differ from the target")
    return classical.metrics_of(circuit)


def check_circuit(circuit: Any, target: Any, edges: Sequence[Edge], who: str) -> Dict[str, float]:
    from qiskit.quantum_info import Clifford

    bad = classical.uncoupled(classical.two_qubit_gates(circuit), edges)
    verify(bad is None, lambda: f"{who}: two-qubit gate on uncoupled pair {bad}")
    verify(Clifford(circuit) == target, f"{who}: the circuit does not implement the Clifford")
    return classical.metrics_of(circuit)


def qiskit_routed(synthesis: Callable[[Any], Any], edges: Sequence[Edge], seed: int, trials: int):
    def method(target: Any):
        return classical.route_exactly(synthesis(target), edges, seed, trials)

    return method


def baselines(n: int) -> Dict[str, Callable[[Any], Any]]:
    """Qiskit's greedy synthesis, and its optimal one up to 3 qubits (beyond, that one is the greedy again)
    or Aaronson-Gottesman."""
    from qiskit.synthesis import synth_clifford_ag, synth_clifford_full, synth_clifford_greedy

    methods: Dict[str, Callable[[Any], Any]] = {"qiskit_greedy_sabre": synth_clifford_greedy}
    if n <= 3:
        methods["qiskit_optimal_sabre"] = synth_clifford_full
    else:
        methods["qiskit_ag_sabre"] = synth_clifford_ag
    return methods


def run(settings: Settings) -> FamilyResult:
    start = time.perf_counter()
    result = FamilyResult(FAMILY, [], 0.0)
    worker = ModuleWorker(zoo_models.setup_clifford)
    try:
        for model in zoo_models.models(FAMILY, QUICK_MODELS, settings.quick, settings.models):
            result.rows.append(_run_model(model, settings, worker))
    except CallFailure as failure:
        raise EngineMissing(f"CliffordSynthesis could not be configured: {failure}") from None
    finally:
        worker.stop()
    result.seconds = time.perf_counter() - start
    return result


def _run_model(model: Any, settings: Settings, worker: ModuleWorker) -> Row:
    from qiskit.quantum_info import random_clifford

    n = model.qubits
    edges = [tuple(edge) for edge in model.coupling_map]
    samples = settings.count(full=100, quick=3)
    num_runs = 2 if settings.quick else 10
    rng = settings.rng(FAMILY, model.name)
    targets = [random_clifford(n, seed=int(rng.integers(2**62))) for _ in range(samples)]
    label = f"{model.name} ({n}q)"
    codes = companion().convert.clifford_codes

    module = MethodRecord("korvex")
    cases = [(model.name, num_runs, codes(target)) for target in targets]
    run_module(worker, zoo_models.call_run, cases, lambda r, i: check_records(r, targets[i], edges),
               module, settings, label, METRICS, [t.to_labels(mode="B") for t in targets])
    methods: Dict[str, MethodRecord] = {"korvex": module}

    trials = 10
    records: List[MethodRecord] = []
    for name, synthesis in baselines(n).items():
        record = MethodRecord(name)
        run_baseline(qiskit_routed(synthesis, edges, settings.seed, trials), targets,
                     lambda c, i, name=name: check_circuit(c, targets[i], edges, name), record, settings, label)
        records.append(record)
        methods[name] = record
    if len(set(edges)) == n - 1:  # a tree, where leaf elimination applies
        from . import leaf_elimination

        record = MethodRecord("leaf_elimination")
        run_baseline(lambda target: leaf_elimination.synthesize(target, edges), targets,
                     lambda c, i: check_circuit(c, targets[i], edges, "leaf_elimination"), record, settings, label)
        records.append(record)
        methods[record.name] = record
    methods["best_classical"] = best_per_case(records, "cx_count", "best_classical")
    return Row(label, n, zoo_models.trained(FAMILY, model.name),
               {"model": model.name, "topology": model.topology, "num_runs": num_runs, "samples": samples,
                "sabre_trials": trials, "edges": edges},
               methods, "cx_count", reference="best_classical")
