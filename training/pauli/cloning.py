"""Cloning of the completion expert, then DAgger on the policy's own states.

A pool of attempts runs in the engine's environment on fresh user-like problems
(a uniformly random Clifford, 4 to 32 random rotations). Every step the expert
scores each action by its cost (100 per CNOT, 1 per other gate) plus the
cheapest of several classical completions from the state it leads to, and the
observed state goes into a replay buffer with the outputs that name its best
actions (within a slack of one cost unit) under the step's symmetry; the policy learns -log of their total
probability. For the first `clone_steps` steps the expert drives every attempt;
afterwards the policy drives most of them (DAgger), so the buffer holds the
states the policy itself reaches. An attempt is recorded only for its first
steps (a budget that grows with its rotation and qubit counts): a stuck policy loops over
the same states, and recording whole stuck rollouts floods the buffer with them.

States of the expert's own attempts (cloning, and the pool rows it keeps
driving afterwards) live in a buffer of their own, from which every batch
draws a fixed share: with one buffer the policy's states pushed them all out
some 5,000 steps after cloning on 5 qubits, and validation success fell from
then on while the policy drifted towards its own loops.
"""

from __future__ import annotations

import copy
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

import numpy as np
import torch

from training.checkpoints import CheckpointTimer, save_checkpoint
from training.losses import set_valued_loss
from training.pauli.environment import ModelSpec, Networks, observation_tensor, random_problem, random_problems
from training.pauli.rollout import Figures, figures, greedy_chooser, sampling_chooser
from training.progress import Progress, log
from training.successes import Successes
from training.weight_average import weight_average

# Validation picks the candidate; the figures a commit is judged by come from
# other seeds (the entry point's test seeds), never seen here.
VALIDATION_SEED = 7_000
VALIDATION_ROTATIONS = (4, 8, 16)


@dataclass
class CloningConfig:
    steps: int = 20_000
    batch: int = 256
    learning_rate: float = 1e-3
    pool: int = 32  # attempts in flight
    buffer: int = 300_000
    completions: int = 16
    # Labels take the actions within this many cost units of the best: one
    # single-qubit gate more or less is within the completions' noise, and
    # labelling only the exact best then teaches the network that noise.
    slack: int = 1
    # Slack for h, s and sx; None: `slack`. A completion folds a qubit's frame into its own
    # single-qubit gates, so one such gate more or less often leaves its cost unchanged and the
    # gate scores best + 1: with the slack above every such gate is labelled good, also the one
    # that undoes the previous step, and a greedy policy learns to alternate between two states.
    single_qubit_slack: Optional[int] = None
    # Score every action also through each single-qubit gate after it (see the probe's expert).
    lookahead: bool = False
    # The expert plans with only the first `expert_window` pending rotations (0: all of them).
    # The policy sees the first `horizon`; with the rest in view the expert's best first
    # action changed with the rotations past the window on 88% of fresh 6-qubit networks, so
    # its labels were mostly noise to the policy, while planning with the window alone costs
    # the expert 1-2% more CNOTs. Trained with it, the 6-qubit policies agreed with the
    # expert on their own states no more often than before, nor solved with fewer CNOTs.
    expert_window: int = 0
    # Steps of cloning on 4 qubits; None scales it like an attempt's length (see `scaled`).
    clone_steps: Optional[int] = None
    teacher_share: float = 0.2  # share of steps the expert drives after cloning
    # Steps recorded per attempt on 4 qubits: base + per_rotation * rotations, scaled by `record_budget`.
    record_base: int = 60
    record_per_rotation: int = 4
    # After cloning, a policy attempt that comes back to a state it has visited is
    # not recorded again, and the expert takes that step.
    break_loops: bool = False
    # With break_loops, times a state a policy attempt comes back to is recorded: the states
    # of its loops are the ones it gets wrong, and one label among the buffer's rows was too
    # few to change its choice there.
    loop_records: int = 1
    # Pool rows the expert drives throughout, after cloning too; their states and
    # the cloning states go to the expert's own buffer.
    expert_rows: int = 0
    expert_buffer: int = 150_000
    # Share of every batch drawn from the expert's own buffer once the policy's has states.
    expert_share: float = 0.0
    # Share of every batch drawn from the policy's own attempts that solved their network with
    # at most `success_margin` times the CNOTs the expert estimated at their start, each state
    # labelled with the output the attempt took there. The 6-qubit policies agreed with the
    # expert's labels on 12 to 24% of the states they reach themselves, and on 63 to 89% of
    # the expert's own.
    success_share: float = 0.0
    success_margin: float = 1.0
    success_buffer: int = 100_000
    # Share of every batch drawn from the policy's own states with no rotation left (the
    # tableau's reduction), labelled by the expert. Once the rotations are placed the expert's
    # labels are a function of the tableau the policy sees, and trained on such states alone
    # the 6-qubit line's policy went from 29.2 to 27.1 CNOTs on random Cliffords in 20,000
    # steps; its own states with rotations pending, trained on the same way, made it worse.
    reduction_share: float = 0.0
    reduction_buffer: int = 150_000
    # Further updates per step on batches of those reduction states alone, after the mixed
    # one, which keeps its shares. One such update a step made the 6-qubit policies two to
    # four CNOTs worse within 12,000 steps (the share above did not), so it is off by default.
    reduction_updates: int = 0
    # Attempts of the policy per problem of which only the best is kept as a success.
    success_best_of: int = 1
    # The policy's attempts draw from its softmax at this temperature (0: arg-max). With
    # arg-max attempts a kept success only confirms the outputs the policy takes anyway;
    # drawn ones differ from them, and the best of several says which differences pay.
    policy_temperature: float = 0.0
    # Gradient updates per step, each on its own batch. Two thirds of a step's CPU is the
    # expert labelling the pool's 32 states; an update costs a few percent of that, so more
    # updates per labelled state fit the buffer better for little time.
    updates_per_step: int = 1
    # Keep an exponential average of the weights with this decay per update (0: none) and
    # validate it beside the weights themselves; the better of the two can be the candidate.
    average_decay: float = 0.0
    # Times a network the policy's attempt failed on (cut at its recording budget) is given to
    # the policy again, from the start, before a fresh one. `run` fails on a fraction of a
    # percent of networks, where every attempt loops: drawn uniformly they are too rare for the
    # buffer to hold their states.
    retry_failed: int = 0
    min_rotations: int = 4
    max_rotations: int = 32
    # Share of the pool's problems that are a random Clifford alone: the policy's failed
    # attempts end with every rotation placed and the tableau unreduced, a phase that is a
    # small tail of the attempts otherwise and mostly beyond the policy's recording budget.
    clifford_share: float = 0.0
    # Expert-driven samples gathered before the first update of a run: a resumed
    # run starts with an empty buffer, and a few thousand steps on the policy's
    # own states alone undid what cloning had taught.
    warmup_samples: int = 20_000
    from_best: bool = False  # resume from the best validated weights, not the last
    eval_every: int = 1_000
    eval_problems: int = 20  # per rotation count
    eval_attempts: int = 10
    checkpoint_seconds: float = 120.0
    buffer_seconds: float = 600.0  # the buffers are some 100 MB on 6 qubits
    time_budget: Optional[float] = None
    seed: int = 1

    def cloning_steps(self, qubits: int) -> int:
        return scaled(CLONE_STEPS, qubits) if self.clone_steps is None else self.clone_steps

    def record_budget(self, qubits: int, rotations: int) -> int:
        """Steps of a policy attempt that are recorded: the base scales like the expert's whole
        attempt (n squared), the share per rotation like the steps a rotation's fold takes (n)."""
        return scaled(self.record_base, qubits) + self.record_per_rotation * qubits // 4 * rotations


# The expert's attempts grow like n squared: 70 / 111 / 155 steps for 16 rotations
# on the 4-, 5- and 6-qubit lines, 31 / 52 / 71 for 4 rotations. Budgets tuned on
# 4 qubits cut the 5-qubit policy's attempts near the expert's own length, before
# they ever reach the tableau's reduction, and 2,000 steps of cloning left the
# 5-qubit policy solving nothing.
CLONE_STEPS = 2_000


def scaled(four_qubit_value: int, qubits: int) -> int:
    """A figure tuned on 4 qubits, scaled like the length of an attempt (n squared)."""
    return four_qubit_value * qubits * qubits // 16


class Replay:
    """A ring buffer of observations and their good-output masks."""

    def __init__(self, size: int, length: int, outputs: int) -> None:
        self.observations = np.zeros((size, length), dtype=np.uint8)
        self.good = np.zeros((size, outputs), dtype=bool)
        self.count = 0
        self.next = 0

    def add(self, observations: np.ndarray, good: np.ndarray) -> None:
        for observation, mask in zip(observations, good):
            self.observations[self.next] = observation
            self.good[self.next] = mask
            self.next = (self.next + 1) % len(self.observations)
            self.count = min(len(self.observations), self.count + 1)

    def sample(self, size: int, rng: np.random.Generator):
        rows = rng.integers(0, self.count, size=size)
        return self.observations[rows], self.good[rows]

    def rows(self):
        """The rows held, oldest first."""
        order = np.arange(self.count)
        if self.count == len(self.observations):
            order = np.roll(order, -self.next)
        return self.observations[order], self.good[order]

    def restore(self, observations: np.ndarray, good: np.ndarray) -> None:
        """Replaces the contents with `rows()` of another buffer; the newest rows when they do not all fit."""
        keep = min(len(observations), len(self.observations))
        self.observations[:keep] = observations[len(observations) - keep:]
        self.good[:keep] = good[len(good) - keep:]
        self.count = keep
        self.next = keep % len(self.observations)


def buffers_path(checkpoint: Path) -> Path:
    return checkpoint.with_name(checkpoint.stem + ".buffers.npz")


def save_buffers(path: Path, run: str, buffers: Dict[str, Replay]) -> None:
    """Written beside the checkpoint, atomically: the buffers hold what hours of labelling
    gathered, and a run that resumed with them empty spent its first 30,000 steps winning back
    the level it had stopped at."""
    arrays: Dict[str, np.ndarray] = {"run": np.array(run)}
    for name, buffer in buffers.items():
        arrays[f"{name}_observations"], arrays[f"{name}_good"] = buffer.rows()
    partial = path.with_name(path.name + ".partial")
    with open(partial, "wb") as file:
        np.savez(file, **arrays)
    partial.replace(path)


def restore_buffers(path: Path, run: str, buffers: Dict[str, Replay]) -> bool:
    """Fills `buffers` from `path` when it was written by the same run for the same shapes; a
    buffer the file does not hold (one a later option added to the run) starts empty."""
    if not path.exists():
        return False
    with np.load(path) as saved:
        if str(saved["run"]) != run:
            return False
        contents = {name: (saved[f"{name}_observations"], saved[f"{name}_good"]) for name in buffers
                    if f"{name}_observations" in saved.files}
    for name, (observations, good) in contents.items():
        target = buffers[name]
        if observations.shape[1:] != target.observations.shape[1:] or good.shape[1:] != target.good.shape[1:]:
            return False
    for name, (observations, good) in contents.items():
        buffers[name].restore(observations, good)
    return True


def draw_problem(model: ModelSpec, config: CloningConfig, rng: np.random.Generator):
    if config.clifford_share > 0 and rng.random() < config.clifford_share:
        return random_problem(model.qubits, rng, 0, 0)
    return random_problem(model.qubits, rng, config.min_rotations, config.max_rotations)


def mixed_batch(own: Replay, expert: Replay, size: int, expert_share: float, rng: np.random.Generator,
                successes: Optional[Replay] = None, success_share: float = 0.0,
                reduction: Optional[Replay] = None, reduction_share: float = 0.0):
    """`size` rows: round(size * expert_share) from the expert's attempts, round(size *
    success_share) of the rest from the policy's successes and round(size * reduction_share)
    from its states in the tableau's reduction, each once there are any, the rest from the
    policy's states (all from whichever of the first two buffers is the only one holding
    states)."""
    from_expert = size if own.count == 0 else 0 if expert.count == 0 else int(round(size * expert_share))
    from_successes = from_reduction = 0
    if successes is not None and successes.count > 0 and own.count > 0:
        from_successes = min(size - from_expert, int(round(size * success_share)))
    if reduction is not None and reduction.count > 0 and own.count > 0:
        from_reduction = min(size - from_expert - from_successes, int(round(size * reduction_share)))
    parts = [buffer.sample(count, rng)
             for buffer, count in ((expert, from_expert), (successes, from_successes), (reduction, from_reduction),
                                   (own, size - from_expert - from_successes - from_reduction))
             if count > 0]
    return np.concatenate([part[0] for part in parts]), np.concatenate([part[1] for part in parts])


def validation_problems(model: ModelSpec, config: CloningConfig):
    return {rotations: random_problems(model.qubits, config.eval_problems, rotations,
                                       VALIDATION_SEED + 100 * model.model_id + rotations)
            for rotations in VALIDATION_ROTATIONS}


def validate(network: torch.nn.Module, model: ModelSpec, config: CloningConfig, problems,
             judge: Optional[Callable[[torch.nn.Module, Dict[int, list]], Figures]] = None) -> Figures:
    """Best of `eval_attempts` per problem: in the trainer's environment, or by `judge` (the
    engine's own `run` on the exported weights, which is what promotion ranks by)."""
    network.eval()
    if judge is not None:
        result = judge(network, problems)
    else:
        result = figures(model, problems, config.eval_attempts, greedy_chooser(network),
                         np.random.default_rng(VALIDATION_SEED))
    network.train()
    return result


def train_cloning(network: torch.nn.Module, model: ModelSpec, config: CloningConfig, checkpoint: Path,
                  resume: Optional[Dict[str, Any]] = None,
                  on_best: Optional[Callable[[torch.nn.Module], None]] = None,
                  commands: Optional[List[str]] = None,
                  judge: Optional[Callable[[torch.nn.Module, Dict[int, list]], Figures]] = None) -> Dict[str, Any]:
    """Trains in place; returns the final state with the best validated weights under "best_state"."""
    optimizer = torch.optim.Adam(network.parameters(), lr=config.learning_rate)
    resumed = False
    state: Dict[str, Any] = {
        "step": 0, "best_key": None, "best_figures": None, "best_state": None, "history": [],
        "numpy_rng": np.random.default_rng(config.seed).bit_generator.state, "labelled": 0,
        "labelled_expert": 0, "retried": 0, "run": uuid.uuid4().hex, "average": None,
    }
    if resume is not None:
        network.load_state_dict(resume["network"])
        optimizer.load_state_dict(resume["optimizer"])
        state.update({key: resume[key] for key in state if key in resume})
        resumed = True
        if config.from_best and state["best_state"] is not None:
            network.load_state_dict(state["best_state"])
            optimizer = torch.optim.Adam(network.parameters(), lr=config.learning_rate)
        for group in optimizer.param_groups:
            group["lr"] = config.learning_rate
        log(f"resumed {model.name} at step {state['step']}, best {state['best_figures']}")
    state["commands"] = list(commands or [])
    averaged = weight_average(network, config.average_decay, state["average"])
    if averaged is not None:
        state["average"] = averaged.state_dict()
    rng = np.random.default_rng()
    rng.bit_generator.state = state["numpy_rng"]

    def snapshot() -> Dict[str, Any]:
        state["numpy_rng"] = rng.bit_generator.state
        return {**state, "network": network.state_dict(), "optimizer": optimizer.state_dict(),
                "model_id": model.model_id}

    replay = Replay(config.buffer, model.observation_length, model.outputs)
    expert_replay = Replay(config.expert_buffer, model.observation_length, model.outputs)
    expert_row = np.arange(config.pool) < config.expert_rows
    successes = Successes(config.pool, model.outputs, Replay(config.success_buffer, model.observation_length,
                                                             model.outputs), config.success_margin,
                          config.success_best_of)
    buffers = {"own": replay, "expert": expert_replay, "successes": successes.buffer}
    reduction_replay = None
    if config.reduction_share > 0 or config.reduction_updates > 0:
        reduction_replay = Replay(config.reduction_buffer, model.observation_length, model.outputs)
        buffers["reduction"] = reduction_replay
    n = model.qubits
    rotation_columns = (np.arange(model.observation_length) % (2 * n + model.horizon)) >= 2 * n
    saved_buffers = buffers_path(checkpoint)
    restored = resumed and restore_buffers(saved_buffers, state["run"], buffers)
    if restored:
        log(f"{model.name}: buffers restored, " + ", ".join(f"{name} {buffer.count}" for name, buffer in buffers.items()))
    pool = Networks(model, config.pool)
    budgets = np.zeros(config.pool, dtype=np.int64)
    visited: List[Dict[bytes, int]] = [{} for _ in range(config.pool)]
    clone_steps = config.cloning_steps(model.qubits)
    problems_in_pool: List[Any] = [None] * config.pool
    retries = np.zeros(config.pool, dtype=np.int64)
    estimator = Networks(model, 1)
    whole = np.full(config.pool, -1.0)

    def fresh(row: int, again: bool = False, retry: bool = True) -> None:
        if again:
            retries[row] += retry
            problem = problems_in_pool[row]
        else:
            retries[row] = 0
            problem = draw_problem(model, config, rng)
            problems_in_pool[row] = problem
        pool.reset(row, problem)
        budgets[row] = config.record_budget(model.qubits, len(problem[1]))
        visited[row].clear()
        if config.expert_window > 0:
            # A windowed expert's first score counts only the rotations in its window, so a
            # success is judged against the whole network's estimate.
            if not again:
                estimator.reset(0, problem)
                whole[row] = estimator.expert_scores(config.completions, config.seed, config.lookahead)[0].min() / 100
            successes.begin(row, whole[row])

    for row in range(config.pool):
        fresh(row)
    policy = (sampling_chooser(network, config.policy_temperature, rng) if config.policy_temperature > 0
              else greedy_chooser(network))

    def advance(count: int, expert_only: bool = False) -> None:
        for _ in range(count):
            status = pool.status()
            cloning = expert_only or state["step"] < clone_steps
            driven = np.ones(config.pool, dtype=bool) if cloning else expert_row
            # The expert's own attempts always finish; only the policy's get cut short.
            limit = np.where(driven, model.step_limit, budgets)
            for row in np.nonzero((status[:, 0] == 1) | (status[:, 1] >= limit))[0].tolist():
                solved = bool(status[row, 0] == 1)
                if successes.finish(row, solved, int(status[row, 3])):
                    fresh(row, again=True, retry=False)
                    continue
                fresh(row, again=not solved and not driven[row] and retries[row] < config.retry_failed)
                if retries[row] > 0:
                    state["retried"] += 1
            ks = pool.draw(rng)
            repeated = np.zeros(config.pool, dtype=bool)
            recorded_again = np.zeros(config.pool, dtype=bool)
            if config.break_loops and not cloning:
                # States seen under the identity relabelling, so that a revisit under another draw counts.
                for row, seen in enumerate(pool.observe(np.zeros(config.pool, dtype=np.int64))):
                    key = seen.tobytes()
                    visits = visited[row].get(key, 0)
                    repeated[row] = visits > 0 and not driven[row]
                    recorded_again[row] = repeated[row] and visits < config.loop_records
                    visited[row][key] = visits + 1
            observations = pool.observe(ks)
            # One fixed seed: a state gets the same label whenever it is visited.
            scores = pool.expert_scores(config.completions, config.seed, config.lookahead, config.expert_window)
            good = pool.good_outputs(scores, ks, config.slack, config.single_qubit_slack)
            expert_replay.add(observations[driven], good[driven])
            state["labelled_expert"] += int(driven.sum())
            # A looping policy revisits two or three states until its budget is spent: one
            # label each is enough, and the expert's step takes the attempt on to new states.
            own_rows = ~driven & (~repeated | recorded_again)
            replay.add(observations[own_rows], good[own_rows])
            if reduction_replay is not None:
                # No rotation shown means none pending: the observation shows the first ones.
                reducing = own_rows & ~observations[:, rotation_columns].any(axis=1)
                reduction_replay.add(observations[reducing], good[reducing])
            state["labelled"] += int(own_rows.sum())
            # The expert itself takes only its best actions: its plan's cost then falls every step.
            best = pool.good_outputs(scores, ks)
            teacher = np.where(best, rng.random(best.shape), -1.0).argmax(axis=1)
            share = np.where(driven, 1.0, config.teacher_share)
            network.eval()
            own = policy(observations)
            network.train()
            taken = np.where((rng.random(config.pool) < share) | repeated, teacher, own)
            pool.step(taken)
            for row in np.nonzero(~driven)[0].tolist():
                successes.step(row, int(scores[row].min()), observations[row], int(taken[row]))
            for row in np.nonzero(driven)[0].tolist():
                # An attempt the expert drives (cloning, its own rows) is not the policy's.
                successes.begin(row)

    problems = validation_problems(model, config)
    if not restored:
        advance(max(1, 2 * config.batch // config.pool, config.warmup_samples // config.pool), expert_only=True)
    timer = CheckpointTimer(config.checkpoint_seconds)
    buffer_timer = CheckpointTimer(config.buffer_seconds)
    started = time.monotonic()
    progress = Progress(model.name, total=config.steps)
    progress.resume_at(state["step"])
    def update(observations: np.ndarray, good: np.ndarray) -> torch.Tensor:
        loss = set_valued_loss(network(observation_tensor(observations)), torch.from_numpy(good))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        if averaged is not None:
            averaged.update(network)
        return loss

    while state["step"] < config.steps:
        advance(1)
        for _ in range(max(1, config.updates_per_step)):
            loss = update(*mixed_batch(replay, expert_replay, config.batch, config.expert_share, rng,
                                       successes.buffer, config.success_share, reduction_replay,
                                       config.reduction_share))
        for _ in range(config.reduction_updates if reduction_replay is not None
                       and reduction_replay.count >= config.batch else 0):
            update(*reduction_replay.sample(config.batch, rng))
        state["step"] += 1
        progress.update(1, note=f"loss {loss.item():.4f} labelled {state['labelled']} successes {successes.kept}"
                                       f" retried {state['retried']}")
        out_of_time = config.time_budget is not None and time.monotonic() - started >= config.time_budget
        if state["step"] % config.eval_every == 0 or state["step"] == config.steps or out_of_time:
            judged = [(network, validate(network, model, config, problems, judge), {})]
            if averaged is not None:
                judged.append((averaged.module, validate(averaged.module, model, config, problems, judge),
                               {"weights": "average"}))
            for weights, result, label in judged:
                record = {**result.record(), **label}
                state["history"].append((state["step"], float(loss.item()), record))
                log(f"{model.name} step {state['step']}: validation {record}")
                if state["best_key"] is None or result.key() < tuple(state["best_key"]):
                    state["best_key"] = result.key()
                    state["best_figures"] = record
                    state["best_state"] = copy.deepcopy(weights.state_dict())
                    if on_best is not None:
                        on_best(weights)
            save_checkpoint(checkpoint, snapshot())
        elif timer.due():
            save_checkpoint(checkpoint, snapshot())
        if buffer_timer.due():
            save_buffers(saved_buffers, state["run"], buffers)
        if out_of_time:
            log(f"{model.name}: time budget spent at step {state['step']}")
            break
    progress.close()
    save_checkpoint(checkpoint, snapshot())
    save_buffers(saved_buffers, state["run"], buffers)
    return state
