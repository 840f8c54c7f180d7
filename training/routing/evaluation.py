"""The held-out comparison: `route` with runs=8 through the engine (any policy
file) against Qiskit's SABRE with 8 trials on the trivial layout, counted and
checked by the benchmark harness's own functions, on its circuit generators
with seeds the trainer never draws."""

from __future__ import annotations

import importlib.util
from typing import Dict, List

import numpy as np

from training.catalogue import REPOSITORY
from training.routing.cloning import added_gates, probe
from training.routing.problems import grid

EVALUATION_SEED = 90_000


def greedy_blob() -> bytes:
    """The file the build embeds while no trained policy is committed."""
    module_spec = importlib.util.spec_from_file_location("build_weights", REPOSITORY / "tools" / "build_weights.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.initial_routing_policy()


def evaluation_maps(quick: bool):
    from benchmarks.routing import HEAVY_HEX_27

    if quick:
        return {"grid 3x3": grid(3, 3)}
    return {"heavy-hex 27": (27, HEAVY_HEX_27), "grid 8x8": grid(8, 8)}


def evaluation_circuits(n: int, count: int, quick: bool, map_name: str) -> List[list]:
    from benchmarks.routing import library_circuit, random_circuit

    rng = np.random.Generator(np.random.MT19937(EVALUATION_SEED + n))
    circuits = [random_circuit(n, 3 * n, rng) for _ in range(count)]
    if not quick:
        width = min(n, 16)
        circuits.append(library_circuit("qft", width, EVALUATION_SEED))
    return circuits


def evaluate(blobs: Dict[str, bytes], count: int, quick: bool) -> Dict[str, Dict[str, float]]:
    from benchmarks.routing import check_routed, inverse, sabre_route

    figures: Dict[str, Dict[str, float]] = {}
    for map_name, (n, edges) in evaluation_maps(quick).items():
        circuits = evaluation_circuits(n, count, quick, map_name)
        row: Dict[str, float] = {"circuits": float(len(circuits))}
        for name, blob in blobs.items():
            added = []
            for circuit in circuits:
                gates, (start, _, log_to_phys) = probe().route(blob, circuit, edges, n, 8)
                routed = [(int(code), (int(a), int(b))) for code, (a, b) in gates]
                check_routed(routed, circuit, n, edges, inverse(list(start)), list(log_to_phys), name)
                added.append(added_gates(routed, circuit))
            row[name] = float(np.mean(added))
        added = []
        for circuit in circuits:
            routed, start, end = sabre_route(circuit, n, edges, EVALUATION_SEED)
            check_routed(routed, circuit, n, edges, start, end, "sabre")
            added.append(added_gates(routed, circuit))
        row["sabre"] = float(np.mean(added))
        for name in blobs:
            row[f"{name}/sabre"] = row[name] / row["sabre"] if row["sabre"] else float("nan")
        figures[map_name] = row
    return figures
