"""Behaviour cloning of the teacher (expert.py) on the states the policy itself
reaches (DAgger): a pool of attempts runs in the exact environment, each step
driven by the teacher with probability `teacher_share` and otherwise by the
greedy policy; every visited state goes into a replay buffer with the
teacher's set of good actions, and the policy learns -log of their total
probability. Visiting the policy's own states is what teaches it to recover
from its mistakes, which pure teacher rollouts never show."""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import torch

from training.checkpoints import CheckpointTimer, save_checkpoint
from training.losses import set_valued_loss
from training.permutation.environment import Batch, ModelSpec, observation, random_permutations, solved
from training.permutation.expert import good_actions
from training.permutation.line_table import LineTable
from training.permutation.planner import PlanTeacher
from training.permutation.rollout import figures, greedy_chooser
from training.progress import Progress, log

# Validation steers the choice of candidate; the figures a commit is judged by
# come from other seeds (evaluation.py), never seen here.
VALIDATION_SEED = 7_000


@dataclass
class CloningConfig:
    steps: int = 20_000
    batch: int = 512
    learning_rate: float = 1e-3
    pool: int = 256  # attempts in flight
    buffer: int = 200_000
    teacher_share: float = 0.5
    eval_every: int = 1000
    eval_targets: int = 200
    eval_attempts: int = 10
    checkpoint_seconds: float = 120.0
    time_budget: Optional[float] = None
    seed: int = 1
    # "rule": expert.py; "planner": the first layer of a whole plan (planner.py);
    # "table": the exact shallowest sortings of a short line (line_table.py)
    teacher: str = "rule"
    plan_tries: int = 10  # plans per new target, the best kept
    replan_tries: int = 3  # plans after the policy leaves the plan
    push_share: float = 0.3  # planner: how often a critical token pushes another aside
    depth_slack: int = 0  # planner: layers a plan may be deeper than the shallowest to save swaps
    # Candidates: with a depth cap, the fewest swaps among those within it beat a shallower one.
    select_depth: Optional[float] = None


class Replay:
    """A ring buffer of relabelled states and their good-action masks."""

    def __init__(self, size: int, n: int, actions: int) -> None:
        self.states = np.zeros((size, n), dtype=np.int64)
        self.good = np.zeros((size, actions), dtype=bool)
        self.count = 0
        self.next = 0

    def add(self, states: np.ndarray, good: np.ndarray) -> None:
        for begin in range(0, len(states), len(self.states)):
            chunk = slice(begin, begin + len(self.states))
            rows = (self.next + np.arange(len(states[chunk]))) % len(self.states)
            self.states[rows] = states[chunk]
            self.good[rows] = good[chunk]
            self.next = int((self.next + len(rows)) % len(self.states))
            self.count = min(len(self.states), self.count + len(rows))

    def sample(self, size: int, rng: np.random.Generator):
        rows = rng.integers(0, self.count, size=size)
        return self.states[rows], self.good[rows]


def validate(network: torch.nn.Module, model_entry: ModelSpec, config: CloningConfig):
    targets = random_permutations(model_entry.qubits, config.eval_targets, VALIDATION_SEED + model_entry.model_id)
    network.eval()
    result = figures(model_entry, targets, config.eval_attempts, greedy_chooser(network),
                     np.random.default_rng(VALIDATION_SEED), VALIDATION_SEED + model_entry.model_id)
    network.train()
    return result


def candidate_key(figures: Dict[str, Any], select_depth: Optional[float]) -> Tuple[float, ...]:
    """How validation ranks candidates: success first, then depth and swaps, or with a
    cap on the mean depth the excess over it, then swaps, then depth."""
    success, depth, swaps = -figures["success_rate"], figures["mean_depth"], figures["mean_swaps"]
    depth = float("inf") if depth is None else depth
    swaps = float("inf") if swaps is None else swaps
    if select_depth is None:
        return (success, depth, swaps)
    return (success, max(0.0, depth - select_depth), swaps, depth)


def train_cloning(network: torch.nn.Module, model_entry: ModelSpec, config: CloningConfig, checkpoint: Path,
                  resume: Optional[Dict[str, Any]] = None,
                  on_best: Optional[Callable[[torch.nn.Module], None]] = None,
                  commands: Optional[List[str]] = None) -> Dict[str, Any]:
    """Trains in place; returns the final state with the best validated weights under "best_state"."""
    optimizer = torch.optim.Adam(network.parameters(), lr=config.learning_rate)
    state: Dict[str, Any] = {
        "step": 0, "best_key": None, "best_figures": None, "best_state": None, "history": [],
        "numpy_rng": np.random.default_rng(config.seed).bit_generator.state,
    }
    if resume is not None:
        network.load_state_dict(resume["network"])
        optimizer.load_state_dict(resume["optimizer"])
        state.update({key: resume[key] for key in state if key in resume})
        log(f"resumed {model_entry.name} at step {state['step']}, best {state['best_figures']}")
        if state["best_figures"] is not None:
            # The ranking may have changed since the best was kept.
            state["best_key"] = candidate_key(state["best_figures"], config.select_depth)
    state["commands"] = list(commands or [])
    rng = np.random.default_rng()
    rng.bit_generator.state = state["numpy_rng"]

    def snapshot() -> Dict[str, Any]:
        state["numpy_rng"] = rng.bit_generator.state
        return {**state, "network": network.state_dict(), "optimizer": optimizer.state_dict(),
                "model_id": model_entry.model_id}

    replay = Replay(config.buffer, model_entry.qubits, model_entry.actions)
    pool = Batch(model_entry, np.stack([rng.permutation(model_entry.qubits) for _ in range(config.pool)]))
    rows = np.arange(config.pool)
    policy = greedy_chooser(network)
    planner: Optional[PlanTeacher] = None
    table: Optional[LineTable] = None
    if config.teacher == "table":
        if not model_entry.is_line or model_entry.edges.tolist() != [[i, i + 1] for i in range(model_entry.qubits - 1)]:
            raise ValueError(f"{model_entry.name}: the exact table needs a line with edges (i, i + 1) in order")
        table = LineTable(model_entry.qubits)
        # Every state once, so no state the policy may meet goes unlabelled.
        replay.add(table.perms, table.good)
    if config.teacher == "planner":
        planner = PlanTeacher(model_entry, config.pool, config.plan_tries, config.replan_tries,
                              config.seed + state["step"], config.push_share, config.depth_slack)
        for row in rows.tolist():
            planner.reset(row, pool.state[row])

    def advance(count: int) -> None:
        for _ in range(count):
            finished = solved(pool.state, model_entry.qubits) | (pool.steps > 2 * model_entry.step_limit)
            for row in np.nonzero(finished)[0].tolist():
                pool.state[row] = rng.permutation(model_entry.qubits)
                pool.inverted[row] = False
                pool.front[row], pool.back[row] = [], []
                pool.steps[row] = 0
                if planner is not None:
                    planner.reset(row, pool.state[row])
            if planner is None:
                relabelled = pool.draw(rows, rng)
                good = table.good_actions(relabelled) if table is not None else good_actions(model_entry, relabelled)
            else:
                k = rng.integers(0, len(model_entry.valid_perms), size=len(rows))
                coin = rng.random(len(rows)) < 0.5
                relabelled = pool.draw_with(rows, k, coin)
                planner.flip(rows[coin].tolist())
                good = planner.good(rows.tolist(), pool.W)
            replay.add(relabelled, good)
            teacher = np.where(good, rng.random(good.shape), -1.0).argmax(axis=1)
            network.eval()
            own = policy(relabelled)
            network.train()
            actions = np.where(rng.random(len(rows)) < config.teacher_share, teacher, own)
            pool.apply(rows, actions)
            if planner is not None:
                planner.follow(rows.tolist(), actions.tolist(), pool.W, pool.state)

    advance(max(1, 4 * config.batch // config.pool))
    timer = CheckpointTimer(config.checkpoint_seconds)
    started = time.monotonic()
    progress = Progress(model_entry.name, total=config.steps)
    progress.resume_at(state["step"])
    while state["step"] < config.steps:
        advance(1)
        states, good = replay.sample(config.batch, rng)
        loss = set_valued_loss(network(torch.from_numpy(observation(states))), torch.from_numpy(good))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        state["step"] += 1
        progress.update(1, note=f"loss {loss.item():.4f}")
        if state["step"] % config.eval_every == 0 or state["step"] == config.steps:
            result = validate(network, model_entry, config)
            state["history"].append((state["step"], float(loss.item()), result.record()))
            key = candidate_key(result.record(), config.select_depth)
            if state["best_key"] is None or key < tuple(state["best_key"]):
                state["best_key"] = key
                state["best_figures"] = result.record()
                state["best_state"] = copy.deepcopy(network.state_dict())
                if on_best is not None:
                    on_best(network)
            log(f"{model_entry.name} step {state['step']}: loss {loss.item():.4f}, validation success "
                f"{result.success_rate}, depth {result.mean_depth}, swaps {result.mean_swaps} "
                f"(bounds {result.mean_depth_bound}, {result.mean_swap_bound}); best {state['best_key']}")
            save_checkpoint(checkpoint, snapshot())
        elif timer.due():
            save_checkpoint(checkpoint, snapshot())
        if config.time_budget is not None and time.monotonic() - started > config.time_budget:
            log(f"{model_entry.name}: time budget reached at step {state['step']}")
            break
    progress.close()
    save_checkpoint(checkpoint, snapshot())
    return snapshot()
