"""The lookahead teacher (training/native/routing_teacher.hpp) from Python: its
episodes for cloning, and its measurement as a router against Qiskit's SABRE.

At each decision of the engine's own episode the teacher scores every candidate
swap by the cheapest sequence of up to `depth` swaps that starts with it
(searching the `width` best continuations below the first): the two-qubit gates
the swaps add (one, not three, for a swap right after a CX on its pair, which
the output merges) plus `distance_weight` times the distance left in the
lookahead window, layer l weighed by `layer_decay`**l. A sequence may stop
after any swap. Its tie set is what the policy learns.

The rollout router is one step of policy improvement: at each decision it
takes the candidate whose greedy runs of the policy to the end of the
circuit (`Episode.rollout_costs`) add the fewest two-qubit gates on average."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

from training.routing.network import FEATURES, SLOTS


def probe():
    import _routing_probe  # built with -DKORVEX_BUILD_TRAINING_PROBE=ON

    return _routing_probe


@dataclass
class TeacherSettings:
    depth: int = 3
    width: int = 8
    distance_weight: float = 6.0
    layer_decay: float = 0.5
    merge_aware: bool = True

    def arguments(self) -> Tuple[int, int, float, float, bool]:
        return self.depth, self.width, self.distance_weight, self.layer_decay, self.merge_aware


def teacher_episode(circuit, edges, n: int, seed: int, settings: TeacherSettings):
    """(feature signs [T, 128] int8, tie masks [T, 16] bool, routed gates) of one teacher episode."""
    rows, ties, (gates, _), _ = probe().teach(circuit, edges, n, seed, *settings.arguments())
    features = np.frombuffer(rows, dtype=np.float32).reshape(-1, FEATURES)
    masks = np.frombuffer(ties, dtype=np.uint8).reshape(-1, SLOTS).astype(bool)
    return np.sign(features).astype(np.int8), masks, gates


def held_out_cases(per_map: int) -> List[Tuple[str, int, List, List]]:
    """Harness-kind circuits (random, 3 gates per qubit) on the harness's kind of maps, from a
    stream ([77, n]) that neither the trainer nor the harness draws."""
    from benchmarks.routing import random_circuit
    from training.routing.problems import HEAVY_HEX_27, grid, heavy_hex

    maps = {"heavy-hex 27": (27, HEAVY_HEX_27), "heavy-hex 57": heavy_hex(5), "grid 8x8": grid(8, 8)}
    cases = []
    for name, (n, edges) in maps.items():
        rng = np.random.default_rng([77, n])
        cases.extend((name, n, edges, random_circuit(n, 3 * n, rng)) for _ in range(per_map))
    return cases


def added_gates(gates: Sequence, circuit: Sequence) -> int:
    from benchmarks.routing import weight

    return sum(weight(code) for code, _ in gates) - sum(weight(code) for code, _ in circuit)


def measure(settings: TeacherSettings, per_map: int, runs: int, policy: bytes) -> Dict[str, Dict[str, float]]:
    """Per map, mean added two-qubit gates over SABRE's (8 trials, trivial layout, simplified) of
    one teacher run, of the best of `runs` teacher runs, and of the policy's `route` (runs 8)."""
    from benchmarks.routing import sabre_route

    totals: Dict[str, Dict[str, List[int]]] = {}
    for name, n, edges, circuit in held_out_cases(per_map):
        row = totals.setdefault(name, {"sabre": [], "teacher": [], f"teacher best of {runs}": [], "policy": []})
        row["sabre"].append(added_gates(sabre_route(circuit, n, edges, 11)[0], circuit))
        teacher = [added_gates(teacher_episode(circuit, edges, n, 100 + s, settings)[2], circuit)
                   for s in range(runs)]
        row["teacher"].append(teacher[0])
        row[f"teacher best of {runs}"].append(min(teacher))
        row["policy"].append(added_gates(probe().route(policy, circuit, edges, n, 8)[0], circuit))
    figures = {}
    for name, row in totals.items():
        sabre = float(np.mean(row["sabre"]))
        figures[name] = {"sabre": sabre, **{f"{key}/sabre": float(np.mean(values)) / sabre
                                            for key, values in row.items() if key != "sabre"}}
    return figures


def rollout_episode(circuit, edges, n: int, seed: int, policy: bytes, samples: int, step_cap: Optional[int] = None):
    """(gates, (start, phys_to_log, log_to_phys)) of one episode of the rollout router over `policy`,
    `samples` runs per candidate. Its noisy minimum can walk for long (3,576 steps for 81 gates
    with 2 runs), so past `step_cap` steps (by default 20 per gate) it follows the policy itself to
    the end."""
    episode = probe().Episode(circuit, edges, n, seed)
    cap = 20 * len(circuit) + 1000 if step_cap is None else step_cap
    step = 0
    while not episode.finished():
        features, _, _ = episode.observe()
        if step >= cap:
            episode.step(probe().choose(policy, features)[0])
            continue
        costs = episode.rollout_costs(policy, samples, 1000 * step + seed)
        priced = [cost if cost is not None else float("inf") for cost in costs]
        episode.step(int(np.argmin(priced)) if priced else 0)
        step += 1
    return episode.result()


def _rollout_case(arguments) -> Tuple[str, int, int, int]:
    from benchmarks.routing import sabre_route

    name, n, edges, circuit, policy, samples = arguments
    return (name, added_gates(sabre_route(circuit, n, edges, 11)[0], circuit),
            added_gates(rollout_episode(circuit, edges, n, 100, policy, samples)[0], circuit),
            added_gates(probe().route(policy, circuit, edges, n, 8)[0], circuit))


def measure_rollouts(per_map: int, samples: int, policy: bytes, workers: int) -> Dict[str, Dict[str, float]]:
    """Per map, mean added two-qubit gates over SABRE's (8 trials, trivial layout, simplified) of one
    run of the rollout router and of the policy's `route` (runs 8), the circuits in `workers` processes."""
    import multiprocessing

    cases = [(name, n, edges, circuit, policy, samples) for name, n, edges, circuit in held_out_cases(per_map)]
    with multiprocessing.get_context("fork").Pool(max(1, workers)) as pool:
        results = pool.map(_rollout_case, cases, chunksize=1)
    figures: Dict[str, Dict[str, float]] = {}
    for name in dict.fromkeys(result[0] for result in results):
        rows = np.array([result[1:] for result in results if result[0] == name], dtype=float)
        sabre = float(rows[:, 0].mean())
        figures[name] = {"sabre": sabre, "rollout router/sabre": float(rows[:, 1].mean()) / sabre,
                         "policy/sabre": float(rows[:, 2].mean()) / sabre, "circuits": len(rows)}
    return figures
