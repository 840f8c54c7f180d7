"""Linear functions: `LinearFunctionSynthesis.run` against Steiner-tree elimination, PMH + SABRE and the optimum."""

from __future__ import annotations

import time
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np

from . import gf2, linear_models
from .common import EngineMissing, FamilyResult, MethodRecord, Row, Settings, best_per_case, cx_depth, is_trained, verify
from .runner import run_baseline, run_module
from .worker import CallFailure, ModuleWorker

FAMILY = "linear_function"
METRICS = ("cx_count", "cx_depth")
QUICK_MODELS = (0, 1, 19)
# Largest size on which an untrained policy still finishes its attempts within the timeout.
UNTRAINED_RUN_MAX_QUBITS = 5
Cnots = List[Tuple[int, int]]


def setup_instance():
    import korvex

    return korvex.LinearFunctionSynthesis()


def module_run(instance, model_id: int, num_runs: int, data: List[float]):
    return instance.run(model_id, num_runs, data)


def module_synthesize(instance, model_id: int, data: List[float]):
    return instance.synthesize(model_id, data)


def _metrics(cnots: Sequence[Tuple[int, int]]) -> Dict[str, float]:
    return {"cx_count": float(len(cnots)), "cx_depth": float(cx_depth(cnots))}


def _check_circuit(n: int, target: np.ndarray, cnots: Cnots, edges: Sequence[Tuple[int, int]], who: str) -> Dict[str, float]:
    allowed = {(a, b) for a, b in edges} | {(b, a) for a, b in edges}
    bad = [pair for pair in cnots if tuple(pair) not in allowed]
    verify(not bad, lambda: f"{who}: CNOT on uncoupled pair {bad[0]}")
    verify(np.array_equal(gf2.circuit_matrix(n, cnots), target), f"{who}: the CNOTs do not implement the target")
    return _metrics(cnots)


# --- classical methods, each giving CNOTs in time order ------------------------------


def steiner_gauss(target: np.ndarray, edges: Sequence[Tuple[int, int]]) -> Cnots:
    """PyZX's recursive Steiner-tree Gaussian elimination on the tree, the better of M and its transpose."""
    best: Cnots = []
    for transposed in (False, True):
        matrix = target.T if transposed else target
        operations = _steiner_reduction(matrix, edges)
        # Row operations that reduce M, read backwards, are a circuit for M; for the transpose
        # the same list with control and target exchanged, read forwards, is a circuit for M.
        cnots = [(t, c) for c, t in operations] if transposed else [(c, t) for c, t in reversed(operations)]
        if not best or len(cnots) < len(best):
            best = cnots
    return best


def _steiner_reduction(matrix: np.ndarray, edges: Sequence[Tuple[int, int]]) -> Cnots:
    from pyzx.linalg import Mat2
    from pyzx.routing.architecture import Architecture
    from pyzx.routing.parity_maps import CNOT_tracker
    from pyzx.routing.steiner import rec_steiner_gauss

    n = matrix.shape[0]
    adjacency = np.zeros((n, n), dtype=int)
    for a, b in edges:
        adjacency[a, b] = adjacency[b, a] = 1
    architecture = Architecture("tree", coupling_matrix=adjacency)
    # PyZX works on its own qubit numbering: its qubit q sits on vertex qubit_map[q].
    vertex = np.array(architecture.qubit_map)
    relabelled = Mat2([[int(v) for v in row] for row in matrix[np.ix_(vertex, vertex)]])
    tracker = CNOT_tracker(n)
    rec_steiner_gauss(relabelled, architecture, full_reduce=True, x=tracker)
    return [(int(vertex[gate.control]), int(vertex[gate.target])) for gate in tracker.gates]


def pmh_sabre(target: np.ndarray, edges: Sequence[Tuple[int, int]], seed: int, trials: int) -> Cnots:
    """Qiskit's PMH synthesis (no connectivity), then SABRE routing onto the tree and the permutation undone."""
    from qiskit.synthesis import synth_cnot_count_full_pmh

    from . import classical

    circuit = synth_cnot_count_full_pmh(target.astype(bool))
    return classical.cnot_list(classical.route_exactly(circuit, edges, seed, trials))


def pyzx_available() -> bool:
    try:
        import pyzx
    except ImportError:
        return False
    return bool(pyzx)


# --- the family --------------------------------------------------------------------


def run(settings: Settings) -> FamilyResult:
    start = time.perf_counter()
    if settings.models is not None:
        model_ids = tuple(model_id for model_id in range(len(linear_models.MODELS)) if settings.wants(model_id))
    else:
        model_ids = QUICK_MODELS if settings.quick else tuple(range(len(linear_models.MODELS)))
    result = FamilyResult(FAMILY, [], 0.0)
    if not pyzx_available():
        result.notes.append("PyZX is not installed: the Steiner-tree baseline is left out")
    worker = ModuleWorker(setup_instance)
    try:
        for model_id in model_ids:
            result.rows.append(_run_model(model_id, settings, worker, result))
    except CallFailure as failure:
        raise EngineMissing(f"LinearFunctionSynthesis() failed: {failure}") from None
    finally:
        worker.stop()
    result.seconds = time.perf_counter() - start
    return result


def _run_model(model_id: int, settings: Settings, worker: ModuleWorker, result: FamilyResult) -> Row:
    from . import optimal

    n = linear_models.qubits(model_id)
    directed = sorted(linear_models.directed_edges(model_id))
    edges = linear_models.tree_edges(model_id)
    samples = settings.count(full=1000 if n <= 5 else 100, quick=4)
    num_runs = 2 if settings.quick else (10 if n <= 5 else 100)
    rng = settings.rng(FAMILY, model_id)
    targets = [gf2.random_invertible(n, rng) for _ in range(samples)]
    label = f"model {model_id} ({n}q)"

    methods: Dict[str, MethodRecord] = {"korvex": MethodRecord("korvex")}
    module = methods["korvex"]

    def check_module(pairs: Any, index: int) -> Dict[str, float]:
        pairs = [tuple(pair) for pair in pairs]
        outside = [pair for pair in pairs if pair not in linear_models.directed_edges(model_id)]
        verify(not outside, lambda: f"module returned {outside[0]}, not an edge of model {model_id}")
        verify(gf2.is_identity(gf2.apply_row_operations(targets[index], pairs)),
               "the returned row operations do not reduce the target to the identity")
        return _metrics(pairs)

    cases = [(model_id, num_runs, [float(v) for v in target.flatten()]) for target in targets]
    trained = is_trained(linear_models.weight_file(model_id))
    # An attempt has no step limit, and from 6 qubits on an untrained policy wanders
    # for minutes per target: each call would only wait out the timeout, so the row
    # keeps its baselines (the reference a trained model must beat) and no module figures.
    run_policy = trained or n <= UNTRAINED_RUN_MAX_QUBITS
    if run_policy:
        run_module(worker, module_run, cases, check_module, module, settings, label, METRICS, targets)
    else:
        for _ in cases:
            module.skipped(METRICS)
        module.failures["not run: untrained weights (an attempt has no step limit)"] = len(cases)
        result.notes.append(f"model {model_id}: untrained weights, the module is not run (baselines only)")
    if not settings.quick and run_policy:
        # One attempt alone: how long an attempt gets (run keeps only the shortest of its attempts).
        single = MethodRecord("korvex_one_attempt")
        run_module(worker, module_synthesize, [(model_id, data) for _, _, data in cases], check_module, single,
                   settings, label + " one attempt", METRICS, targets)
        methods[single.name] = single

    baselines: List[MethodRecord] = []
    if pyzx_available():
        record = MethodRecord("pyzx_steiner")
        run_baseline(lambda m: steiner_gauss(m, edges),
                     targets, lambda c, i: _check_circuit(n, targets[i], c, edges, "pyzx_steiner"),
                     record, settings, label)
        baselines.append(record)
    trials = 10
    record = MethodRecord("qiskit_pmh_sabre")
    run_baseline(lambda m: pmh_sabre(m, edges, settings.seed, trials),
                 targets, lambda c, i: _check_circuit(n, targets[i], c, edges, "qiskit_pmh_sabre"),
                 record, settings, label)
    baselines.append(record)
    for baseline in baselines:
        methods[baseline.name] = baseline
    methods["best_classical"] = best_per_case(baselines, "cx_count", "best_classical")

    row = Row(label, n, trained,
              {"model_id": model_id, "num_runs": num_runs, "samples": samples, "sabre_trials": trials,
               "edges": edges},
              methods, "cx_count", reference="best_classical")

    use_optimum = n <= 4 or (n == 5 and (not settings.quick or _optimum_cached(settings, n, directed)))
    if use_optimum:
        table, seconds, cached = optimal.cached_distance_table(settings.cache, n, directed)
        exact_mean, order = optimal.mean_over_group(table)
        best = MethodRecord("optimal")
        for target in targets:
            best.success({"cx_count": float(table[gf2.encode(target)])}, 0.0)
        best.times = []
        methods["optimal"] = best
        row.parameters["optimal_mean_over_group"] = exact_mean
        row.parameters["group_order"] = order
        row.parameters["bfs_seconds"] = seconds
        row.parameters["bfs_cached"] = cached
        if not cached:
            result.notes.append(f"BFS table for model {model_id} ({order} matrices) took {seconds:.1f} s")
    return row


def _optimum_cached(settings: Settings, n: int, edges: Sequence[Tuple[int, int]]) -> bool:
    from . import optimal

    return optimal.table_path(settings.cache, n, edges).exists()
