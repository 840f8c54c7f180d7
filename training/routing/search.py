"""Policy improvement from a best-of-K segment search. The engine's episode is
cut into segments (a segment ends when every gate of the first lookahead
layers of its first step has run); each segment is routed K times from the
same state by the policy itself, one sample greedy and the others drawing
their choices from the policy's softmax, and the episode goes on from the
sample whose output gained the fewest two-qubit gates. The search routes about
10% below a single greedy run: a teacher above the policy, and above the
SABRE-like expert it was cloned from, which caps a cloned policy below it.

Imitating the winning sample alone teaches little: most of its choices are
the policy's own, and the departures in it are as often along for the ride as
the reason it won (a first trial made the greedy policy worse). So every
sample teaches, weighted by how much cheaper than its group it was (the
group's mean and spread as the baseline): the policy gradient of the sampled
policy, with a baseline from the same state. Batches keep a share of the
expert's decisions against drift."""

from __future__ import annotations

import time
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Deque, Dict, List, Optional, Tuple

import numpy as np
import torch

from training.catalogue import family_entries
from training.checkpoints import CheckpointTimer, load_checkpoint, save_checkpoint
from training.progress import log
from training.routing.cloning import expert_episode, mean_swaps, probe, tie_loss, validation_set
from training.routing.network import FEATURES, RoutingNetwork, greedy_start
from training.routing.problems import distances, training_circuit, training_maps
from training.weights import encode_safetensors

# Circuit seeds apart from the cloning trainer's (episode numbers alone, below 10**6); the
# evaluation draws the harness's circuits from seed 2026 and its row labels.
SEARCH_STREAM = 7


@dataclass
class SearchConfig:
    minutes: float = 10.0
    samples: int = 32  # K: samples per segment
    window: int = 8  # lookahead layers a segment routes (0: the whole circuit)
    explore: float = 1.0  # share of a sample's steps drawn from the policy's softmax
    temperature: float = 1.0
    expert_share: float = 0.25  # weight of the expert's tie loss, on batches of its own decisions
    episodes_per_round: int = 2
    updates_per_round: int = 40  # about one pass over a round's decisions: the search is the dear part
    batch: int = 1024
    learning_rate: float = 2e-4
    max_gates: int = 300
    checkpoint_seconds: float = 300.0
    validation_circuits: int = 24
    seed: int = 1


def encoded(network: RoutingNetwork) -> bytes:
    return encode_safetensors(family_entries("routing")[0], network.tensors())


def group_advantages(costs: List[Optional[float]]) -> np.ndarray:
    """Per sample, how much cheaper than its group's mean it was, in units of the group's spread
    (plus one two-qubit gate, so a group of near-equal samples teaches next to nothing)."""
    values = np.array([np.nan if cost is None else cost for cost in costs], dtype=float)
    finite = np.isfinite(values)
    advantages = np.zeros(len(values))
    if finite.sum() > 1:
        mean, spread = values[finite].mean(), values[finite].std()
        advantages[finite] = (mean - values[finite]) / (spread + 1.0)
    return advantages


def search_episode(circuit, edges, n: int, seed: int, blob: bytes,
                   config: SearchConfig) -> Tuple[np.ndarray, np.ndarray, np.ndarray, Dict[str, float]]:
    """(feature signs [T, 128] int8, chosen slots [T], advantages [T], costs) of every sample of every
    segment of one episode routed by the search."""
    episode = probe().Episode(circuit, edges, n, seed)
    rows, slots, advantages = [], [], []
    stats = {"best": 0.0, "greedy": 0.0, "mean": 0.0}
    segment = 0
    while not episode.finished():
        features, chosen, lengths, costs, best = episode.search(
            blob, config.samples, seed + 1000 * segment, config.window, config.explore, config.temperature)
        rows.append(np.sign(np.frombuffer(features, dtype=np.float32)).astype(np.int8).reshape(-1, FEATURES))
        slots.append(np.asarray(chosen, dtype=np.int64))
        advantages.append(np.repeat(group_advantages(costs), lengths))
        finite = [cost for cost in costs if cost is not None]
        stats["best"] += costs[best]
        stats["greedy"] += costs[0] if costs[0] is not None else max(finite)
        stats["mean"] += float(np.mean(finite))
        segment += 1
    if not rows:
        return np.zeros((0, FEATURES), np.int8), np.zeros(0, np.int64), np.zeros(0), stats
    return np.concatenate(rows), np.concatenate(slots), np.concatenate(advantages), stats


def policy_gradient_loss(logits: torch.Tensor, slots: torch.Tensor, advantages: torch.Tensor) -> torch.Tensor:
    """-mean of advantage x log-probability of the sampled slot."""
    chosen = torch.log_softmax(logits, dim=1).gather(1, slots.unsqueeze(1)).squeeze(1)
    return -(advantages * chosen).mean()


def train_search(config: SearchConfig, checkpoint: Path, candidate: Path, export, fresh: bool) -> Dict[str, Any]:
    """Trains for `config.minutes` more minutes from `checkpoint` (the cloned policy, or an
    earlier search run); writes the best validated policy to `candidate` via `export`."""
    generator = torch.Generator().manual_seed(config.seed)
    network = greedy_start(0.01, generator)
    optimiser = torch.optim.Adam(network.parameters(), lr=config.learning_rate)
    state = None if fresh else load_checkpoint(checkpoint)
    best, search_episodes, search_updates = None, 0, 0
    if state is not None:
        network.load_state_dict(state["network"])
        if "search_optimiser" in state:
            optimiser.load_state_dict(state["search_optimiser"])
            for group in optimiser.param_groups:
                group["lr"] = config.learning_rate  # the configured rate, not the one saved
        best = state.get("best")
        search_episodes, search_updates = state.get("search_episodes", 0), state.get("search_updates", 0)
        log(f"routing search: resumed at {search_episodes} search episodes "
            f"({state.get('episodes', 0)} cloning), best validation {best}")
    maps = training_maps()
    names = sorted(maps)
    dists = {name: distances(*maps[name]) for name in names}
    validation = validation_set(config.validation_circuits)
    expert_signs: Deque[np.ndarray] = deque()
    expert_ties: Deque[np.ndarray] = deque()
    expert_held = 0
    expert_buffer = 100_000
    timer = CheckpointTimer(config.checkpoint_seconds)
    deadline = time.monotonic() + 60.0 * config.minutes
    totals = {"best": 0.0, "greedy": 0.0, "mean": 0.0}
    held = 0
    blob = encoded(network)

    def save() -> None:
        nonlocal best
        export(network, candidate.with_name(candidate.name + ".latest"))
        score = mean_swaps(blob, validation)
        if best is None or score < best:
            best = score
            export(network, candidate)
        saved = dict(state or {})
        saved.update({"network": network.state_dict(), "search_optimiser": optimiser.state_dict(), "best": best,
                      "search_episodes": search_episodes, "search_updates": search_updates})
        saved.setdefault("optimiser", optimiser.state_dict())
        saved.setdefault("episodes", 0)
        saved.setdefault("updates", 0)
        save_checkpoint(checkpoint, saved)
        greedy = max(totals["greedy"], 1.0)
        log(f"routing search: {search_episodes} episodes, {search_updates} updates, {held} decisions a round, "
            f"search/greedy {totals['best'] / greedy:.3f}, samples/greedy {totals['mean'] / greedy:.3f}, "
            f"validation added gates {score:.1f} (best {best:.1f})")
        for key in totals:
            totals[key] = 0.0

    while time.monotonic() < deadline:
        # On-policy: each round learns from the samples of the policy it has now, then drops them.
        signs, slots, advantages = [], [], []
        for _ in range(config.episodes_per_round):
            rng = np.random.default_rng([config.seed, SEARCH_STREAM, search_episodes])
            name = names[search_episodes % len(names)]
            n, edges = maps[name]
            circuit = training_circuit(n, edges, rng)[: config.max_gates]
            s, t, a, stats = search_episode(circuit, edges, n, int(rng.integers(0, 2 ** 40)), blob, config)
            for key in totals:
                totals[key] += stats[key]
            signs.append(s)
            slots.append(t)
            advantages.append(a)
            search_episodes += 1
        # One expert episode per round keeps its decisions in the mix (cheap: no search).
        rng = np.random.default_rng([config.seed, SEARCH_STREAM + 1, search_episodes])
        name = names[int(rng.integers(0, len(names)))]
        n, edges = maps[name]
        s, t, _ = expert_episode(training_circuit(n, edges, rng), edges, n, dists[name], int(rng.integers(0, 2 ** 40)),
                                 rng, None, 0.0)
        expert_signs.append(s)
        expert_ties.append(t)
        expert_held += len(s)
        while expert_held > expert_buffer:
            expert_held -= len(expert_signs.popleft())
            expert_ties.popleft()
        all_signs = torch.from_numpy(np.concatenate(signs)).float()
        all_slots = torch.from_numpy(np.concatenate(slots))
        all_advantages = torch.from_numpy(np.concatenate(advantages)).float()
        all_expert = torch.from_numpy(np.concatenate(expert_signs)).float()
        all_ties = torch.from_numpy(np.concatenate(expert_ties))
        held = len(all_signs)
        for _ in range(config.updates_per_round):
            index = torch.randint(0, len(all_signs), (config.batch,), generator=generator)
            logits = network(all_signs[index])
            loss = policy_gradient_loss(logits, all_slots[index], all_advantages[index])
            if config.expert_share:
                other = torch.randint(0, len(all_expert), (config.batch // 4,), generator=generator)
                loss = loss + config.expert_share * tie_loss(network(all_expert[other]), all_ties[other])
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            search_updates += 1
        blob = encoded(network)
        if timer.due():
            save()
    save()
    return {"search_episodes": search_episodes, "search_updates": search_updates, "best_validation_swaps": best}
