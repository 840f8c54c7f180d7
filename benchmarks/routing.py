"""Routing: `CircuitRouting.route` and `transpile` against Qiskit's SABRE at matched trial counts.

Circuits are two-qubit skeletons: random CX/CZ circuits, and the two-qubit
gates of standard circuits from Qiskit's library (QFT, quantum volume) coded
as opaque gates (codes from 10, one per gate, which no tool may cancel).
Every routed circuit is checked on the coupling map and, with its layouts
applied, against the input as a Clifford: each opaque gate is replaced, in
both, by a random two-qubit Clifford of its own, a check that any wrong
placement or order fails with high probability.
"""

from __future__ import annotations

import time
from collections import deque
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .common import EngineMissing, FamilyResult, MethodRecord, Row, Settings, cx_depth, verify
from .runner import run_baseline, run_module
from .worker import CallFailure, ModuleWorker

FAMILY = "routing"
METRICS = ("added_cx", "cx_count", "cx_depth")
OTHER = 10
RUNS = 8  # parallel runs of the module = SABRE's swap trials
# transpile is matched on time, not on trials. Four runs per pass and long chains of passes from
# one start layout route better in that time than eight runs per pass in chains of four: random
# circuits on heavy-hex 27 and 115 and the 8x8 grid reach 0.92-0.94 of SABRE layout and routing
# in chains of 32 passes against 0.93-0.95 in chains of eight, four runs per pass lose little
# to eight at half the work, and each pass starts its threads anew.
TRANSPILE_RUNS = 4
CHAIN = 32  # transpile passes per start layout
Gate = Tuple[int, Tuple[int, int]]

HEAVY_HEX_27 = [(0, 1), (1, 2), (1, 4), (2, 3), (3, 5), (4, 7), (5, 8), (6, 7), (7, 10), (8, 9), (8, 11),
                (10, 12), (11, 14), (12, 13), (12, 15), (13, 14), (14, 16), (15, 18), (16, 19), (17, 18),
                (18, 21), (19, 20), (19, 22), (21, 23), (22, 25), (23, 24), (24, 25), (25, 26)]


def coupling_maps(quick: bool) -> Dict[str, Tuple[int, List[Tuple[int, int]]]]:
    from qiskit.transpiler import CouplingMap

    def undirected(cmap) -> List[Tuple[int, int]]:
        return sorted({(min(a, b), max(a, b)) for a, b in cmap.get_edges()})

    if quick:
        return {"grid 3x3": (9, undirected(CouplingMap.from_grid(3, 3)))}
    heavy = CouplingMap.from_heavy_hex(7)
    return {
        "heavy-hex 27": (27, HEAVY_HEX_27),
        "heavy-hex 115": (len(heavy.physical_qubits), undirected(heavy)),
        "grid 8x8": (64, undirected(CouplingMap.from_grid(8, 8))),
    }


def distances(n: int, edges: Sequence[Tuple[int, int]]) -> List[List[int]]:
    neighbours: List[List[int]] = [[] for _ in range(n)]
    for a, b in edges:
        neighbours[a].append(b)
        neighbours[b].append(a)
    table = [[2147483647] * n for _ in range(n)]
    for source in range(n):
        table[source][source] = 0
        queue = deque([source])
        while queue:
            node = queue.popleft()
            for other in neighbours[node]:
                if table[source][other] == 2147483647:
                    table[source][other] = table[source][node] + 1
                    queue.append(other)
    return table


# --- circuits --------------------------------------------------------------------------


def random_circuit(n: int, gates: int, rng: np.random.Generator) -> List[Gate]:
    circuit = []
    for _ in range(gates):
        a, b = (int(v) for v in rng.choice(n, size=2, replace=False))
        circuit.append((0 if rng.random() < 0.8 else 2, (a, b)))
    return circuit


def library_circuit(name: str, width: int, seed: int) -> List[Gate]:
    """The two-qubit gates of a Qiskit library circuit (after translation to cx and u), each an opaque code."""
    from qiskit import transpile
    from qiskit.circuit.library import QFT, QuantumVolume

    if name == "qft":
        lowered = transpile(QFT(width), basis_gates=["cx", "u"], optimization_level=0)
    else:
        # Quantum volume is layers of random SU(4) blocks: keep each block as one two-qubit gate.
        lowered = QuantumVolume(width, seed=seed)
        while any(len(instruction.qubits) > 2 for instruction in lowered.data):
            lowered = lowered.decompose()
    skeleton = []
    for instruction in lowered.data:
        if len(instruction.qubits) == 2:
            a, b = (lowered.find_bit(q).index for q in instruction.qubits)
            skeleton.append((OTHER + len(skeleton), (a, b)))
    return skeleton


def weight(code: int) -> int:
    """Two-qubit gates a routed gate stands for: a swap is three CNOTs."""
    return {1: 3, 3: 3, 4: 2, 5: 0, 6: 0}.get(code, 1)


# --- verification ------------------------------------------------------------------------


def _stand_in(code: int):
    from qiskit.quantum_info import random_clifford

    return random_clifford(2, seed=7919 * code + 17).to_circuit()


def clifford_of(gates: Sequence[Gate], n: int, stand_ins: Dict[int, Any]):
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Clifford

    circuit = QuantumCircuit(n)
    for code, (a, b) in gates:
        if code == 0:
            circuit.cx(a, b)
        elif code == 1:
            circuit.swap(a, b)
        elif code == 2:
            circuit.cz(a, b)
        elif code == 4:
            circuit.cx(a, b)
            circuit.cx(b, a)
        elif code >= OTHER:
            if code not in stand_ins:
                stand_ins[code] = _stand_in(code)
            circuit.compose(stand_ins[code], [a, b], inplace=True)
        else:
            raise ValueError(f"gate code {code} cannot be checked")
    return Clifford(circuit)


def expected_gates(circuit: Sequence[Gate], n: int, start: Sequence[int], end: Sequence[int]) -> List[Gate]:
    """The input on physical qubits (circuit qubit i starts on start[i]), then swaps that carry each
    circuit qubit to end[i]; any permutation network will do for the reference."""
    gates: List[Gate] = [(code, (start[a], start[b])) for code, (a, b) in circuit]
    holder = {start[i]: i for i in range(n)}  # physical -> circuit qubit
    position = {i: start[i] for i in range(n)}
    for i in range(n):
        here, there = position[i], end[i]
        if here != there:
            gates.append((1, (here, there)))
            other = holder.get(there)
            holder[here], holder[there] = other, i
            position[i] = there
            if other is not None:
                position[other] = here
    return gates


def check_routed(routed: Sequence[Gate], circuit: Sequence[Gate], n: int, edges: Sequence[Tuple[int, int]],
                 start: Sequence[int], end: Sequence[int], who: str) -> Dict[str, float]:
    allowed = {(a, b) for a, b in edges} | {(b, a) for a, b in edges}
    for code, pair in routed:
        verify(code in (5, 6) or tuple(pair) in allowed, f"{who}: gate {code} on uncoupled pair {tuple(pair)}")
        verify(code != 3, f"{who}: a merged block, which the input cannot produce")
    verify(sorted(start) == list(range(n)) and sorted(end) == list(range(n)), f"{who}: layouts are not permutations")
    stand_ins: Dict[int, Any] = {}
    got = clifford_of(routed, n, stand_ins)
    want = clifford_of(expected_gates(circuit, n, start, end), n, stand_ins)
    verify(got == want, f"{who}: the routed circuit with its layouts is not the input")
    pairs = [tuple(pair) for code, pair in routed for _ in range(weight(code))]
    return {"added_cx": float(len(pairs) - sum(weight(code) for code, _ in circuit)),
            "cx_count": float(len(pairs)), "cx_depth": float(cx_depth(pairs))}


def inverse(permutation: Sequence[int]) -> List[int]:
    result = [0] * len(permutation)
    for index, value in enumerate(permutation):
        result[value] = index
    return result


# --- the module -----------------------------------------------------------------------------


def _setup():
    import korvex

    return korvex.CircuitRouting()


def _route(router, circuit, edges, dists, n):
    return router.route(circuit, RUNS, edges, dists, {}, ["n_cnots", "layers"], n)


def _transpile(router, circuit, edges, dists, n, layouts, inner_its, max_seconds):
    return router.transpile(circuit, TRANSPILE_RUNS, inner_its, 1, len(layouts), layouts, edges, dists, {},
                            ["n_cnots", "layers"], n, max_seconds)


# --- Qiskit -------------------------------------------------------------------------------------


def qiskit_circuit(circuit: Sequence[Gate], n: int):
    from qiskit import QuantumCircuit
    from qiskit.circuit import Gate as QiskitGate

    result = QuantumCircuit(n)
    for code, (a, b) in circuit:
        if code == 0:
            result.cx(a, b)
        elif code == 2:
            result.cz(a, b)
        else:
            result.append(QiskitGate(f"g{code}", 2, []), [a, b])
    return result


def gates_of(circuit) -> List[Gate]:
    codes = {"cx": 0, "swap": 1, "cz": 2}
    gates = []
    for instruction in circuit.data:
        name = instruction.operation.name
        if len(instruction.qubits) != 2:
            continue
        a, b = (circuit.find_bit(q).index for q in instruction.qubits)
        gates.append((codes[name] if name in codes else int(name[1:]), (a, b)))
    return gates


def sabre_route(circuit: Sequence[Gate], n: int, edges, seed: int):
    from . import classical

    routed, ends = classical.sabre_route(qiskit_circuit(circuit, n), edges, seed, RUNS)
    return gates_of(classical.simplify(routed)), list(range(n)), ends


def sabre_transpile(circuit: Sequence[Gate], n: int, edges, seed: int):
    from qiskit.transpiler import PassManager
    from qiskit.transpiler.passes import SabreLayout

    from . import classical

    cmap = classical.coupling_map(edges)
    # SabreLayout routes as well and returns the circuit on physical qubits.
    manager = PassManager([SabreLayout(cmap, seed=seed, max_iterations=2, swap_trials=RUNS, layout_trials=4)])
    source = qiskit_circuit(circuit, n)
    routed = manager.run(source)
    layout = manager.property_set["layout"]
    start = [layout[source.qubits[i]] for i in range(n)]
    final = manager.property_set["final_layout"]
    # final maps the wire a state started on (a physical qubit) to where it ends.
    end = [final[routed.qubits[start[i]]] if final is not None else start[i] for i in range(n)]
    return gates_of(classical.simplify(routed)), start, end


# --- the family ---------------------------------------------------------------------------------


class PolicyRouter:
    """`route` and `transpile` of the engine with another policy file (a training candidate),
    through the training probe (built with -DKORVEX_BUILD_TRAINING_PROBE=ON); the same
    arguments as `CircuitRouting`, whose device tables the probe rebuilds from the edges."""

    def __init__(self, weights: bytes) -> None:
        import _routing_probe

        self.probe = _routing_probe
        self.weights = weights

    def route(self, circuit, runs, edges, dists, err_map, metrics, n):
        return self.probe.route(self.weights, circuit, edges, n, runs)

    def transpile(self, circuit, runs, inner_its, its, shots, layouts, edges, dists, err_map, metrics, n,
                  max_seconds):
        return self.probe.transpile(self.weights, circuit, runs, inner_its, its, shots, layouts, edges, n,
                                    max_seconds)


def run(settings: Settings, weights: Optional[bytes] = None) -> FamilyResult:
    """The routing family; `weights` routes with that policy file instead of the module's own."""
    start_time = time.perf_counter()
    result = FamilyResult(FAMILY, [], 0.0)
    worker = ModuleWorker(_setup if weights is None else (lambda: PolicyRouter(weights)))
    try:
        for map_name, (n, edges) in coupling_maps(settings.quick).items():
            dists = distances(n, edges)
            for suite_name, circuits in _suites(map_name, n, settings).items():
                route_row = _route_row(map_name, n, edges, dists, suite_name, circuits, settings, worker)
                result.rows.append(route_row)
                result.rows.append(_transpile_row(map_name, n, edges, dists, suite_name, circuits, settings, worker,
                                                  route_row))
    except CallFailure as failure:
        raise EngineMissing(f"CircuitRouting() failed: {failure}") from None
    finally:
        worker.stop()
    result.seconds = time.perf_counter() - start_time
    result.extra["per_map"] = per_map_summary(result.rows)
    result.notes.append("added_cx: two-qubit gates after routing and each tool's own simplification "
                        "(a swap as three) minus those of the input")
    result.notes.append("transpile gets the routing passes that fit in SABRE layout-and-routing's median time on "
                        "the row (at least one), estimated from the row's route calls (one pass each) and "
                        "scaled by a timed transpile of the first two circuits; start layouts: compact placements "
                        "(interacting qubits breadth-first onto the device breadth-first from a random root), one per "
                        f"{CHAIN} passes of {TRANSPILE_RUNS} runs")
    result.notes.extend(summary_lines(result.extra["per_map"]))
    return result


def _suites(map_name: str, n: int, settings: Settings) -> Dict[str, List[List[Gate]]]:
    rng = settings.rng(FAMILY, map_name)
    samples = settings.count(full=10, quick=2)
    suites = {f"random {3 * n}g": [random_circuit(n, 3 * n, rng) for _ in range(samples)]}
    if not settings.quick:
        width = min(n, 16)
        suites[f"qft {width}"] = [library_circuit("qft", width, settings.seed)]
        suites[f"quantum volume {width}"] = [library_circuit("qv", width, settings.seed + k) for k in range(3)]
    return suites


def _checker(circuits: List[List[Gate]], n: int, edges, who: str):
    def check_module(answer: Any, index: int) -> Dict[str, float]:
        gates, (start, _, log_to_phys) = answer
        routed = [(int(code), (int(a), int(b))) for code, (a, b) in gates]
        # start is physical -> circuit qubit; the check wants circuit qubit -> physical.
        return check_routed(routed, circuits[index], n, edges, inverse(list(start)), list(log_to_phys), who)

    return check_module


def _route_row(map_name: str, n: int, edges, dists, suite_name: str, circuits: List[List[Gate]],
               settings: Settings, worker: ModuleWorker) -> Row:
    label = f"{map_name} {suite_name} route"
    module = MethodRecord("korvex")
    cases = [(circuit, edges, dists, n) for circuit in circuits]
    run_module(worker, _route, cases, _checker(circuits, n, edges, "korvex"), module, settings, label, METRICS,
               circuits)
    name = "qiskit_sabre_route"
    baseline = MethodRecord(name)
    run_baseline(lambda circuit: sabre_route(circuit, n, edges, settings.seed), circuits,
                 lambda answer, i: check_routed(answer[0], circuits[i], n, edges, answer[1], answer[2], name),
                 baseline, settings, label)
    return _row(label, map_name, n, edges, suite_name, circuits, "route", module, baseline, {})


def _transpile_row(map_name: str, n: int, edges, dists, suite_name: str, circuits: List[List[Gate]],
                   settings: Settings, worker: ModuleWorker, route_row: Row) -> Row:
    """`transpile` with the passes that fit in the time SABRE's layout search and routing take."""
    label = f"{map_name} {suite_name} transpile"
    rng = settings.rng(FAMILY, label)
    name = "qiskit_sabre_layout_route"
    baseline = MethodRecord(name)
    run_baseline(lambda circuit: sabre_transpile(circuit, n, edges, settings.seed), circuits,
                 lambda answer, i: check_routed(answer[0], circuits[i], n, edges, answer[1], answer[2], name),
                 baseline, settings, label)
    sabre_seconds = float(np.median(baseline.times))
    route_times = route_row.methods["korvex"].times
    pass_seconds = float(np.median(route_times)) if route_times else sabre_seconds
    # Passes after the first start from a placement that already fits the circuit and cost less
    # than a `route` call, and a pass of TRANSPILE_RUNS runs is not one of RUNS, so the estimate
    # from `route` is corrected by timing `transpile` itself on the first circuits. The first
    # timing only rescales (one row ended on 56% of its budget when its first timing came out
    # slow); up to three more end on a count whose time was measured or scaled down.
    passes = matched_passes(sabre_seconds, pass_seconds)
    probe_circuits = circuits[:2]
    probe_rng = settings.rng(FAMILY, label + " timing")  # the row's own layouts do not depend on timing
    for attempt in range(4):
        probe = MethodRecord("korvex")
        run_module(worker, _transpile,
                   _transpile_cases(probe_circuits, n, edges, dists, passes, sabre_seconds, probe_rng),
                   _checker(probe_circuits, n, edges, "korvex"), probe, settings, label + " (timing)", METRICS,
                   probe_circuits)
        if not probe.times:
            break
        fitted = max(1, int(passes * sabre_seconds / float(np.median(probe.times))))
        if attempt > 0 and (fitted <= passes or attempt == 3):
            passes = min(passes, fitted)
            break
        passes = fitted
    cases = _transpile_cases(circuits, n, edges, dists, passes, sabre_seconds, rng)
    module = MethodRecord("korvex")
    run_module(worker, _transpile, cases, _checker(circuits, n, edges, "korvex"), module, settings, label, METRICS,
               circuits)
    inner_its = cases[0][5]
    shots = len(cases[0][4])
    budget = {"passes": shots * inner_its, "runs": TRANSPILE_RUNS, "shots": shots, "inner_its": inner_its, "its": 1,
              "max_seconds": cases[0][6], "sabre_median_seconds": sabre_seconds,
              "route_pass_median_seconds": pass_seconds,
              "korvex_median_seconds": float(np.median(module.times)) if module.times else None}
    return _row(label, map_name, n, edges, suite_name, circuits, "transpile", module, baseline,
                {"time_budget": budget})


def _transpile_cases(circuits: List[List[Gate]], n: int, edges, dists, passes: int, sabre_seconds: float,
                     rng: np.random.Generator) -> List[Tuple[Any, ...]]:
    """Arguments of `_transpile` per circuit: `passes` split into as few start layouts as chains
    of at most `CHAIN` passes allow; each pass after the first starts where the one before
    ended, so a longer chain refines its placement further."""
    shots = max(1, -(-passes // CHAIN))
    inner_its = max(1, passes // shots)
    # max_seconds 0 stops after the first pass; the work counts set the budget, the time limit
    # (whole seconds) only guards against a slow machine.
    max_seconds = int(np.ceil(2 * sabre_seconds))
    return [(circuit, edges, dists, n, start_layouts(circuit, n, edges, shots, rng), inner_its, max_seconds)
            for circuit in circuits]


def start_layouts(circuit: Sequence[Gate], n: int, edges, shots: int, rng: np.random.Generator) -> List[List[int]]:
    """`shots` start layouts (circuit qubit -> physical qubit), each a compact placement.

    A compact placement lists the circuit's qubits breadth-first over its interaction graph (from a
    random qubit that has gates, busiest pairs first) and the device's qubits breadth-first from a
    random root, and pairs the two lists, so that qubits which interact start close together. The
    identity or a uniformly random placement spreads a narrow circuit over a line or the whole device
    (quantum volume on 16 of an 8x8 grid's qubits: about 400 added CNOTs from the identity's two rows
    after four passes, about 290 from a compact start).
    """
    weights: Dict[Tuple[int, int], int] = {}
    for _, (a, b) in circuit:
        key = (min(a, b), max(a, b))
        weights[key] = weights.get(key, 0) + 1
    partners: List[List[Tuple[int, int]]] = [[] for _ in range(n)]
    for (a, b), count in weights.items():
        partners[a].append((count, b))
        partners[b].append((count, a))
    busy = [q for q in range(n) if partners[q]]
    device: List[List[int]] = [[] for _ in range(n)]
    for a, b in edges:
        device[a].append(b)
        device[b].append(a)

    def breadth_first(root: int, next_of) -> List[int]:
        order, seen = [], {root}
        queue = deque([root])
        while queue:
            node = queue.popleft()
            order.append(node)
            for other in next_of(node):
                if other not in seen:
                    seen.add(other)
                    queue.append(other)
        return order

    layouts: List[List[int]] = []
    while len(layouts) < shots:
        logical: List[int] = []
        placed = set()
        roots = [int(q) for q in rng.permutation(busy)] + [q for q in range(n) if not partners[q]]
        for root in roots:
            if root in placed:
                continue
            part = breadth_first(root, lambda q: [b for _, b in sorted(partners[q], key=lambda p: -p[0])])
            logical.extend(q for q in part if q not in placed)
            placed.update(part)
        physical: List[int] = []
        for root in [int(rng.integers(n))] + list(range(n)):
            if root not in physical:
                part = breadth_first(root, lambda q: [int(v) for v in rng.permutation(device[q])])
                physical.extend(q for q in part if q not in physical)
        layout = [0] * n
        for q, p in zip(logical, physical):
            layout[q] = p
        layouts.append(layout)
    return layouts


def matched_passes(budget_seconds: float, pass_seconds: float) -> int:
    """Routing passes (each `runs` parallel runs) that fit in the budget; at least one."""
    if pass_seconds <= 0:
        return 1
    return max(1, int(budget_seconds / pass_seconds))


def seconds_per_routed_gate(record: MethodRecord) -> Optional[float]:
    """Total call time over total two-qubit gates of the routed circuits (a swap as three)."""
    gates = sum(record.metrics.get("cx_count", []))
    return sum(record.times) / gates if record.times and gates else None


def _row(label: str, map_name: str, n: int, edges, suite_name: str, circuits: List[List[Gate]], method: str,
         module: MethodRecord, baseline: MethodRecord, extra: Dict[str, Any]) -> Row:
    gates = sum(len(circuit) for circuit in circuits) / len(circuits)
    per_gate = {record.name: seconds_per_routed_gate(record) for record in (module, baseline)}
    return Row(label, n, _routing_trained(),
               {"map": map_name, "suite": suite_name, "method": method,
                "runs": RUNS if method == "route" else TRANSPILE_RUNS, "circuits": len(circuits),
                "edges": len(edges), "input_gates_mean": gates, "seconds_per_routed_two_qubit_gate": per_gate,
                **extra},
               {"korvex": module, baseline.name: baseline}, "added_cx", depth_metric="cx_depth",
               reference=baseline.name)


def per_map_summary(rows: Sequence[Row]) -> Dict[str, Dict[str, Any]]:
    """Per map and method: mean added two-qubit gates of korvex and SABRE over all the map's
    circuits, their ratio, and the time per routed two-qubit gate of each."""
    pooled: Dict[str, Dict[str, Dict[str, List[float]]]] = {}
    for row in rows:
        map_name, method = row.parameters["map"], row.parameters["method"]
        entry = pooled.setdefault(map_name, {}).setdefault(
            method, {"korvex": [], "sabre": [], "korvex_time": [], "sabre_time": [], "korvex_cx": [], "sabre_cx": []})
        module, baseline = row.methods["korvex"], row.methods[row.reference]
        ours, theirs = module.case_values.get("added_cx", []), baseline.case_values.get("added_cx", [])
        for a, b in zip(ours, theirs):
            if a is not None and b is not None:
                entry["korvex"].append(a)
                entry["sabre"].append(b)
        entry["korvex_time"].extend(module.times)
        entry["sabre_time"].extend(baseline.times)
        entry["korvex_cx"].extend(module.metrics.get("cx_count", []))
        entry["sabre_cx"].extend(baseline.metrics.get("cx_count", []))
    summary: Dict[str, Dict[str, Any]] = {}
    for map_name, methods in pooled.items():
        for method, entry in methods.items():
            ours = float(np.mean(entry["korvex"])) if entry["korvex"] else None
            theirs = float(np.mean(entry["sabre"])) if entry["sabre"] else None
            summary.setdefault(map_name, {})[method] = {
                "circuits": len(entry["korvex"]),
                "korvex_added_cx_mean": ours,
                "sabre_added_cx_mean": theirs,
                "ratio": (ours / theirs) if ours is not None and theirs else None,
                "korvex_seconds_per_routed_two_qubit_gate":
                    sum(entry["korvex_time"]) / sum(entry["korvex_cx"]) if sum(entry["korvex_cx"]) else None,
                "sabre_seconds_per_routed_two_qubit_gate":
                    sum(entry["sabre_time"]) / sum(entry["sabre_cx"]) if sum(entry["sabre_cx"]) else None,
            }
    return summary


def summary_lines(summary: Dict[str, Dict[str, Any]]) -> List[str]:
    """The per-map ratios and times as report lines, with the mean and worst ratio over maps."""
    lines = []
    for method, title in (("route", "route (runs 8) / SABRE routing (8 trials), trivial layout"),
                          ("transpile", "transpile at SABRE's time / SABRE layout and routing")):
        ratios = {name: methods[method]["ratio"] for name, methods in summary.items()
                  if method in methods and methods[method]["ratio"] is not None}
        if not ratios:
            continue
        cells = ", ".join(f"{name} {ratio:.3f}" for name, ratio in ratios.items())
        lines.append(f"{title}: mean added_cx ratio per map: {cells}; mean {np.mean(list(ratios.values())):.3f}, "
                     f"worst {max(ratios.values()):.3f}")
        times = []
        for name, methods in summary.items():
            entry = methods.get(method, {})
            ours, theirs = (entry.get("korvex_seconds_per_routed_two_qubit_gate"),
                            entry.get("sabre_seconds_per_routed_two_qubit_gate"))
            if ours is not None and theirs is not None:
                times.append(f"{name} {ours * 1e6:.1f} us vs {theirs * 1e6:.1f} us")
        if times:
            lines.append(f"{method} time per routed two-qubit gate, korvex vs SABRE: {'; '.join(times)}")
    return lines


def _routing_trained() -> bool:
    from .common import is_trained

    return is_trained("routing-ai-models/routing_policy.safetensors")
