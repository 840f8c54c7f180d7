"""Per-slot rules in the routing policy's dense layout, and a random search over them.

A rule scores each candidate slot from its own 8 sign features alone, with the same
numbers for every slot: `gain[l]` when the swap brings layer l's gates closer, minus
`loss[l]` when it takes them apart. Slot k owns hidden units 16 k .. 16 k + 15 (unit
16 k + 2 l reads relu(s_l), unit 16 k + 2 l + 1 reads relu(-s_l)) and W2 takes them to
output k alone. Such a rule decides the same wherever a candidate lands, so the
engine's runs differ only on ties; `slot_bias` (a fixed random draw per slot position,
b2) breaks near-ties at random instead, since the engine shuffles the slots at every
step, and that variety is what the best of `route`'s runs draws on.

`search_rules` draws rules around a start, scores each by the pooled best-of-8 added
gates over the embedded policy's on circuits of the harness's maps and kinds (other
seeds than the harness's), and scores the best few again on fresh circuits, since the
top of a few hundred noisy draws is mostly the luckiest."""

from __future__ import annotations

from typing import Dict, List, Sequence, Tuple

import numpy as np
import torch

from training.progress import log
from training.routing.evolution import route_costs
from training.routing.network import HIDDEN, LAYERS, SLOTS, RoutingNetwork

UNITS_PER_SLOT = HIDDEN // SLOTS
STALLED = 1e6  # the cost of a run that hit its step cap


def slot_rule(gain: Sequence[float], loss: Sequence[float], slot_bias: Sequence[float]) -> RoutingNetwork:
    network = RoutingNetwork()
    with torch.no_grad():
        for slot in range(SLOTS):
            for layer in range(LAYERS):
                row, unit = LAYERS * slot + layer, UNITS_PER_SLOT * slot + 2 * layer
                network.W1[row, unit], network.W2[unit, slot] = 1.0, float(gain[layer])
                network.W1[row, unit + 1], network.W2[unit + 1, slot] = -1.0, -float(loss[layer])
        network.b2.copy_(torch.tensor(list(slot_bias), dtype=torch.float32))
    return network


def decaying_weights(ratio: float, decay: float) -> np.ndarray:
    """1 for the front layer, then ratio, ratio * decay, ratio * decay^2, ..."""
    return np.array([1.0] + [ratio * decay ** (layer - 1) for layer in range(1, LAYERS)])


def slot_scores(gain, loss, slot_bias, features: np.ndarray) -> np.ndarray:
    """What a rule scores each slot of feature rows [.., 128]: the reference for its export."""
    signs = np.sign(features).reshape(*features.shape[:-1], SLOTS, LAYERS)
    return (np.maximum(signs, 0) @ np.asarray(gain) - np.maximum(-signs, 0) @ np.asarray(loss)
            + np.asarray(slot_bias))


def capped_costs(blob: bytes, cases) -> np.ndarray:
    """Added two-qubit gates [cases, runs] of seeded engine runs; a run that stands still past
    20 steps per gate costs STALLED."""
    return route_costs(blob, cases, STALLED)


def harness_kind_cases(seed: int, randoms: int, volumes: int, runs: int = 8):
    """Per harness map: random circuits of three gates per qubit and 16-qubit quantum-volume
    circuits, each with `runs` run seeds."""
    from benchmarks.routing import coupling_maps, library_circuit, random_circuit

    rng = np.random.default_rng(seed)
    cases = {}
    for name, (n, edges) in coupling_maps(False).items():
        edges = [tuple(edge) for edge in edges]
        circuits = [random_circuit(n, 3 * n, rng) for _ in range(randoms)]
        circuits += [library_circuit("qv", 16, seed + 100 + k) for k in range(volumes)]
        cases[name] = [(circuit, edges, n, [int(s) for s in rng.integers(0, 2 ** 40, size=runs)])
                       for circuit in circuits]
    return cases


def pooled_ratios(pool, blobs: Sequence[bytes], cases) -> Dict[str, np.ndarray]:
    """Per map, each blob's pooled best-of-runs added gates over the first blob's."""
    ratios = {}
    for name, map_cases in cases.items():
        costs = pool.starmap(capped_costs, [(blob, map_cases) for blob in blobs])
        best = np.array([c.min(axis=1).sum() for c in costs])
        ratios[name] = best / best[0]
    return ratios


def search_rules(reference: bytes, draws: int, workers: int, seed: int = 11, spread: float = 0.35,
                 start: Tuple[float, float] = (0.3, 0.7), confirm: int = 12) -> List[Dict]:
    """Random asymmetric rules around the decaying rule `start` (log-normal spread on every weight
    but the front layer's gain; slot bias scale log-uniform in 0.01 .. 0.1), each scored against
    `reference` on the search circuits; the best `confirm` scored again on fresh ones."""
    import multiprocessing

    from training.routing.search import encoded

    rng = np.random.default_rng(seed)
    base = decaying_weights(*start)
    noise = np.random.default_rng(5).standard_normal(SLOTS)
    rules = []
    for _ in range(draws):
        gain = base * np.exp(spread * rng.standard_normal(LAYERS))
        gain[0] = 1.0
        loss = base * np.exp(spread * rng.standard_normal(LAYERS))
        scale = float(np.exp(rng.uniform(np.log(0.01), np.log(0.1))))
        rules.append({"gain": gain.tolist(), "loss": loss.tolist(), "slot_bias_scale": scale})

    def blob(rule: Dict) -> bytes:
        return encoded(slot_rule(rule["gain"], rule["loss"], rule["slot_bias_scale"] * noise))

    search, fresh = harness_kind_cases(4242, 48, 6), harness_kind_cases(5151, 64, 8)
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        for first in range(0, draws, 16):
            chunk = rules[first:first + 16]
            ratios = pooled_ratios(pool, [reference] + [blob(rule) for rule in chunk], search)
            for k, rule in enumerate(chunk):
                rule["search"] = {name: float(r[k + 1]) for name, r in ratios.items()}
                rule["search_mean"] = float(np.mean(list(rule["search"].values())))
            best = min(rules[:first + len(chunk)], key=lambda rule: rule["search_mean"])
            log(f"routing rules: {first + len(chunk)}/{draws} drawn, best {best['search_mean']:.4f} of the reference")
        rules.sort(key=lambda rule: rule["search_mean"])
        top = rules[:confirm]
        ratios = pooled_ratios(pool, [reference] + [blob(rule) for rule in top], fresh)
        for k, rule in enumerate(top):
            rule["fresh"] = {name: float(r[k + 1]) for name, r in ratios.items()}
            rule["fresh_mean"] = float(np.mean(list(rule["fresh"].values())))
    return top
