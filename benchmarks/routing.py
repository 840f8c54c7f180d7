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
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np

from .common import EngineMissing, FamilyResult, MethodRecord, Row, Settings, cx_depth, verify
from .runner import run_baseline, run_module
from .worker import CallFailure, ModuleWorker

FAMILY = "routing"
METRICS = ("added_cx", "cx_count", "cx_depth")
OTHER = 10
RUNS = 8  # parallel runs of the module = SABRE's swap trials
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


def _transpile(router, circuit, edges, dists, n, layouts, max_seconds):
    return router.transpile(circuit, RUNS, 4, 1, len(layouts), layouts, edges, dists, {}, ["n_cnots", "layers"],
                            n, max_seconds)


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


def run(settings: Settings) -> FamilyResult:
    start_time = time.perf_counter()
    result = FamilyResult(FAMILY, [], 0.0)
    worker = ModuleWorker(_setup)
    try:
        for map_name, (n, edges) in coupling_maps(settings.quick).items():
            dists = distances(n, edges)
            suites = _suites(map_name, n, settings)
            for suite_name, circuits in suites.items():
                for method in ("route", "transpile"):
                    result.rows.append(_run_row(map_name, n, edges, dists, suite_name, circuits, method,
                                                settings, worker))
    except CallFailure as failure:
        raise EngineMissing(f"CircuitRouting() failed: {failure}") from None
    finally:
        worker.stop()
    result.seconds = time.perf_counter() - start_time
    result.notes.append("added_cx: two-qubit gates after routing and each tool's own simplification "
                        "(a swap as three) minus those of the input")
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


def _run_row(map_name: str, n: int, edges, dists, suite_name: str, circuits: List[List[Gate]], method: str,
             settings: Settings, worker: ModuleWorker) -> Row:
    label = f"{map_name} {suite_name} {method}"
    rng = settings.rng(FAMILY, label)
    module = MethodRecord("korvex")
    if method == "route":
        cases = [(circuit, edges, dists, n) for circuit in circuits]
        call = _route
    else:
        layouts = [list(range(n))] + [[int(v) for v in rng.permutation(n)] for _ in range(3)]
        max_seconds = int(settings.timeout / 2)  # 0: a single pass
        cases = [(circuit, edges, dists, n, layouts, max_seconds) for circuit in circuits]
        call = _transpile

    def check_module(answer: Any, index: int) -> Dict[str, float]:
        gates, (start, _, log_to_phys) = answer
        routed = [(int(code), (int(a), int(b))) for code, (a, b) in gates]
        # start is physical -> circuit qubit; the check wants circuit qubit -> physical.
        return check_routed(routed, circuits[index], n, edges, inverse(list(start)), list(log_to_phys), "korvex")

    run_module(worker, call, cases, check_module, module, settings, label, METRICS, circuits)
    name = "qiskit_sabre_route" if method == "route" else "qiskit_sabre_layout_route"
    baseline = MethodRecord(name)
    sabre = sabre_route if method == "route" else sabre_transpile
    run_baseline(lambda circuit: sabre(circuit, n, edges, settings.seed), circuits,
                 lambda answer, i: check_routed(answer[0], circuits[i], n, edges, answer[1], answer[2], name),
                 baseline, settings, label)
    gates = sum(len(circuit) for circuit in circuits) / len(circuits)
    per_gate = {record.name: (float(np.median(record.times)) / gates if record.times and gates else None)
                for record in (module, baseline)}
    return Row(label, n, _routing_trained(),
               {"map": map_name, "suite": suite_name, "method": method, "runs": RUNS, "circuits": len(circuits),
                "edges": len(edges), "input_gates_mean": gates, "median_seconds_per_input_gate": per_gate},
               {"korvex": module, name: baseline}, "added_cx", depth_metric="cx_depth", reference=name)


def _routing_trained() -> bool:
    from .common import is_trained

    return is_trained("routing-ai-models/routing_policy.safetensors")
