"""Whose gap is it: the expert driving the engine's episode against the policy
and SABRE on held-out circuits of one kind. Per map, mean added two-qubit
gates (each tool's own simplification) of SABRE's routing (8 trials, trivial
layout), the policy's `route` (runs 8), single policy runs and their best of
8, single expert episodes and their best of 8, and the share of the expert's
decisions on which the policy's arg-max lands in the expert's tie set.

    PYTHONPATH=build/routing-qv nice -n 10 python3 -m training.routing.diagnosis --kind qv --per-map 8

The circuits come from seeds 500 + k (quantum volume, as the harness builds
them) or the stream [500, n] (random, three gates per qubit): neither the
harness (2026 and its row labels) nor the trainer ([1, episode]) draws them."""

from __future__ import annotations

import argparse
import json
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch

from training.progress import log
from training.routing.cloning import TIE_TOLERANCE, probe
from training.routing.expert import Expert
from training.routing.network import SLOTS, RoutingNetwork
from training.routing.problems import HEAVY_HEX_27, distances, grid, heavy_hex
from training.routing.teacher import added_gates
from training.weights import decode_safetensors

RUNS = 8


def diagnosis_maps() -> Dict[str, Tuple[int, List[Tuple[int, int]]]]:
    return {"heavy-hex 27": (27, HEAVY_HEX_27), "heavy-hex 57": heavy_hex(5), "grid 8x8": grid(8, 8)}


def held_out(kind: str, n: int, count: int) -> List[List]:
    from benchmarks.routing import library_circuit, random_circuit

    if kind == "qv":
        return [library_circuit("qv", min(n, 16), 500 + k) for k in range(count)]
    rng = np.random.default_rng([500, n])
    return [random_circuit(n, 3 * n, rng) for _ in range(count)]


def expert_route(circuit, edges, n: int, dists: np.ndarray, seed: int) -> Tuple[np.ndarray, np.ndarray, List]:
    """(feature rows [T, 128], expert tie masks [T, 16], routed gates) of one expert-driven episode."""
    episode = probe().Episode(circuit, edges, n, seed)
    expert = Expert(dists)
    rng = np.random.default_rng(seed)
    rows: List[np.ndarray] = []
    ties: List[np.ndarray] = []
    left = episode.remaining()
    cap = 20 * len(circuit) + 1000
    while not episode.finished() and len(rows) < cap:
        features, candidates, layers = episode.observe()
        costs = expert.costs(candidates, layers)
        mask = np.zeros(SLOTS, dtype=bool)
        mask[: len(candidates)] = costs <= costs.min() + TIE_TOLERANCE
        rows.append(np.frombuffer(features, dtype=np.float32).copy())
        ties.append(mask)
        slot = int(rng.choice(np.flatnonzero(mask)))
        now = episode.step(slot)
        expert.swapped(*candidates[slot])
        if now < left:
            expert.progressed()
        left = now
    gates, _ = episode.result()
    return np.stack(rows), np.stack(ties), gates


def agreement(network: RoutingNetwork, rows: np.ndarray, ties: np.ndarray) -> Tuple[int, int]:
    """(decisions whose policy arg-max is in the tie set, decisions)."""
    with torch.no_grad():
        slots = network.choose(torch.from_numpy(rows)).numpy()
    return int(ties[np.arange(len(slots)), slots].sum()), len(slots)


def measure(kind: str, per_map: int, policy: bytes, maps: Optional[Sequence[str]] = None) -> Dict[str, Dict]:
    from benchmarks.routing import sabre_route

    network = RoutingNetwork()
    network.load_tensors(decode_safetensors(policy))
    figures: Dict[str, Dict] = {}
    for name, (n, edges) in diagnosis_maps().items():
        if maps and name not in maps:
            continue
        dists = distances(n, edges)
        totals: Dict[str, List[float]] = {}
        agreed = decisions = 0
        for index, circuit in enumerate(held_out(kind, n, per_map)):
            def add(key: str, value: float) -> None:
                totals.setdefault(key, []).append(value)

            add("sabre", added_gates(sabre_route(circuit, n, edges, 11)[0], circuit))
            add("route", added_gates(probe().route(policy, circuit, edges, n, RUNS)[0], circuit))
            runs = [added_gates(probe().run(policy, circuit, edges, n, 100 + s)[0], circuit) for s in range(RUNS)]
            add("policy run", float(np.mean(runs)))
            add(f"policy best of {RUNS}", min(runs))
            experts = []
            for s in range(RUNS):
                rows, ties, gates = expert_route(circuit, edges, n, dists, 100 + s)
                experts.append(added_gates(gates, circuit))
                hit, seen = agreement(network, rows, ties)
                agreed, decisions = agreed + hit, decisions + seen
            add("expert run", float(np.mean(experts)))
            add(f"expert best of {RUNS}", min(experts))
            log(f"diagnosis: {name} {kind} {index + 1}/{per_map}: " +
                ", ".join(f"{key} {values[-1]:.1f}" for key, values in totals.items()))
        sabre = float(np.mean(totals["sabre"]))
        figures[name] = {"circuits": per_map, "sabre": sabre,
                         **{f"{key}/sabre": float(np.mean(values)) / sabre
                            for key, values in totals.items() if key != "sabre"},
                         "tie agreement": agreed / decisions}
    return figures


def main() -> None:
    from training.routing.__main__ import embedded_blob

    parser = argparse.ArgumentParser(prog="python -m training.routing.diagnosis")
    parser.add_argument("--kind", choices=["qv", "random"], default="qv")
    parser.add_argument("--per-map", type=int, default=8)
    parser.add_argument("--policy", type=Path, default=None, help="a policy file (default: the committed one)")
    parser.add_argument("--maps", default="", help="comma list of map names (default: all)")
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    policy = args.policy.read_bytes() if args.policy else embedded_blob()
    maps = [name.strip() for name in args.maps.split(",") if name.strip()]
    print(json.dumps(measure(args.kind, args.per_map, policy, maps), indent=1))


if __name__ == "__main__":
    main()
