"""Supervised training on exact optimal actions for the models whose whole
group can be tabulated (n <= 5).

Each batch is half uniformly random invertible matrices (the users' targets)
and half states drawn by distance in proportion to how often optimal
trajectories pass that distance: uniform draws alone almost never show the
states near the identity that every attempt must cross. The loss is
-log(total probability of the optimal action set).
"""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

import numpy as np
import torch

from training.checkpoints import CheckpointTimer, save_checkpoint
from training.losses import set_valued_loss
from training.linear_function.environment import ModelSpec, observation
from training.linear_function.exact import ExactTable
from training.linear_function.rollout import rollout, seeded_targets
from training.progress import Progress, log

# Validation targets steer early stopping; the figures a commit is judged by
# come from other seeds (see evaluation.py), never seen here.
VALIDATION_SEED = 7_000


@dataclass
class SupervisedConfig:
    steps: int = 20_000
    batch: int = 1024
    learning_rate: float = 1e-3
    min_learning_rate: float = 2e-5
    eval_every: int = 500
    eval_targets: int = 500
    eval_attempts: int = 10
    plateau_patience: int = 4
    checkpoint_seconds: float = 120.0
    time_budget: Optional[float] = None
    seed: int = 1
    # Stop once best-of-K on the validation targets is this close to their exact optimum.
    stop_ratio: float = 1.0


def validation_targets(model_entry: ModelSpec, config: SupervisedConfig) -> torch.Tensor:
    return seeded_targets(model_entry, config.eval_targets, VALIDATION_SEED + model_entry.model_id)


def validation_score(network: torch.nn.Module, model_entry: ModelSpec, config: SupervisedConfig) -> float:
    """Mean CNOT count of best-of-K on the validation targets (a fixed sampling seed, so scores compare)."""
    targets = validation_targets(model_entry, config)
    generator = torch.Generator().manual_seed(VALIDATION_SEED)
    result = rollout(network, model_entry, targets, config.eval_attempts, max_steps=20 * model_entry.observation_length,
                     generator=generator)
    if result.success_rate() < 1.0:
        return float("inf")
    return result.mean_best()


def train_exact(network: torch.nn.Module, table: ExactTable, config: SupervisedConfig, checkpoint: Path,
                resume: Optional[Dict[str, Any]] = None,
                on_best: Optional[Callable[[torch.nn.Module], None]] = None,
                commands: Optional[List[str]] = None) -> Dict[str, Any]:
    """Trains in place and returns the final training state (best weights under "best_state").

    `on_best` sees the network whenever it beats its best validation score, so a
    long run exposes its best candidate while it goes on. `commands`, the command
    lines that trained this network so far, goes into every checkpoint.
    """
    model_entry = table.model_entry
    optimizer = torch.optim.Adam(network.parameters(), lr=config.learning_rate)
    state: Dict[str, Any] = {
        "step": 0, "best_score": float("inf"), "best_state": None, "stale_evals": 0,
        "learning_rate": config.learning_rate, "history": [],
        "numpy_rng": np.random.default_rng(config.seed).bit_generator.state,
    }
    if resume is not None:
        network.load_state_dict(resume["network"])
        optimizer.load_state_dict(resume["optimizer"])
        state.update({key: resume[key] for key in state if key in resume})
        log(f"resumed {model_entry.model_id} at step {state['step']}, best {state['best_score']:.4f}")
    state["commands"] = list(commands or [])
    rng = np.random.default_rng()
    rng.bit_generator.state = state["numpy_rng"]
    for group in optimizer.param_groups:
        group["lr"] = state["learning_rate"]

    def snapshot() -> Dict[str, Any]:
        state["numpy_rng"] = rng.bit_generator.state
        return {**state, "network": network.state_dict(), "optimizer": optimizer.state_dict(),
                "model_id": model_entry.model_id}

    timer = CheckpointTimer(config.checkpoint_seconds)
    started = time.monotonic()
    progress = Progress(f"model {model_entry.model_id}", total=config.steps)
    progress.resume_at(state["step"])
    half = config.batch // 2
    floor = float(table.distance_of(validation_targets(model_entry, config)).float().mean())
    while state["step"] < config.steps:
        rows = torch.cat([table.sample(half, rng, by_visits=False),
                          table.sample(config.batch - half, rng, by_visits=True)])
        good = table.optimal_actions(rows)
        loss = set_valued_loss(network(observation(rows, model_entry.qubits)), good)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        state["step"] += 1
        progress.update(1, note=f"loss {loss.item():.4f} best {state['best_score']:.3f} lr {state['learning_rate']:.1e}")
        if state["step"] % config.eval_every == 0 or state["step"] == config.steps:
            network.eval()
            score = validation_score(network, model_entry, config)
            network.train()
            state["history"].append((state["step"], float(loss.item()), score))
            if score < state["best_score"] - 1e-9:
                state["best_score"] = score
                state["best_state"] = copy.deepcopy(network.state_dict())
                state["stale_evals"] = 0
                if on_best is not None:
                    on_best(network)
            else:
                state["stale_evals"] += 1
                if state["stale_evals"] >= config.plateau_patience:
                    state["learning_rate"] = max(config.min_learning_rate, state["learning_rate"] * 0.5)
                    for group in optimizer.param_groups:
                        group["lr"] = state["learning_rate"]
                    state["stale_evals"] = 0
            log(f"model {model_entry.model_id} step {state['step']}: loss {loss.item():.4f}, best-of-"
                f"{config.eval_attempts} {score:.4f} (best {state['best_score']:.4f}, optimum "
                f"{floor:.4f} on these targets)")
            save_checkpoint(checkpoint, snapshot())
            if state["best_score"] <= floor * config.stop_ratio + 1e-9:
                log(f"model {model_entry.model_id}: validation optimum reached at step {state['step']}")
                break
        elif timer.due():
            save_checkpoint(checkpoint, snapshot())
        if config.time_budget is not None and time.monotonic() - started > config.time_budget:
            log(f"model {model_entry.model_id}: time budget reached at step {state['step']}")
            break
    progress.close()
    save_checkpoint(checkpoint, snapshot())
    return snapshot()
