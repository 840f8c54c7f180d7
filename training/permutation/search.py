"""Expert iteration: the policy imitates the best of many of its own attempts.

Per target, K attempts run in the exact environment: one greedy (what `run`
would do), the others with Gumbel noise on the logits and some driven by the
teacher (expert.py) with random tie-breaks. The best successful attempt by the
key `run` ranks results by (depth, then swap count) becomes the label of every
state it visited. The module's objective is depth, which no state-only rule
captures (a swap's depth cost depends on what came before), while the best of
K attempts of a policy that sees only the state is something that same policy
can learn to repeat; each round the policy's own attempts set a better bar.

Failed attempts are never imitated, so loops the teacher falls into on the
heavy-hex maps are dropped with them."""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch

from training.checkpoints import CheckpointTimer, save_checkpoint
from training.losses import set_valued_loss
from training.permutation.cloning import Replay, validate, CloningConfig, candidate_key
from training.permutation.environment import Batch, ModelSpec, observation, solved, swap_metrics
from training.permutation.expert import good_actions
from training.permutation.planner import PlanTeacher
from training.progress import Progress, log


@dataclass
class SearchConfig:
    rounds: int = 1_000
    targets: int = 16  # targets per round
    attempts: int = 16  # attempts per target (K)
    teacher_attempts: int = 4  # of which the teacher drives this many
    temperature: float = 1.0  # Gumbel noise scale of the sampled attempts
    updates: int = 8  # optimiser steps per round
    batch: int = 512
    learning_rate: float = 3e-4
    buffer: int = 100_000
    eval_every: int = 25
    eval_targets: int = 200
    eval_attempts: int = 10
    checkpoint_seconds: float = 120.0
    time_budget: Optional[float] = None
    seed: int = 1
    # Per target, imitate the fewest swaps among attempts at most this many layers deeper
    # than the shallowest (None: the shallowest, then the fewest swaps, as `run` keeps them).
    depth_slack: Optional[int] = None
    # Candidates: with a cap on the mean depth, the fewest swaps within it (cloning.candidate_key).
    select_depth: Optional[float] = None
    # Who drives the teacher's attempts: "rule" (expert.py) or "planner" (the first layer of a
    # whole plan, planner.py, which always finishes; the rule loops on the heavy-hex maps).
    teacher: str = "rule"
    plan_tries: int = 10
    push_share: float = 0.3


def imitated_attempt(keys: Sequence[Optional[Tuple[int, int]]], depth_slack: Optional[int]) -> Optional[int]:
    """Index of the attempt to imitate among (depth, swaps) keys, None for a failed attempt.

    The engine keeps the shallowest of its attempts, so with depth to spare and swaps
    too many, a slightly deeper attempt with fewer swaps is the better lesson."""
    finished = [index for index, key in enumerate(keys) if key is not None]
    if not finished:
        return None
    if depth_slack is None:
        return min(finished, key=lambda index: keys[index])  # type: ignore[arg-type,return-value]
    shallowest = min(keys[index][0] for index in finished)  # type: ignore[index]
    allowed = [index for index in finished if keys[index][0] <= shallowest + depth_slack]  # type: ignore[index]
    return min(allowed, key=lambda index: (keys[index][1], keys[index][0]))  # type: ignore[index]


def sampled_attempts(network: torch.nn.Module, model_entry: ModelSpec, targets: np.ndarray, config: SearchConfig,
                     rng: np.random.Generator) -> Tuple[List[Optional[Tuple[int, int]]], List[Tuple[np.ndarray, np.ndarray]]]:
    """Runs K attempts per target; returns per target the best key and its (states, actions)."""
    K = config.attempts
    rows_total = len(targets) * K
    batch = Batch(model_entry, np.repeat(targets, K, axis=0))
    slot = np.arange(rows_total) % K
    greedy = slot == 0
    teacher = (slot >= 1) & (slot <= config.teacher_attempts)
    # Noise scales spread over the sampled rows, so some stay close to the greedy attempt.
    scale = np.where(greedy | teacher, 0.0, config.temperature * (slot / K))
    seen: List[List[np.ndarray]] = [[] for _ in range(rows_total)]
    chosen: List[List[int]] = [[] for _ in range(rows_total)]
    finished = np.zeros(rows_total, dtype=bool)
    alive = np.arange(rows_total)
    E = model_entry.edge_count
    if config.teacher not in ("rule", "planner"):
        raise ValueError(f"the search has no {config.teacher!r} teacher")
    planner: Optional[PlanTeacher] = None
    if config.teacher == "planner" and teacher.any():
        # A planned attempt never leaves its plan, so it never plans afresh.
        planner = PlanTeacher(model_entry, rows_total, config.plan_tries, 1, int(rng.integers(1 << 62)),
                              config.push_share, config.depth_slack or 0)
        for row in np.nonzero(teacher)[0].tolist():
            planner.reset(row, batch.state[row])
    for step in range(model_entry.step_limit + 2):
        done = solved(batch.state[alive], model_entry.qubits)
        finished[alive[done]] = True
        alive = alive[~done]
        if step > model_entry.step_limit or len(alive) == 0:
            break
        k = rng.integers(0, len(model_entry.valid_perms), size=len(alive))
        coin = rng.random(len(alive)) < 0.5
        relabelled = batch.draw_with(alive, k, coin)
        on_teacher = teacher[alive]
        if planner is not None:
            planner.flip(alive[coin & on_teacher].tolist())
        with torch.no_grad():
            logits = network(torch.from_numpy(observation(relabelled))).numpy()
        gumbel = -np.log(-np.log(rng.random(logits.shape) + 1e-12) + 1e-12)
        actions = (logits + scale[alive, None] * gumbel).argmax(axis=1)
        if on_teacher.any():
            if planner is not None:
                good = planner.good(alive[on_teacher].tolist(), batch.W[on_teacher])
            else:
                good = good_actions(model_entry, relabelled[on_teacher])
            actions[on_teacher] = np.where(good, rng.random(good.shape), -1.0).argmax(axis=1)
        for i, row in enumerate(alive.tolist()):
            if actions[i] != E:
                seen[row].append(relabelled[i])
                chosen[row].append(int(actions[i]))
        batch.apply(alive, actions)
        if planner is not None and on_teacher.any():
            planner.follow(alive[on_teacher].tolist(), actions[on_teacher].tolist(), batch.W[on_teacher],
                           batch.state)
    keys: List[Optional[Tuple[int, int]]] = []
    labels: List[Tuple[np.ndarray, np.ndarray]] = []
    for target in range(len(targets)):
        rows = range(target * K, (target + 1) * K)
        row_keys = [swap_metrics(batch.result(row), model_entry.qubits) if finished[row] else None for row in rows]
        chosen_index = imitated_attempt(row_keys, config.depth_slack)
        best_row = None if chosen_index is None else rows[chosen_index]
        keys.append(None if chosen_index is None else row_keys[chosen_index])
        if best_row is not None and chosen[best_row]:
            labels.append((np.stack(seen[best_row]), np.array(chosen[best_row], dtype=np.int64)))
    return keys, labels


def train_search(network: torch.nn.Module, model_entry: ModelSpec, config: SearchConfig, checkpoint: Path,
                 resume: Optional[Dict[str, Any]] = None,
                 on_best: Optional[Callable[[torch.nn.Module], None]] = None,
                 commands: Optional[List[str]] = None) -> Dict[str, Any]:
    """Trains in place; returns the final state with the best validated weights under "best_state"."""
    optimizer = torch.optim.Adam(network.parameters(), lr=config.learning_rate)
    state: Dict[str, Any] = {
        "step": 0, "search_round": 0, "best_key": None, "best_figures": None, "best_state": None, "history": [],
        "numpy_rng": np.random.default_rng(config.seed).bit_generator.state,
    }
    if resume is not None and resume.get("mode") == "search":
        network.load_state_dict(resume["network"])
        optimizer.load_state_dict(resume["optimizer"])
        state.update({key: resume[key] for key in state if key in resume})
        log(f"resumed {model_entry.name} at round {state['search_round']}, best {state['best_figures']}")
        if state["best_figures"] is not None:
            # The ranking may have changed since the best was kept.
            state["best_key"] = candidate_key(state["best_figures"], config.select_depth)
    elif resume is not None:
        # A cloning run's best weights are the start; its figures are judged again
        # below, so the search's first candidate is never worse than them.
        network.load_state_dict(resume.get("best_state") or resume["network"])
        state["step"] = resume.get("step", 0)
        log(f"{model_entry.name}: searching from the cloning run's best weights ({resume.get('best_figures')})")
    state["commands"] = list(commands or [])
    rng = np.random.default_rng()
    rng.bit_generator.state = state["numpy_rng"]
    validation = CloningConfig(eval_targets=config.eval_targets, eval_attempts=config.eval_attempts)

    def snapshot() -> Dict[str, Any]:
        state["numpy_rng"] = rng.bit_generator.state
        return {**state, "network": network.state_dict(), "optimizer": optimizer.state_dict(),
                "model_id": model_entry.model_id, "mode": "search"}

    def judge() -> None:
        result = validate(network, model_entry, validation)
        state["history"].append((state["step"], state["search_round"], result.record()))
        key = candidate_key(result.record(), config.select_depth)
        if state["best_key"] is None or key < tuple(state["best_key"]):
            state["best_key"] = key
            state["best_figures"] = result.record()
            state["best_state"] = copy.deepcopy(network.state_dict())
            if on_best is not None:
                on_best(network)
        log(f"{model_entry.name} round {state['search_round']}: validation success {result.success_rate}, "
            f"depth {result.mean_depth} (max {result.max_depth}), swaps {result.mean_swaps} "
            f"(bounds {result.mean_depth_bound}, {result.mean_swap_bound}); best {state['best_key']}")
        save_checkpoint(checkpoint, snapshot())

    if state["best_key"] is None:
        judge()
    n, A = model_entry.qubits, model_entry.actions
    replay = Replay(config.buffer, n, A)
    timer = CheckpointTimer(config.checkpoint_seconds)
    started = time.monotonic()
    progress = Progress(model_entry.name, total=config.rounds)
    progress.resume_at(state["search_round"])
    while state["search_round"] < config.rounds:
        targets = np.stack([rng.permutation(n) for _ in range(config.targets)])
        network.eval()
        keys, labels = sampled_attempts(network, model_entry, targets, config, rng)
        network.train()
        for states, actions in labels:
            good = np.zeros((len(actions), A), dtype=bool)
            good[np.arange(len(actions)), actions] = True
            replay.add(states, good)
        loss = torch.tensor(0.0)
        if replay.count:
            for _ in range(config.updates):
                states, good = replay.sample(config.batch, rng)
                loss = set_valued_loss(network(torch.from_numpy(observation(states))), torch.from_numpy(good))
                optimizer.zero_grad()
                loss.backward()
                optimizer.step()
                state["step"] += 1
        state["search_round"] += 1
        kept = [key for key in keys if key is not None]
        note = (f"loss {loss.item():.4f}, best of K solved {len(kept)}/{len(keys)}"
                + (f", depth {np.mean([k[0] for k in kept]):.2f}, swaps {np.mean([k[1] for k in kept]):.2f}"
                   if kept else ""))
        progress.update(1, note=note)
        if state["search_round"] % config.eval_every == 0 or state["search_round"] == config.rounds:
            judge()
        elif timer.due():
            save_checkpoint(checkpoint, snapshot())
        if config.time_budget is not None and time.monotonic() - started > config.time_budget:
            log(f"{model_entry.name}: time budget reached at round {state['search_round']}")
            judge()
            break
    progress.close()
    save_checkpoint(checkpoint, snapshot())
    return snapshot()
