"""Evolution strategies on the real objective: the added two-qubit gates of the
engine's own seeded runs. Imitation and the sampled-policy gradient both
optimise a proxy (a softmax policy the engine never runs); the engine takes the
arg-max, so this perturbs the weights themselves and scores them by routing.

Each generation draws a batch of circuits and run seeds; every antithetic pair
of perturbations (+e, -e) is routed on the same circuits with the same seeds
(common random numbers), a candidate's cost on a circuit is the best or the
mean of its runs there, divided by the mean over the whole population on that
circuit (so a long circuit weighs no more than a short one), and the gradient
estimate uses centred ranks of those scores, followed by an Adam step.

The search space is a subspace of the weights around a base policy (the one
the build embeds when the run starts), named by `--subspace`:
  layers  one log-scale per lookahead layer on the first layer's weights
          (how much each layer's distance changes count)
  units   one log-scale per hidden unit on its outgoing weights
  output  the output layer (W2 and b2), additive, in units of each tensor's RMS:
          a ninth of the dimensions of all, so the same population estimates
          its gradient far better
  all     every weight, additive, in units of its tensor's RMS
Validation: best-of-`validation_runs` on held-out circuits, relative to the
base policy on the same circuits and seeds; the best point is the candidate."""

from __future__ import annotations

import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch

from training.checkpoints import CheckpointTimer, load_checkpoint, save_checkpoint
from training.progress import log
from training.routing.cloning import added_gates, probe
from training.routing.network import FEATURES, HIDDEN, LAYERS, RoutingNetwork
from training.routing.problems import grid, random_gates, training_circuit, training_maps
from training.routing.search import encoded

# Circuit streams apart from the other trainers' (and from the harness's seed 2026).
TRAIN_STREAM, VALIDATION_STREAM = 11, 12
SUBSPACES = ("layers", "units", "output", "all")
OUTPUT_TENSORS = ("W2", "b2")


@dataclass
class EvolutionConfig:
    minutes: float = 10.0
    subspace: str = "layers,units"
    pairs: int = 8  # antithetic pairs per generation
    sigma: float = 0.1  # log-scale for layers/units, tensor RMS units for all
    learning_rate: float = 0.02
    circuits: int = 8  # per generation
    runs: int = 4  # seeded runs per circuit and candidate
    fitness: str = "best"  # of the runs on a circuit: "best" or "mean"
    max_gates: int = 250
    validation_circuits: int = 32
    validation_runs: int = 8
    validate_every: int = 5  # generations
    checkpoint_seconds: float = 300.0
    seed: int = 1
    workers: int = 1  # processes that route the population side by side


def evolution_maps() -> Dict[str, Tuple[int, List[Tuple[int, int]]]]:
    maps = training_maps()
    maps["grid 8x8"] = grid(8, 8)
    return maps


def subspace_size(names: Sequence[str], base: Dict[str, torch.Tensor]) -> int:
    sizes = {"layers": LAYERS, "units": HIDDEN, "all": sum(t.numel() for t in base.values()),
             "output": sum(base[key].numel() for key in OUTPUT_TENSORS)}
    return sum(sizes[name] for name in names)


def apply_point(base: Dict[str, torch.Tensor], names: Sequence[str], z: np.ndarray) -> Dict[str, torch.Tensor]:
    """The weights at subspace point `z` (0 is the base)."""
    tensors = {name: value.clone() for name, value in base.items()}
    offset = 0
    for name in names:
        if name == "layers":
            # Feature row slot * LAYERS + layer: one factor per layer, shared by every slot.
            scale = torch.from_numpy(np.exp(z[offset : offset + LAYERS])).float().repeat(FEATURES // LAYERS)
            tensors["W1"] = tensors["W1"] * scale.unsqueeze(1)
            offset += LAYERS
        elif name == "units":
            scale = torch.from_numpy(np.exp(z[offset : offset + HIDDEN])).float()
            tensors["W2"] = tensors["W2"] * scale.unsqueeze(1)
            offset += HIDDEN
        elif name in ("all", "output"):
            for key in sorted(base) if name == "all" else OUTPUT_TENSORS:
                count = base[key].numel()
                rms = float(base[key].pow(2).mean().sqrt()) or 1.0
                step = torch.from_numpy(z[offset : offset + count].astype(np.float32)).reshape(base[key].shape)
                tensors[key] = tensors[key] + rms * step
                offset += count
        else:
            raise ValueError(f"unknown subspace {name}; choose from {', '.join(SUBSPACES)}")
    return tensors


def draw_case(n: int, edges, rng: np.random.Generator, max_gates: int):
    """Half the harness's kind (random gates, three per qubit), half the trainer's mix."""
    if rng.random() < 0.5:
        return random_gates(n, 3 * n, rng)[:max_gates]
    return training_circuit(n, edges, rng)[:max_gates]


def draw_cases(rng: np.random.Generator, count: int, runs: int, max_gates: int, first: int = 0):
    maps = evolution_maps()
    names = sorted(maps)
    cases = []
    for k in range(count):
        n, edges = maps[names[(first + k) % len(names)]]
        circuit = draw_case(n, edges, rng, max_gates)
        seeds = [int(s) for s in rng.integers(0, 2 ** 40, size=runs)]
        cases.append((circuit, edges, n, seeds))
    return cases


def route_costs(blob: bytes, cases, stalled: Optional[float] = None) -> np.ndarray:
    """Added two-qubit gates [cases, runs] of seeded engine runs. With `stalled`, a run still
    unfinished after 20 steps per gate (a policy that stands still) stops there and costs that."""
    costs = np.zeros((len(cases), len(cases[0][3]) if cases else 0))
    for i, (circuit, edges, n, seeds) in enumerate(cases):
        cap = () if stalled is None else (20 * len(circuit) + 1000,)
        for j, seed in enumerate(seeds):
            try:
                gates, _ = probe().run(blob, circuit, edges, n, seed, *cap)
            except RuntimeError:
                if stalled is None:
                    raise
                costs[i, j] = stalled
                continue
            costs[i, j] = added_gates(gates, circuit)
    return costs


class Router:
    """Routes many policies on the same cases, in `workers` processes when more than one: the
    population of a generation is hundreds of independent engine runs, each about a millisecond."""

    def __init__(self, workers: int) -> None:
        self.pool = None
        if workers > 1:
            import multiprocessing

            self.pool = multiprocessing.get_context("fork").Pool(workers)

    def costs(self, blobs: Sequence[bytes], cases) -> List[np.ndarray]:
        if self.pool is None:
            return [route_costs(blob, cases) for blob in blobs]
        return self.pool.starmap(route_costs, [(blob, cases) for blob in blobs])

    def close(self) -> None:
        if self.pool is not None:
            self.pool.close()
            self.pool.join()


def reduce_runs(costs: np.ndarray, fitness: str) -> np.ndarray:
    if fitness == "best":
        return costs.min(axis=1)
    if fitness == "mean":
        return costs.mean(axis=1)
    raise ValueError(f"unknown fitness {fitness}; choose best or mean")


def centred_ranks(scores: np.ndarray) -> np.ndarray:
    """Utility in [-0.5, 0.5], the lowest score the highest."""
    ranks = np.empty(len(scores))
    ranks[np.argsort(-scores, kind="stable")] = np.arange(len(scores))
    return ranks / max(len(scores) - 1, 1) - 0.5


def es_gradient(noise: np.ndarray, scores_plus: np.ndarray, scores_minus: np.ndarray, sigma: float) -> np.ndarray:
    """Ascent direction of the utility (so the negated descent direction of the cost)."""
    utilities = centred_ranks(np.concatenate([scores_plus, scores_minus]))
    pairs = len(scores_plus)
    weights = utilities[:pairs] - utilities[pairs:]
    return weights @ noise / (2 * pairs * sigma)


class Adam:
    def __init__(self, size: int, rate: float) -> None:
        self.rate, self.m, self.v, self.t = rate, np.zeros(size), np.zeros(size), 0

    def step(self, ascent: np.ndarray) -> np.ndarray:
        self.t += 1
        self.m = 0.9 * self.m + 0.1 * ascent
        self.v = 0.999 * self.v + 0.001 * ascent ** 2
        m = self.m / (1 - 0.9 ** self.t)
        v = self.v / (1 - 0.999 ** self.t)
        return self.rate * m / (np.sqrt(v) + 1e-8)

    def state(self) -> Dict[str, Any]:
        return {"m": self.m, "v": self.v, "t": self.t}

    def load(self, state: Dict[str, Any]) -> None:
        self.m, self.v, self.t = state["m"], state["v"], state["t"]


def network_of(tensors: Dict[str, torch.Tensor]) -> RoutingNetwork:
    network = RoutingNetwork()
    network.load_tensors(tensors)
    return network


def train_evolution(config: EvolutionConfig, checkpoint: Path, candidate: Path, export, fresh: bool,
                    base_blob: Optional[bytes] = None) -> Dict[str, Any]:
    """Runs `config.minutes` more minutes from `checkpoint` (or from `base_blob`, the policy the
    build embeds, when there is none or `fresh`); writes the best validated point to `candidate`."""
    from training.weights import decode_safetensors

    names = [name for name in config.subspace.split(",") if name]
    state = None if fresh else load_checkpoint(checkpoint)
    if state is not None and state["subspace"] != names:
        raise ValueError(f"the checkpoint searches {state['subspace']}, not {names}; use --fresh")
    if state is None:
        if base_blob is None:
            raise ValueError("no checkpoint to resume and no base policy")
        base = decode_safetensors(base_blob)
        state = {"base": base, "subspace": names, "z": np.zeros(subspace_size(names, base)), "generation": 0,
                 "best": None, "best_z": None, "history": []}
    base = state["base"]
    z = state["z"]
    adam = Adam(len(z), config.learning_rate)
    if "adam" in state:
        adam.load(state["adam"])
    log(f"routing es: {'resumed at generation ' + str(state['generation']) if state['generation'] else 'starting'}"
        f" ({'+'.join(names)}, {len(z)} dimensions), best validation {state['best']}")
    validation = draw_cases(np.random.default_rng([config.seed, VALIDATION_STREAM]), config.validation_circuits,
                            config.validation_runs, config.max_gates)
    router = Router(config.workers)
    if "reference" not in state:
        state["reference"] = reduce_runs(router.costs([encoded(network_of(base))], validation)[0], "best")
    reference = np.maximum(state["reference"], 1.0)
    timer = CheckpointTimer(config.checkpoint_seconds)
    deadline = time.monotonic() + 60.0 * config.minutes
    recent: List[float] = []

    def validate() -> float:
        blob = encoded(network_of(apply_point(base, names, z)))
        score = float(np.mean(reduce_runs(router.costs([blob], validation)[0], "best") / reference))
        if state["best"] is None or score < state["best"]:
            state["best"], state["best_z"] = score, z.copy()
            export(network_of(apply_point(base, names, z)), candidate)
        state["history"].append((state["generation"], score))
        log(f"routing es: generation {state['generation']}, train spread {np.mean(recent) if recent else 0:.4f}, "
            f"validation {score:.4f} of the base (best {state['best']:.4f}), |z| {np.linalg.norm(z):.3f}")
        recent.clear()
        return score

    def save() -> None:
        state.update({"z": z, "adam": adam.state()})
        save_checkpoint(checkpoint, state)

    if state["best"] is None:
        validate()
    while time.monotonic() < deadline:
        generation = state["generation"]
        rng = np.random.default_rng([config.seed, TRAIN_STREAM, generation])
        cases = draw_cases(rng, config.circuits, config.runs, config.max_gates, first=generation * config.circuits)
        noise = rng.standard_normal((config.pairs, len(z)))
        blobs = [encoded(network_of(apply_point(base, names, z + sign * config.sigma * row)))
                 for sign in (1.0, -1.0) for row in noise]
        table = np.array([reduce_runs(costs, config.fitness) for costs in router.costs(blobs, cases)])
        # table: [2 pairs, circuits]
        table = table / np.maximum(table.mean(axis=0, keepdims=True), 1.0)
        scores = table.mean(axis=1)
        recent.append(float(np.abs(scores[: config.pairs] - scores[config.pairs :]).mean()))
        z = z + adam.step(es_gradient(noise, scores[: config.pairs], scores[config.pairs :], config.sigma))
        state["generation"] = generation + 1
        if state["generation"] % config.validate_every == 0:
            validate()
        if timer.due():
            save()
    save()
    router.close()
    return {"generations": state["generation"], "best_validation": state["best"], "dimensions": len(z)}
