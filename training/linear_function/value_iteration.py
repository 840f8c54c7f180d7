"""Training for the models too large to tabulate (n >= 6): a cost-to-go
network learnt by approximate value iteration, distilled into the policy.

1. Cost-to-go V(M) ~ CNOTs left: V(identity) = 0 and the target of every
   other state is 1 + min over its successors of a lagging copy of V, capped
   by the length of the scramble that produced the state (an upper bound on
   the true distance). States are scrambles of every length plus uniformly
   random invertible matrices, the users' targets.
2. Distillation: states the current policy visits when it is sampled on
   uniform targets (so it learns to recover from its own detours), labelled
   with every action whose successor V rates within `margin` of the best, and
   learnt with the set-valued loss like the exact models.

The two steps alternate, so the policy follows the value network as it sharpens.
"""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

import torch
from torch import nn

from training.checkpoints import CheckpointTimer, save_checkpoint
from training.linear_function.environment import (
    ModelSpec,
    apply_actions,
    gumbel_actions,
    identity,
    is_identity,
    observation,
    random_invertible,
    successors,
)
from training.linear_function.rollout import rollout, seeded_targets
from training.losses import set_valued_loss
from training.progress import Progress, log
from training.value_network import follow_when_fitted

VALIDATION_SEED = 7_000


@dataclass
class ValueConfig:
    steps: int = 200_000
    batch: int = 512
    learning_rate: float = 1e-3
    # The lagging copy follows the value network every `target_sync` steps, or as
    # soon as the value network fits its targets (loss below `sync_loss`, after at
    # least `min_sync_gap` steps): each sync can raise estimates by one CNOT, so
    # syncing on fit rather than on a fixed period lets long distances build up
    # quickly at the start, when targets are easy to fit.
    target_sync: int = 250
    sync_loss: float = 0.05
    min_sync_gap: int = 20
    max_scramble_factor: float = 2.0  # scrambles up to this times n^2 gates
    policy_batch: int = 512
    rollout_cap_factor: float = 4.0  # sampled rollouts stop after this times n^2 steps
    margin: float = 0.3
    eval_every: int = 2000
    eval_targets: int = 100
    eval_attempts: int = 10
    checkpoint_seconds: float = 300.0
    time_budget: Optional[float] = None
    seed: int = 1


def value_network(inputs: int) -> nn.Sequential:
    # Not embedded, so its shape is free; ReLU trains faster than tanh for a regression.
    return nn.Sequential(nn.Linear(inputs, 512), nn.ReLU(), nn.Linear(512, 256), nn.ReLU(), nn.Linear(256, 1))


def scrambles(count: int, model_entry: ModelSpec, max_length: int, generator: torch.Generator) -> tuple:
    """Random walks from the identity over edge actions, with their lengths."""
    lengths = torch.randint(1, max_length + 1, (count,), generator=generator)
    rows = identity(count, model_entry.qubits)
    edges = len(model_entry.edges)
    for step in range(max_length):
        active = lengths > step
        if not bool(active.any()):
            break
        actions = torch.randint(0, edges, (count,), generator=generator)
        moved = apply_actions(rows, actions, model_entry)
        rows = torch.where(active.unsqueeze(1), moved, rows)
    return rows, lengths.to(torch.float32)


def successor_values(value: nn.Module, rows: torch.Tensor, model_entry: ModelSpec) -> torch.Tensor:
    """[batch, edges] cost-to-go after each edge action; exactly 0 at the identity."""
    after = successors(rows, model_entry)
    flat = after.reshape(-1, model_entry.qubits)
    values = value(observation(flat, model_entry.qubits)).squeeze(1).clamp(min=0.0)
    values = torch.where(is_identity(flat), torch.zeros_like(values), values)
    return values.reshape(rows.shape[0], len(model_entry.edges))


class Walkers:
    """A standing batch of sampled policy rollouts from uniform targets, advanced
    one step per training step: the policy's own state distribution at the cost of
    one batched evaluation per step. A walker that solves its target or passes
    the cap starts again on a new uniform target."""

    def __init__(self, model_entry: ModelSpec, count: int, cap: int, generator: torch.Generator) -> None:
        self.model_entry, self.cap, self.generator = model_entry, cap, generator
        self.rows = random_invertible(count, model_entry.qubits, generator)
        # Staggered ages, so that the batch holds early and late states from the start.
        self.ages = torch.randint(0, cap, (count,), generator=generator)

    @torch.no_grad()
    def advance(self, policy: nn.Module) -> None:
        actions = gumbel_actions(policy(observation(self.rows, self.model_entry.qubits)), self.generator)
        self.rows = apply_actions(self.rows, actions, self.model_entry)
        self.ages += 1
        restart = is_identity(self.rows) | (self.ages >= self.cap)
        count = int(restart.sum())
        if count:
            self.rows[restart] = random_invertible(count, self.model_entry.qubits, self.generator)
            self.ages[restart] = 0


def train_value_policy(policy: nn.Module, model_entry: ModelSpec, config: ValueConfig, checkpoint: Path,
                       resume: Optional[Dict[str, Any]] = None,
                       on_best: Optional[Callable[[nn.Module], None]] = None,
                       commands: Optional[List[str]] = None) -> Dict[str, Any]:
    n2 = model_entry.observation_length
    value = value_network(n2)
    value_optimizer = torch.optim.Adam(value.parameters(), lr=config.learning_rate)
    policy_optimizer = torch.optim.Adam(policy.parameters(), lr=config.learning_rate)
    state: Dict[str, Any] = {"step": 0, "best_score": float("inf"), "best_success": 0.0, "best_state": None,
                             "history": [], "since_sync": 0, "syncs": 0}
    if resume is not None:
        policy.load_state_dict(resume["network"])
        value.load_state_dict(resume["value"])
        value_optimizer.load_state_dict(resume["value_optimizer"])
        policy_optimizer.load_state_dict(resume["optimizer"])
        state.update({key: resume[key] for key in state if key in resume})
        log(f"resumed {model_entry.model_id} at step {state['step']}")
    state["commands"] = list(commands or [])
    lagging = copy.deepcopy(value)
    generator = torch.Generator().manual_seed(config.seed * 1_000_003 + state["step"])
    max_scramble = max(1, int(config.max_scramble_factor * n2))
    cap = max(1, int(config.rollout_cap_factor * n2))

    def snapshot() -> Dict[str, Any]:
        return {**state, "network": policy.state_dict(), "optimizer": policy_optimizer.state_dict(),
                "value": value.state_dict(), "value_optimizer": value_optimizer.state_dict(),
                "model_id": model_entry.model_id}

    walkers = Walkers(model_entry, config.policy_batch // 2, cap, generator)
    timer = CheckpointTimer(config.checkpoint_seconds)
    started = time.monotonic()
    progress = Progress(f"model {model_entry.model_id}", total=config.steps)
    progress.resume_at(state["step"])
    while state["step"] < config.steps:
        # Cost-to-go: half scrambles (with their length as a bound), half uniform targets.
        half = config.batch // 2
        scrambled, bound = scrambles(half, model_entry, max_scramble, generator)
        uniform = random_invertible(config.batch - half, model_entry.qubits, generator)
        rows = torch.cat([scrambled, uniform])
        bounds = torch.cat([bound, torch.full((config.batch - half,), float("inf"))])
        keep = ~is_identity(rows)
        rows, bounds = rows[keep], bounds[keep]
        with torch.no_grad():
            target = (1.0 + successor_values(lagging, rows, model_entry).min(dim=1).values).minimum(bounds)
        estimate = value(observation(rows, model_entry.qubits)).squeeze(1)
        value_loss = nn.functional.smooth_l1_loss(estimate, target)
        value_optimizer.zero_grad()
        value_loss.backward()
        value_optimizer.step()

        # Distillation on the policy's own states and on scrambles near the identity.
        walkers.advance(policy)
        visited = walkers.rows
        near, _ = scrambles(config.policy_batch - visited.shape[0], model_entry, max(1, n2 // 2), generator)
        states = torch.cat([visited, near])
        states = states[~is_identity(states)]
        with torch.no_grad():
            costs = successor_values(value, states, model_entry)
        good_edges = costs <= costs.min(dim=1, keepdim=True).values + config.margin
        good = torch.cat([good_edges, torch.zeros(states.shape[0], 1, dtype=torch.bool)], dim=1)
        policy_loss = set_valued_loss(policy(observation(states, model_entry.qubits)), good)
        policy_optimizer.zero_grad()
        policy_loss.backward()
        policy_optimizer.step()

        state["step"] += 1
        follow_when_fitted(state, lagging, value, value_loss.item(), config)
        uniform_value = float(estimate.detach()[bounds.isinf()].mean()) if bool(bounds.isinf().any()) else 0.0
        progress.update(1, note=f"value {value_loss.item():.3f} policy {policy_loss.item():.3f} "
                                f"V(uniform) {uniform_value:.1f} syncs {state['syncs']}")
        if state["step"] % config.eval_every == 0 or state["step"] == config.steps:
            score, success = validation(policy, model_entry, config, cap)
            state["history"].append((state["step"], float(value_loss.item()), float(policy_loss.item()), score, success))
            if (success, -score) > (state["best_success"], -state["best_score"]):
                state["best_success"], state["best_score"] = success, score
                state["best_state"] = copy.deepcopy(policy.state_dict())
                if on_best is not None:
                    on_best(policy)
            log(f"model {model_entry.model_id} step {state['step']}: value loss {value_loss.item():.3f}, policy loss "
                f"{policy_loss.item():.3f}, mean V of uniform targets {uniform_value:.1f} after {state['syncs']} "
                f"syncs, success {success:.2f}, best-of-{config.eval_attempts} {score:.2f}")
            save_checkpoint(checkpoint, snapshot())
        elif timer.due():
            save_checkpoint(checkpoint, snapshot())
        if config.time_budget is not None and time.monotonic() - started > config.time_budget:
            log(f"model {model_entry.model_id}: time budget reached at step {state['step']}")
            break
    progress.close()
    save_checkpoint(checkpoint, snapshot())
    return snapshot()


def validation(policy: nn.Module, model_entry: ModelSpec, config: ValueConfig, cap: int) -> tuple:
    """(mean best-of-K CNOTs over the solved targets, share of targets solved within the cap)."""
    policy.eval()
    targets = seeded_targets(model_entry, config.eval_targets, VALIDATION_SEED + model_entry.model_id)
    result = rollout(policy, model_entry, targets, config.eval_attempts, cap, torch.Generator().manual_seed(VALIDATION_SEED))
    policy.train()
    return result.mean_best(), result.success_rate()
