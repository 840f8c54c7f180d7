"""Behaviour cloning of the expert on the engine's episodes: the expert drives
each episode (optionally with some of the policy's own steps mixed in), every
decision is stored as the signs of its features and the expert's tie set, and
the policy learns to put its probability on that set. With a teacher, the
lookahead teacher (training/routing/teacher.py) drives most episodes instead
and the expert's a share of them, against drift from what the start knew."""

from __future__ import annotations

import time
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Deque, Dict, List, Optional, Tuple

import numpy as np
import torch

from training.checkpoints import CheckpointTimer, load_checkpoint, save_checkpoint
from training.progress import log
from training.routing.expert import Expert
from training.routing.network import SLOTS, RoutingNetwork, greedy_start
from training.routing.problems import distances, training_circuit, training_maps
from training.routing.teacher import TeacherSettings, teacher_episode
from training.weights import decode_safetensors

TIE_TOLERANCE = 1e-9


def probe():
    import _routing_probe  # built with -DKORVEX_BUILD_TRAINING_PROBE=ON

    return _routing_probe


@dataclass
class CloningConfig:
    minutes: float = 10.0
    episodes_per_round: int = 6
    updates_per_round: int = 40
    batch: int = 512
    learning_rate: float = 1e-3
    buffer: int = 300_000
    policy_mix: float = 0.0
    checkpoint_seconds: float = 120.0
    validation_circuits: int = 24
    seed: int = 1
    # The lookahead teacher's settings, or None to clone the expert alone.
    teacher: Optional[TeacherSettings] = None
    expert_share: float = 0.2  # with a teacher: share of episodes the expert drives


def expert_episode(circuit, edges, n: int, dists: np.ndarray, seed: int, rng: np.random.Generator,
                   network: Optional[RoutingNetwork], policy_mix: float) -> Tuple[np.ndarray, np.ndarray, int]:
    """(feature signs [T, 128] int8, expert tie masks [T, 16] bool, swaps) of one episode."""
    episode = probe().Episode(circuit, edges, n, seed)
    expert = Expert(dists)
    signs: List[np.ndarray] = []
    ties: List[np.ndarray] = []
    left = episode.remaining()
    cap = 20 * len(circuit) + 1000
    steps = 0
    while not episode.finished() and steps < cap:
        features, candidates, layers = episode.observe()
        row = np.frombuffer(features, dtype=np.float32)
        costs = expert.costs(candidates, layers)
        mask = np.zeros(SLOTS, dtype=bool)
        mask[: len(candidates)] = costs <= costs.min() + TIE_TOLERANCE
        signs.append(np.sign(row).astype(np.int8))
        ties.append(mask)
        if network is not None and rng.random() < policy_mix:
            with torch.no_grad():
                slot = int(network.choose(torch.from_numpy(row.copy())))
        else:
            slot = int(rng.choice(np.flatnonzero(mask)))
        now = episode.step(slot)
        if slot < len(candidates):
            expert.swapped(*candidates[slot])
        if now < left:
            expert.progressed()
        left = now
        steps += 1
    return np.stack(signs) if signs else np.zeros((0, 128), np.int8), \
        np.stack(ties) if ties else np.zeros((0, SLOTS), bool), episode.swaps()


def tie_loss(logits: torch.Tensor, ties: torch.Tensor) -> torch.Tensor:
    """-log of the probability the policy puts on the expert's tie set."""
    chosen = logits.masked_fill(~ties, float("-inf"))
    return (torch.logsumexp(logits, dim=1) - torch.logsumexp(chosen, dim=1)).mean()


def validation_set(count: int) -> List[Tuple[str, Any, Any, int]]:
    maps = training_maps()
    names = sorted(maps)
    cases = []
    for k in range(count):
        rng = np.random.default_rng(10 ** 6 + k)
        name = names[k % len(names)]
        n, edges = maps[name]
        cases.append((name, training_circuit(n, edges, rng), edges, n))
    return cases


def added_gates(routed, circuit) -> int:
    """Two-qubit gates the routing added (a swap is three, a merged block its own count)."""
    from benchmarks.routing import weight

    return sum(weight(code) for code, _ in routed) - sum(weight(code) for code, _ in circuit)


def mean_swaps(blob: bytes, cases) -> float:
    """Mean added two-qubit gates of single seeded engine runs."""
    totals = []
    for index, (_, circuit, edges, n) in enumerate(cases):
        gates, _ = probe().run(blob, circuit, edges, n, 7 + index)
        totals.append(added_gates(gates, circuit))
    return float(np.mean(totals))


def train_cloning(config: CloningConfig, checkpoint: Path, candidate: Path, export, fresh: bool,
                  start: Optional[bytes] = None) -> Dict[str, Any]:
    """Trains for `config.minutes` more minutes, resuming `checkpoint` (or, without
    one, from the policy file `start`, else the greedy rule); writes the best
    validated policy to `candidate` through `export(network, path)`."""
    generator = torch.Generator().manual_seed(config.seed)
    network = greedy_start(0.01, generator)
    if start is not None:
        network.load_tensors(decode_safetensors(start))
    optimiser = torch.optim.Adam(network.parameters(), lr=config.learning_rate)
    state = None if fresh else load_checkpoint(checkpoint)
    episodes, updates, best = 0, 0, None
    if state is not None:
        network.load_state_dict(state["network"])
        optimiser.load_state_dict(state["optimiser"])
        episodes, updates, best = state["episodes"], state["updates"], state.get("best")
        log(f"routing: resumed at {episodes} episodes, {updates} updates, best validation {best}")
    elif start is not None:
        # The start is the first candidate: training must beat it on the validation set.
        best = mean_swaps(export(network, candidate), validation_set(config.validation_circuits))
        log(f"routing: the start's validation added gates {best:.1f}")
    maps = training_maps()
    names = sorted(maps)
    dists = {name: distances(*maps[name]) for name in names}
    validation = validation_set(config.validation_circuits)
    signs: Deque[np.ndarray] = deque()
    ties: Deque[np.ndarray] = deque()
    held = 0
    timer = CheckpointTimer(config.checkpoint_seconds)
    deadline = time.monotonic() + 60.0 * config.minutes
    accuracy = 0.0

    def save() -> None:
        nonlocal best
        blob = export(network, candidate.with_name(candidate.name + ".latest"))
        score = mean_swaps(blob, validation)
        if best is None or score < best:
            best = score
            export(network, candidate)
        save_checkpoint(checkpoint, {"network": network.state_dict(), "optimiser": optimiser.state_dict(),
                                     "episodes": episodes, "updates": updates, "best": best})
        log(f"routing: {episodes} episodes, {updates} updates, tie accuracy {accuracy:.3f}, "
            f"validation added gates {score:.1f} (best {best:.1f})")

    while time.monotonic() < deadline:
        for _ in range(config.episodes_per_round):
            rng = np.random.default_rng([config.seed, episodes])
            name = names[episodes % len(names)]
            n, edges = maps[name]
            circuit = training_circuit(n, edges, rng)
            if config.teacher is not None and rng.random() >= config.expert_share:
                s, t, _ = teacher_episode(circuit, edges, n, episodes, config.teacher)
            else:
                s, t, _ = expert_episode(circuit, edges, n, dists[name], episodes, rng, network, config.policy_mix)
            signs.append(s)
            ties.append(t)
            held += len(s)
            episodes += 1
            while held > config.buffer:
                held -= len(signs.popleft())
                ties.popleft()
        all_signs = torch.from_numpy(np.concatenate(signs)).float()
        all_ties = torch.from_numpy(np.concatenate(ties))
        hits = []
        for _ in range(config.updates_per_round):
            index = torch.randint(0, len(all_signs), (config.batch,), generator=generator)
            logits = network(all_signs[index])
            loss = tie_loss(logits, all_ties[index])
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            updates += 1
            with torch.no_grad():
                hits.append(all_ties[index].gather(1, logits.argmax(1, keepdim=True)).float().mean().item())
        accuracy = float(np.mean(hits))
        if timer.due():
            save()
    save()
    return {"episodes": episodes, "updates": updates, "best_validation_swaps": best}
