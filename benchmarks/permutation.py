"""Permutations: `PermutationSynthesis.run` against Qiskit's token swapper and simple lower bounds."""

from __future__ import annotations

import time
from collections import deque
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np

from . import zoo_models
from .common import EngineMissing, FamilyResult, MethodRecord, Row, Settings, cx_depth, verify
from .runner import run_baseline, run_module
from .worker import CallFailure, ModuleWorker

FAMILY = "permutation"
METRICS = ("swap_count", "swap_depth")
QUICK_MODELS = ("permutation_sb3_8qL_v1", "permutation_sb3_27q_mirel_v1")
Swaps = List[Tuple[int, int]]


def distances(n: int, edges: Sequence[Tuple[int, int]]) -> np.ndarray:
    """All-pairs hop distances by breadth-first search."""
    neighbours: List[List[int]] = [[] for _ in range(n)]
    for a, b in edges:
        neighbours[a].append(b)
        neighbours[b].append(a)
    table = np.full((n, n), -1, dtype=np.int64)
    for source in range(n):
        table[source, source] = 0
        queue = deque([source])
        while queue:
            node = queue.popleft()
            for other in neighbours[node]:
                if table[source, other] < 0:
                    table[source, other] = table[source, node] + 1
                    queue.append(other)
    return table


def apply_swaps(n: int, swaps: Sequence[Sequence[int]]) -> List[int]:
    """The list [0 .. n-1] after exchanging the entries at each swap's two positions, in order."""
    state = list(range(n))
    for a, b in swaps:
        state[a], state[b] = state[b], state[a]
    return state


def _metrics(swaps: Sequence[Sequence[int]]) -> Dict[str, float]:
    return {"swap_count": float(len(swaps)), "swap_depth": float(cx_depth(swaps))}


def _check(n: int, data: Sequence[int], swaps: Any, edges: Sequence[Tuple[int, int]], who: str) -> Dict[str, float]:
    swaps = [tuple(int(q) for q in swap) for swap in swaps]
    allowed = {(a, b) for a, b in edges} | {(b, a) for a, b in edges}
    bad = [swap for swap in swaps if swap not in allowed]
    verify(not bad, lambda: f"{who}: swap on uncoupled pair {bad[0]}")
    verify(apply_swaps(n, swaps) == list(data), f"{who}: the swaps do not produce the permutation")
    return _metrics(swaps)


def token_swapper(data: Sequence[int], n: int, edges: Sequence[Tuple[int, int]], seed: int, trials: int) -> Swaps:
    """Qiskit's approximate token swapper on the coupling graph, best of `trials`."""
    import rustworkx as rx
    from qiskit.transpiler.passes.routing.algorithms import ApproximateTokenSwapper

    graph = rx.PyGraph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from_no_data([tuple(edge) for edge in edges])
    # data[k] = m: the token that starts at m must end at k. Fixed points are listed too:
    # the swapper may move a token that the mapping leaves out anywhere.
    mapping = {int(m): k for k, m in enumerate(data)}
    if all(m == k for m, k in mapping.items()):
        return []
    return [(int(a), int(b)) for a, b in ApproximateTokenSwapper(graph, seed=seed).map(mapping, trials=trials)]


def kms_line(data: Sequence[int]) -> Swaps:
    """Qiskit's depth-optimal permutation synthesis on a line (Kutin, Moulton, Smithline), as swaps."""
    from qiskit.synthesis import synth_permutation_depth_lnn_kms

    # The circuit's swaps, exchanged in the same order, make [0 .. n-1] into the pattern.
    circuit = synth_permutation_depth_lnn_kms(list(data))
    return [tuple(circuit.find_bit(q).index for q in instruction.qubits) for instruction in circuit.data]


def inversions(data: Sequence[int]) -> int:
    return sum(1 for i in range(len(data)) for j in range(i + 1, len(data)) if data[i] > data[j])


def run(settings: Settings) -> FamilyResult:
    start = time.perf_counter()
    result = FamilyResult(FAMILY, [], 0.0)
    worker = ModuleWorker(zoo_models.setup_permutation)
    try:
        for model in zoo_models.models(FAMILY, QUICK_MODELS, settings.quick, settings.models):
            result.rows.append(_run_model(model, settings, worker))
    except CallFailure as failure:
        raise EngineMissing(f"PermutationSynthesis could not be configured: {failure}") from None
    finally:
        worker.stop()
    result.seconds = time.perf_counter() - start
    return result


def _is_line(n: int, edges: Sequence[Tuple[int, int]]) -> bool:
    return sorted((min(a, b), max(a, b)) for a, b in edges) == [(i, i + 1) for i in range(n - 1)]


def _run_model(model: Any, settings: Settings, worker: ModuleWorker) -> Row:
    n = model.qubits
    edges = [tuple(edge) for edge in model.coupling_map]
    samples = settings.count(full=200, quick=4)
    num_runs = 2 if settings.quick else 10
    rng = settings.rng(FAMILY, model.name)
    targets = [[int(v) for v in rng.permutation(n)] for _ in range(samples)]
    label = f"{model.name} ({n}q)"
    table = distances(n, edges)

    module = MethodRecord("korvex")
    cases = [(model.name, num_runs, target) for target in targets]
    run_module(worker, zoo_models.call_run, cases, lambda s, i: _check(n, targets[i], s, edges, "korvex"),
               module, settings, label, METRICS, targets)
    methods: Dict[str, MethodRecord] = {"korvex": module}

    trials = 10
    swapper = MethodRecord("qiskit_token_swapper")
    run_baseline(lambda p: token_swapper(p, n, edges, settings.seed, trials), targets,
                 lambda s, i: _check(n, targets[i], s, edges, "qiskit_token_swapper"), swapper, settings, label)
    methods[swapper.name] = swapper
    line = _is_line(n, edges)
    if line:
        kms = MethodRecord("qiskit_kms_line")
        run_baseline(kms_line, targets, lambda s, i: _check(n, targets[i], s, edges, "qiskit_kms_line"),
                     kms, settings, label)
        methods[kms.name] = kms

    bound = MethodRecord("lower_bound")
    for target in targets:
        spread = [int(table[m, k]) for k, m in enumerate(target)]
        count = inversions(target) if line else -(-sum(spread) // 2)
        bound.success({"swap_count": float(count), "swap_depth": float(max(spread, default=0))}, 0.0)
    bound.times = []
    methods[bound.name] = bound

    return Row(label, n, zoo_models.trained(FAMILY, model.name),
               {"model": model.name, "num_runs": num_runs, "samples": samples, "token_swapper_trials": trials,
                "lower_bound": "inversions (exact on a line)" if line else "half the sum of distances",
                "depth_lower_bound": "largest distance"},
               methods, "swap_count", depth_metric="swap_depth", reference="qiskit_token_swapper")
