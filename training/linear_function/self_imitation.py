"""Self-imitation: a trained policy learns the best of its own `run` attempts,
tidied first.

The sampled policies of 8 and 9 qubits spend many of their CNOTs on pairs that
cancel: a CNOT, a few gates that commute with it, and the same CNOT again. In
the best of 100 attempts of the 9-qubit models about half the gates are such
pairs (160 CNOTs become 92 once they are taken out; 59 become 52 at 8 qubits,
none at 6). Taking them out gives a shorter path from the same target through
states near the ones the policy visits, and the policy learns that path's
actions (cross-entropy on each state's action). The best of the next `run`
calls is then shorter, and so on: expert iteration with the policy's own
best-of-K, cleaned, as the expert. Targets are uniformly random, so the
policy trains on the distribution users give it; the engine itself makes the
attempts (the training probe), so what is learnt is what the module does.
"""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
from torch import nn

from training.checkpoints import CheckpointTimer, save_checkpoint
from training.linear_function.environment import (
    ModelSpec,
    apply_actions,
    gumbel_actions,
    is_identity,
    observation,
    random_invertible,
)
from training.linear_function.rollout import seeded_targets
from training.linear_function.shared_value import softened
from training.linear_function.value_iteration import VALIDATION_SEED
from training.progress import Progress, log
from training.value_network import adam, resume_optimizer

Edge = Tuple[int, int]


def cancel_pairs(gates: Sequence[Edge]) -> List[Edge]:
    """The circuit without the pairs of equal CNOTs that meet through gates commuting
    with them. CNOTs (a, b) and (c, d) commute unless b == c or a == d; two equal
    ones in a row multiply to the identity. Repeated until nothing cancels."""
    current = list(gates)
    while True:
        kept: List[Edge] = []
        cancelled = False
        for gate in current:
            control, target = gate
            for position in range(len(kept) - 1, -1, -1):
                earlier = kept[position]
                if earlier == gate:
                    del kept[position]
                    cancelled = True
                    break
                if target == earlier[0] or control == earlier[1]:
                    kept.append(gate)
                    break
            else:
                kept.append(gate)
        if not cancelled:
            return kept
        current = kept


def path_samples(start: torch.Tensor, gates: Sequence[Edge], model_entry: ModelSpec) -> Tuple[torch.Tensor, torch.Tensor]:
    """(states [L, n], actions [L]): the matrix before each gate and the gate's output index.
    A path that does not end at the identity is refused."""
    index = {edge: i for i, edge in enumerate(model_entry.edges)}
    states = []
    current = start.clone()
    for control, target in gates:
        states.append(current.clone())
        current[target] ^= current[control]
    if not bool(is_identity(current.unsqueeze(0)).all()):
        raise ValueError("the path does not reach the identity")
    actions = torch.tensor([index[(control, target)] for control, target in gates], dtype=torch.int64)
    return (torch.stack(states) if states else start.new_zeros((0, start.shape[0]))), actions


@torch.no_grad()
def stuck_states(network: nn.Module, model_entry: ModelSpec, targets: torch.Tensor, cap: int,
                 generator: torch.Generator) -> torch.Tensor:
    """Where single sampled attempts of `network` are after `cap` steps without finishing: states
    of the loops they fall into, which the best paths (loops taken out) never show the policy."""
    rows = targets.clone()
    alive = ~is_identity(rows)
    for _ in range(cap):
        going = torch.nonzero(alive).squeeze(1)
        if going.numel() == 0:
            break
        actions = gumbel_actions(network(observation(rows[going], model_entry.qubits)), generator)
        rows[going] = apply_actions(rows[going], actions, model_entry)
        alive[going] = ~is_identity(rows[going])
    return rows[alive]


def matrices_bytes(rows: torch.Tensor, n: int) -> bytes:
    """Row-major n x n float32 matrices end to end, as the probe takes them."""
    return observation(rows, n).numpy().astype(np.float32).tobytes()


@dataclass
class ImitationConfig:
    # The engine's run is nearly all of a round's time, and a target's run takes time in proportion
    # to its attempts: 32 attempts give three times the targets of 100 for paths a little longer,
    # and three times the optimiser steps per round cost little. On two 9-qubit models (one core
    # each) that reached in 5 minutes what 100 attempts and 16 steps reached in 15.
    attempts: int = 32  # per target
    targets_per_round: int = 32
    steps_per_round: int = 48
    batch: int = 512
    buffer_states: int = 200_000
    learning_rate: float = 1e-4
    eval_every: int = 20  # rounds
    eval_targets: int = 50
    eval_attempts: int = 100  # as the harness calls run
    # Logit scales tried at each validation: the current one and one step either side, within
    # these bounds. Imitation leaves the policy too soft for best-of-100: model 19 after 15
    # minutes did 92.4 CNOTs at scale 1, 84.1 at 1.5, 83.2 at 2 and 85.8 at 3 (40 targets).
    scale_step: float = 1.25
    min_scale: float = 0.55  # softer sampling leaves loops sooner
    max_scale: float = 4.0
    # The module's run has no step limit, and a sharper policy can be caught between two states
    # that send it to each other: a call whose attempts all fall into such a pair never returns
    # (it happened to a training call at scale 1.95). Attempts past `wander_cap_factor` n^2
    # steps count as wandering; a candidate's single attempts may wander at most `max_wandering`
    # of the time, measured on `wander_targets` targets.
    wander_cap_factor: float = 12.0
    max_wandering: float = 0.005
    wander_targets: int = 600
    # Fresh targets per round whose single attempts are followed to the wander cap; the ones
    # still going there are where the round's extra paths start.
    stuck_probes_per_round: int = 128
    checkpoint_seconds: float = 300.0
    time_budget: Optional[float] = None
    rounds: int = 1_000_000
    seed: int = 1


class Buffer:
    """The latest `capacity` (state, action) pairs."""

    def __init__(self, capacity: int, n: int) -> None:
        self.states = torch.zeros((capacity, n), dtype=torch.int64)
        self.actions = torch.zeros(capacity, dtype=torch.int64)
        self.size = 0
        self.next = 0

    def add(self, states: torch.Tensor, actions: torch.Tensor) -> None:
        capacity = self.states.shape[0]
        for begin in range(0, states.shape[0], capacity):
            chunk_states, chunk_actions = states[begin:begin + capacity], actions[begin:begin + capacity]
            count = chunk_states.shape[0]
            positions = (torch.arange(count) + self.next) % capacity
            self.states[positions] = chunk_states
            self.actions[positions] = chunk_actions
            self.next = int((self.next + count) % capacity)
            self.size = min(capacity, self.size + count)

    def sample(self, count: int, generator: torch.Generator) -> Tuple[torch.Tensor, torch.Tensor]:
        picks = torch.randint(0, self.size, (count,), generator=generator)
        return self.states[picks], self.actions[picks]


def engine_best(probe: Any, blob: bytes, model_entry: ModelSpec, targets: torch.Tensor, attempts: int,
                seed: int, step_limit: int) -> List[Optional[List[Edge]]]:
    """The engine's `run(id, attempts, M)` on every target, each attempt dropped after `step_limit`
    steps unfinished; None for a target none of whose attempts finished."""
    found = probe.run_many(blob, model_entry.model_id, attempts, matrices_bytes(targets, model_entry.qubits), seed,
                           step_limit)
    return [None if gates is None else [tuple(gate) for gate in gates] for gates in found]


def train_imitation(policy: nn.Module, model_entry: ModelSpec, to_blob: Callable[[nn.Module], bytes],
                    probe: Any, config: ImitationConfig, checkpoint: Path,
                    resume: Optional[Dict[str, Any]] = None,
                    on_best: Optional[Callable[[nn.Module], None]] = None,
                    commands: Optional[List[str]] = None,
                    embedded: Optional[bytes] = None) -> Dict[str, Any]:
    """Rounds of: the engine's best of `attempts` on fresh uniform targets, tidied by
    `cancel_pairs`, into the buffer; `steps_per_round` cross-entropy steps on the buffer.
    Every `eval_every` rounds the engine's mean best on fixed validation targets decides
    the candidate and the logit scale of the training attempts (the starting policy is
    measured first, so a candidate is better); the candidate carries its scale in its last
    layer."""
    n = model_entry.qubits
    optimizer = adam(policy.parameters(), config.learning_rate)
    state: Dict[str, Any] = {"round": 0, "step": 0, "best_score": float("inf"), "best_state": None,
                             "scale": 1.0, "history": [], "commands": list(commands or [])}
    if resume is not None:
        policy.load_state_dict(resume["network"])
        resume_optimizer(optimizer, resume["optimizer"])
        state.update({key: resume[key] for key in state if key in resume and key != "commands"})
        log(f"model {model_entry.model_id}: resumed self-imitation at round {state['round']}")
    generator = torch.Generator().manual_seed(config.seed * 1_000_003 + state["round"])
    buffer = Buffer(config.buffer_states, n)
    validation = seeded_targets(model_entry, config.eval_targets, VALIDATION_SEED + model_entry.model_id)
    wander_targets = seeded_targets(model_entry, config.wander_targets, VALIDATION_SEED + 100 + model_entry.model_id)
    cap = max(1, int(config.wander_cap_factor * model_entry.observation_length))

    def wandering(blob: bytes) -> float:
        """The share of single engine attempts that pass the wander cap."""
        single = engine_best(probe, blob, model_entry, wander_targets, 1, VALIDATION_SEED + 1, cap)
        return sum(path is None for path in single) / len(single)

    # A policy the build already embeds may wander more than `max_wandering`: a candidate that
    # wanders no more than it does is no worse there, and is kept on its CNOTs.
    allowed = config.max_wandering
    if embedded is not None:
        allowed = max(allowed, wandering(embedded))
        log(f"model {model_entry.model_id}: candidates may wander in {allowed:.3f} of single attempts")

    def validate() -> None:
        """The engine's mean best on the validation targets at the current logit scale and one
        step either side; the best of them whose single attempts rarely wander becomes the scale
        the training attempts use (and the candidate's, if it is the best so far)."""
        current = state["scale"]
        scales = sorted({current, max(config.min_scale, current / config.scale_step),
                         min(config.max_scale, current * config.scale_step)})
        policy.eval()
        scored = []
        for scale in scales:
            scaled = softened(policy, scale)
            paths = engine_best(probe, to_blob(scaled), model_entry, validation, config.eval_attempts,
                                VALIDATION_SEED, cap)
            score = float(np.mean([len(path) for path in paths])) if all(path is not None for path in paths) \
                else float("inf")
            scored.append((score, scale, scaled))
        chosen = None
        for score, scale, scaled in sorted(scored, key=lambda option: option[0]):
            share = wandering(to_blob(scaled)) if score < float("inf") else 1.0
            if share <= allowed:
                chosen = (score, scale, scaled, share)
                break
            log(f"model {model_entry.model_id}: logit scale {scale:.2f} wanders in {share:.3f} of single attempts")
        policy.train()
        tried = ", ".join(f"{s:.2f}: {v:.2f}" for v, s, _ in scored)
        if chosen is None:
            # Nothing is safe to keep: the training attempts go on at the best-scoring scale, and
            # the loops they fall into are what the next rounds learn from.
            state["scale"] = min(scored, key=lambda option: option[0])[1]
            log(f"model {model_entry.model_id} round {state['round']}: every logit scale wanders ({tried})")
            return
        score, scale, scaled, share = chosen
        state["scale"] = scale
        state["history"].append((state["round"], score, scale))
        if score < state["best_score"]:
            state["best_score"] = score
            state["best_state"] = copy.deepcopy(scaled.state_dict())
            if on_best is not None and state["round"] > 0:
                on_best(scaled)
        log(f"model {model_entry.model_id} round {state['round']} (step {state['step']}): engine best-of-"
            f"{config.eval_attempts} {score:.2f} at logit scale {scale:.2f} ({tried}; wandering {share:.3f}) on "
            f"{config.eval_targets} targets (best {state['best_score']:.2f})")

    def snapshot() -> Dict[str, Any]:
        return {**state, "network": policy.state_dict(), "optimizer": optimizer.state_dict()}

    # Every run starts with a validation, and the best so far is what it finds: a candidate kept
    # from before may have been chosen by an earlier rule (one that did not look at wandering).
    state["best_score"], state["best_state"] = float("inf"), None
    validate()
    timer = CheckpointTimer(config.checkpoint_seconds)
    started = time.monotonic()
    progress = Progress(f"model {model_entry.model_id} self-imitation", total=config.rounds)
    progress.resume_at(state["round"])
    while state["round"] < config.rounds:
        targets = random_invertible(config.targets_per_round, n, generator)
        seed = int(torch.randint(0, 1 << 62, (1,), generator=generator))
        policy.eval()
        sampling = softened(policy, state["scale"])
            # Single attempts from other fresh targets that are still going at the wander cap: the
        # best of the engine's attempts from where they are shows the way out of their loop.
        stuck = stuck_states(sampling, model_entry,
                             random_invertible(config.stuck_probes_per_round, n, generator), cap, generator)
        targets = torch.cat([targets, stuck])
        paths = engine_best(probe, to_blob(sampling), model_entry, targets, config.attempts, seed, cap)
        policy.train()
        state["stuck"] = state.get("stuck", 0) + int(stuck.shape[0])
        raw = tidy = 0
        for start, path in zip(targets, paths):
            if path is None:
                continue
            tidied = cancel_pairs(path)
            raw += len(path)
            tidy += len(tidied)
            states, actions = path_samples(start, tidied, model_entry)
            buffer.add(states, actions)
        losses: List[float] = []
        for _ in range(config.steps_per_round if buffer.size else 0):
            states, actions = buffer.sample(config.batch, generator)
            loss = nn.functional.cross_entropy(policy(observation(states, n)), actions)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            losses.append(float(loss.item()))
            state["step"] += 1
        state["round"] += 1
        solved = max(1, sum(path is not None for path in paths))
        mean_loss = np.mean(losses) if losses else float("nan")
        progress.update(1, note=f"best-of-{config.attempts} {raw / solved:.1f} -> tidied {tidy / solved:.1f} "
                                f"({solved}/{len(paths)} solved, {stuck.shape[0]} from loops), loss {mean_loss:.3f}")
        if state["round"] % config.eval_every == 0:
            validate()
            save_checkpoint(checkpoint, snapshot())
        elif timer.due():
            save_checkpoint(checkpoint, snapshot())
        if config.time_budget is not None and time.monotonic() - started > config.time_budget:
            log(f"model {model_entry.model_id}: time budget reached at round {state['round']}")
            break
    progress.close()
    save_checkpoint(checkpoint, snapshot())
    return snapshot()
