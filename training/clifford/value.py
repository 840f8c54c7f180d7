"""A learned cost-to-go for the Clifford models of 6 qubits and more, shared by
the trees of one size, and the lookahead that labels with it.

At 6 qubits the policy could not fit leaf elimination's one-step values
(expert.py): they are erratic from one state to the next. Following the
linear functions (training/linear_function/shared_value.py), V(X, tree)
estimates the CNOTs from tableau X to the identity (a single-qubit gate costs
1/100, the environment's ranking) and is learnt by approximate value
iteration: the target of X is the least cost(a) + V'(a applied to X) over
the tree's actions a on one side, V' a lagging copy of V, exact at products
of single-qubit gates (the identity among them) and clipped above by H(X),
leaf elimination's cost (and, for a scramble, by the scramble's own cost).
States come from scrambles of growing length, uniformly random Cliffords and
the states that greedy descents on V itself reach from uniform targets: a
spurious local minimum of V that traps a descent is only removed if value
iteration trains there.

V is side-free by construction: the network reads (X, X^-1) and (X^-1, X)
and averages, so a tableau and its inverse get the same value, and one side's
successors give a valid target (an optimal circuit can lose its gate at
either end).

Single-qubit gates change the CNOT distance by nothing, so V cannot rank them
one at a time: their differences (1/100) lie far under its error. Descents
and labels therefore look one CNOT ahead: a move is a CNOT on a tree edge
after any of the 36 single-qubit Clifford pairs on its two qubits (their
shortest h/s words), ranked by its cost plus V after it; the good outputs of
a step are the first gates of the moves within a margin of the best."""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass
from itertools import product
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
from torch import nn

from training.checkpoints import CheckpointTimer, save_checkpoint
from training.clifford.environment import (
    CX_COST,
    KINDS,
    INVERSE_CODE,
    ModelSpec,
    apply_actions,
    identity_codes,
    is_identity,
    model_names,
    model_spec,
    random_cliffords,
    shown,
)
from training.clifford.expert import SINGLE_QUBIT_WORDS, expert_value, single_qubit_product_costs
from training.clifford.rollout import Chooser
from training.clifford.supervised import cosine_rate, good_outputs
from training.progress import Progress, log
from training.value_network import (
    COARSE,
    adam,
    coarse_forward,
    follow_when_fitted,
    keep_freed_memory,
    mixed_forward,
    pair_count,
    resume_optimizer,
    tree_features,
)

SINGLE_QUBIT_COST = 1.0 / CX_COST  # in CNOTs
VALIDATION_SEED = 7_000


# The six single-qubit Cliffords (modulo Paulis) as shortest h/s words, shortest first.
LOCAL_WORDS = sorted(SINGLE_QUBIT_WORDS.values(), key=lambda word: (len(word), word))


# A local gate that commutes with the CNOT may wait until after it: s on the control, h s h on the
# target. So the words before a CNOT need only one of each coset (its shortest): three on each qubit.
CONTROL_WORDS = [LOCAL_WORDS.index(word) for word in ((), (0,), (1, 0))]
TARGET_WORDS = [LOCAL_WORDS.index(word) for word in ((), (0,), (1,))]


@dataclass(frozen=True)
class Moves:
    """A model's CNOT moves: each directed CNOT action after a local word on its control and one on its
    target, applied in that order and the CNOT last on either side (so a column move of X is the inverse
    of the same row move of X^-1, as for single actions)."""

    cx: np.ndarray  # [moves] the CNOT action
    control_word: np.ndarray  # [moves] index into LOCAL_WORDS
    target_word: np.ndarray  # [moves] index into LOCAL_WORDS
    costs: np.ndarray  # [moves] in CNOTs
    first_gates: List[List[int]]  # [moves] the actions that may come first


def single_qubit_actions(model: ModelSpec) -> Dict[Tuple[int, int], int]:
    return {(int(kind), int(qubit)): action for action, (kind, qubit) in enumerate(zip(model.kinds, model.first))
            if kind != KINDS["cx"]}


def model_moves(model: ModelSpec) -> Moves:
    single = single_qubit_actions(model)
    cx, control_word, target_word, costs = [], [], [], []
    first_gates: List[List[int]] = []
    for action in np.flatnonzero(model.kinds == KINDS["cx"]).tolist():
        control, target = int(model.first[action]), int(model.second[action])
        for a, b in product(CONTROL_WORDS, TARGET_WORDS):
            cx.append(action)
            control_word.append(a)
            target_word.append(b)
            costs.append(1.0 + SINGLE_QUBIT_COST * (len(LOCAL_WORDS[a]) + len(LOCAL_WORDS[b])))
            # The two words act on different qubits and commute: either may start.
            starts = [single[(LOCAL_WORDS[w][0], q)] for w, q in ((a, control), (b, target)) if LOCAL_WORDS[w]]
            first_gates.append(starts or [action])
    return Moves(np.array(cx), np.array(control_word), np.array(target_word), np.array(costs), first_gates)


def apply_moves(model: ModelSpec, moves: Moves, codes: np.ndarray, row_side: bool) -> np.ndarray:
    """[batch, moves, cells]: each tableau after each move on one side."""
    single = single_qubit_actions(model)
    result = np.empty((len(codes), len(moves.cx), model.cells), dtype=np.uint8)

    def worded(base: np.ndarray, qubit: int, word: Tuple[int, ...]) -> np.ndarray:
        variant = base.copy()
        for kind in word:
            apply_actions(model, variant, np.full(len(variant), single[(kind, qubit)]), row_side)
        return variant

    for index, (cx, a, b) in enumerate(zip(moves.cx.tolist(), moves.control_word.tolist(),
                                           moves.target_word.tolist())):
        control, target = int(model.first[cx]), int(model.second[cx])
        moved = worded(worded(codes, control, LOCAL_WORDS[a]), target, LOCAL_WORDS[b])
        apply_actions(model, moved, np.full(len(moved), cx), row_side)
        result[:, index] = moved
    return result


@dataclass(frozen=True)
class CliffordSizeGroup:
    """The trees of one size with their input features."""

    qubits: int
    models: Tuple[ModelSpec, ...]
    topology: torch.Tensor  # [trees, pairs]

    def index_of(self, model_id: int) -> int:
        return [model.model_id for model in self.models].index(model_id)


def clifford_size_group(qubits: int, model_ids: Sequence[int] = ()) -> CliffordSizeGroup:
    models = []
    for model_id in range(len(model_names())):
        if model_ids and model_id not in model_ids:
            continue
        model = model_spec(model_id)
        if model.qubits == qubits:
            models.append(model)
    if not models:
        raise ValueError(f"no Clifford model of {qubits} qubits among {list(model_ids) or 'all'}")
    return CliffordSizeGroup(qubits, tuple(models), torch.stack([tree_features(model) for model in models]))


CODE_BITS = ((np.arange(16, dtype=np.uint8)[:, None] >> np.arange(4, dtype=np.uint8)[None, :]) & 1)


class CliffordValue(nn.Module):
    """V(tableau, tree) ~ CNOTs to the identity, the same for a tableau and its inverse."""

    def __init__(self, qubits: int, hidden: Tuple[int, int] = (512, 256)) -> None:
        super().__init__()
        self.qubits = qubits
        cells = qubits * qubits
        self.transpose = (np.arange(cells) % qubits) * qubits + np.arange(cells) // qubits
        inputs = 2 * 4 * cells + pair_count(qubits)
        self.network = nn.Sequential(nn.Linear(inputs, hidden[0]), nn.ReLU(), nn.Linear(hidden[0], hidden[1]),
                                     nn.ReLU(), nn.Linear(hidden[1], 1))

    def inputs(self, codes: np.ndarray, features: torch.Tensor, dtype: torch.dtype = torch.float32) -> torch.Tensor:
        """[2 * batch, inputs] of 0/1: rows (X, X^-1, tree), then rows (X^-1, X, tree), each tableau as the
        four bits of each cell's block code. Built as bytes and converted once: building it was half the
        time of evaluating successors."""
        batch, bits = len(codes), 4 * codes.shape[1]
        rows = np.empty((2, batch, 2 * bits + features.shape[1]), dtype=np.uint8)
        forward = CODE_BITS[codes].reshape(batch, bits)
        inverse = CODE_BITS[INVERSE_CODE[codes[:, self.transpose]]].reshape(batch, bits)
        rows[0, :, :bits] = rows[1, :, bits:2 * bits] = forward
        rows[0, :, bits:2 * bits] = rows[1, :, :bits] = inverse
        rows[:, :, 2 * bits:] = features.numpy().astype(np.uint8)[None]
        return torch.from_numpy(rows.reshape(2 * batch, -1)).to(dtype)

    def forward(self, codes: np.ndarray, features: torch.Tensor) -> torch.Tensor:
        return both_orders(self.network(self.inputs(codes, features)).squeeze(1))


def both_orders(outputs: torch.Tensor) -> torch.Tensor:
    half = outputs.shape[0] // 2
    return 0.5 * (outputs[:half] + outputs[half:])


def estimated_costs(value: CliffordValue, codes: np.ndarray, features: torch.Tensor,
                    chunk: int = 65_536) -> np.ndarray:
    """[batch] CNOTs to go: V with bfloat16 hidden layers, exact at products of single-qubit gates."""
    parts = []
    for start in range(0, len(codes), chunk):
        rows = codes[start:start + chunk]
        outputs = coarse_forward(value.network, value.inputs(rows, features[:1].expand(len(rows), -1),
                                                             COARSE))
        parts.append(both_orders(outputs).clamp(min=0.0).numpy())
    estimates = np.concatenate(parts) if parts else np.zeros(0, dtype=np.float32)
    exact = single_qubit_product_costs(value.qubits, codes)
    return np.where(exact >= 0, SINGLE_QUBIT_COST * exact, estimates)


def value_targets(lagging: CliffordValue, model: ModelSpec, moves: Moves, features: torch.Tensor,
                  codes: np.ndarray, row_side: np.ndarray,
                  chooser: Optional[CliffordValue] = None) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(targets [batch], totals [batch, moves], successors [batch, moves, cells]): the least cost of a move
    on each tableau's given side plus V' after it, exact at products of single-qubit gates; not yet
    clipped by any upper bound.

    Moves, not single gates: V' cannot tell a tableau from its neighbours by a single-qubit gate, so
    backing up over single gates raised targets by 1/100 of a CNOT per sync of V'. An optimal reduction
    is a sequence of moves and then a product of single-qubit gates (a local gate waits until the CNOT
    that needs it), so the backup over moves is exact for the true distance.

    With a `chooser` (the network being trained), the move is the chooser's best and V' only values it
    (double estimation): the least of 90 noisy estimates is biased low, and over the thirty moves of a
    uniform target the bias added up to V rating uniform targets 15 CNOTs nearer than its own descents
    took."""
    totals = np.zeros((len(codes), len(moves.cx)))
    after = np.zeros((len(codes), len(moves.cx), model.cells), dtype=np.uint8)
    for side in (False, True):
        rows = np.flatnonzero(row_side == side)
        if len(rows):
            totals[rows], after[rows] = move_totals(lagging, model, moves, features, codes[rows], side)
    if chooser is None:
        best = totals.min(axis=1)
    else:
        flat = after.reshape(-1, model.cells)
        choice = (estimated_costs(chooser, flat, features).reshape(len(codes), -1) + moves.costs).argmin(axis=1)
        best = totals[np.arange(len(codes)), choice]
    exact = single_qubit_product_costs(model.qubits, codes)
    return np.where(exact >= 0, SINGLE_QUBIT_COST * exact, best), totals, after


@dataclass
class ValueConfig:
    steps: int = 40_000
    batch: int = 512
    learning_rate: float = 1e-3
    min_learning_rate: float = 1e-4
    # The lagging copy follows every `target_sync` steps, or as soon as V fits its targets
    # (as for the linear functions: each sync can raise estimates by about one CNOT).
    target_sync: int = 250
    sync_loss: float = 0.05
    min_sync_gap: int = 20
    scramble_share: float = 0.35
    walker_share: float = 0.3  # the rest: uniformly random Cliffords
    max_scramble_factor: float = 3.0  # the longest scramble, in actions per n^2
    scramble_ramp: int = 4_000  # steps over which it grows from n actions
    walker_cap_factor: float = 2.0  # descents restart after this many moves per n^2
    exploration: float = 0.1  # share of walker steps taken at random
    uniform_pool: int = 4096
    eval_every: int = 2_000
    eval_targets: int = 100
    checkpoint_seconds: float = 120.0
    time_budget: Optional[float] = None
    seed: int = 1
    double_estimate: bool = False  # targets value the trained network's best move with the lagging copy


def scrambles(model: ModelSpec, count: int, max_length: int, random: np.random.Generator) -> Tuple[np.ndarray, np.ndarray]:
    """Random walks of 1 to `max_length` actions from the identity and their costs in CNOTs (an upper bound
    on the distance back). Longest first, so the walks still going are a prefix of the batch."""
    lengths = np.sort(random.integers(1, max_length + 1, size=count))[::-1]
    codes = identity_codes(model.qubits, count)
    cost = np.zeros(count)
    actions = random.integers(0, model.action_count, size=(max_length, count))
    for step in range(max_length):
        active = int((lengths > step).sum())
        if active == 0:
            break
        apply_actions(model, codes[:active], actions[step, :active], row_side=True)
        cost[:active] += model.costs[actions[step, :active]] / CX_COST
    return codes, cost


class UniformSource:
    """Uniformly random Cliffords: a pool drawn once with Qiskit's sampler, each draw multiplied on both
    sides by a short random walk of the tree. A uniform element times any fixed Clifford is uniform, so
    the draws stay uniform while the pool stays small (Qiskit's sampler takes about 1 ms a tableau)."""

    def __init__(self, qubits: int, size: int, seed: int) -> None:
        self.pool = random_cliffords(qubits, size, seed)

    def draw(self, model: ModelSpec, count: int, random: np.random.Generator) -> np.ndarray:
        codes = self.pool[random.integers(0, len(self.pool), size=count)].copy()
        for row_side in (False, True):
            for _ in range(model.qubits):
                apply_actions(model, codes, random.integers(0, model.action_count, size=count), row_side)
        return codes


class Walkers:
    """Attempts on uniform targets, one step per training step: greedy descents on the lagging V (a share
    `exploration` of their moves random) or, on a tree given a policy, the policy's own attempts with the
    engine's draws. The states where attempts dwell are the ones V must get right."""

    def __init__(self, group: CliffordSizeGroup, count: int, cap: int, source: UniformSource,
                 random: np.random.Generator, policies: Optional[Dict[int, Chooser]] = None) -> None:
        self.group, self.cap, self.source = group, cap, source
        self.policies = policies or {}
        self.trees = np.arange(count) % len(group.models)
        self.codes = np.zeros((count, group.qubits ** 2), dtype=np.uint8)
        for tree, model in enumerate(group.models):
            rows = self.trees == tree
            self.codes[rows] = source.draw(model, int(rows.sum()), random)
        self.ages = random.integers(0, cap, size=count)  # staggered, so early and late states mix at once

    def step(self, tree: int, rows: np.ndarray, after: np.ndarray, totals: np.ndarray, exploration: float,
             random: np.random.Generator) -> None:
        """Moves walkers `rows` (all on `tree`): by its policy, else to their best successor among `after`
        [rows, moves]. A walker that reaches a product of single-qubit gates (where a move-by-move descent
        ends) or its cap starts again on a fresh target."""
        model = self.group.models[tree]
        if tree in self.policies:
            k = random.integers(0, len(model.valid_perms), size=len(rows))
            inverse_side = random.random(len(rows)) < 0.5
            outputs = self.policies[tree](shown(model, self.codes[rows], k, inverse_side))
            acting = outputs < model.action_count
            for row_side in (False, True):
                chosen = acting & (inverse_side == row_side)
                part = self.codes[rows[chosen]]
                apply_actions(model, part, model.act_perms[k[chosen], outputs[chosen]], row_side)
                self.codes[rows[chosen]] = part
            cap = model.step_limit
        else:
            choice = totals.argmin(axis=1)
            wander = random.random(len(rows)) < exploration
            choice[wander] = random.integers(0, totals.shape[1], size=int(wander.sum()))
            self.codes[rows] = after[np.arange(len(rows)), choice]
            cap = self.cap
        self.ages[rows] += 1
        ended = single_qubit_product_costs(self.group.qubits, self.codes[rows]) >= 0
        done = rows[ended | (self.ages[rows] >= cap)]
        if len(done):
            self.codes[done] = self.source.draw(model, len(done), random)
            self.ages[done] = 0


def value_checkpoint(root: Path, qubits: int, model_ids: Sequence[int] = ()) -> Path:
    suffix = "" if not model_ids else "_" + "-".join(str(i) for i in sorted(model_ids))
    return root / "clifford" / f"value_{qubits}q{suffix}.pt"


def load_value(path: Path) -> CliffordValue:
    state = torch.load(path, map_location="cpu", weights_only=False)
    value = CliffordValue(state["qubits"])
    value.load_state_dict(state["value"])
    value.eval()
    return value


def train_value(group: CliffordSizeGroup, config: ValueConfig, checkpoint: Path,
                resume: Optional[Dict[str, Any]] = None, policies: Optional[Dict[int, Chooser]] = None) -> Dict[str, Any]:
    """Approximate value iteration for every tree of `group` at once; returns the final state. The trees
    of `policies` (tree index -> greedy chooser) feed V their policy's own states instead of descents."""
    keep_freed_memory()
    n = group.qubits
    value = CliffordValue(n)
    optimizer = adam(value.parameters(), config.learning_rate)
    state: Dict[str, Any] = {"step": 0, "since_sync": 0, "syncs": 0, "qubits": n, "history": [],
                             "model_ids": [model.model_id for model in group.models],
                             "numpy_rng": np.random.default_rng(config.seed).bit_generator.state}
    if resume is not None:
        value.load_state_dict(resume["value"])
        resume_optimizer(optimizer, resume["optimizer"])
        state.update({key: resume[key] for key in state if key in resume})
        log(f"resumed the {n}-qubit Clifford value network at step {state['step']}")
    random = np.random.default_rng()
    random.bit_generator.state = state["numpy_rng"]
    lagging = copy.deepcopy(value)
    source = UniformSource(n, config.uniform_pool, 3_000_000 + 1_000 * n + config.seed)
    walker_count = int(config.batch * config.walker_share)
    walkers = Walkers(group, walker_count, max(1, int(config.walker_cap_factor * n * n)), source, random, policies)
    scramble_count = int(config.batch * config.scramble_share)
    uniform_count = config.batch - scramble_count - walker_count
    validation = random_cliffords(n, config.eval_targets, VALIDATION_SEED + n)
    group_moves = [model_moves(model) for model in group.models]

    def snapshot() -> Dict[str, Any]:
        state["numpy_rng"] = random.bit_generator.state
        return {**state, "value": value.state_dict(), "optimizer": optimizer.state_dict()}

    timer = CheckpointTimer(config.checkpoint_seconds)
    started = time.monotonic()
    progress = Progress(f"{n}-qubit Clifford value", total=config.steps)
    progress.resume_at(state["step"])
    while state["step"] < config.steps:
        for group_settings in optimizer.param_groups:
            group_settings["lr"] = cosine_rate(state["step"], config.steps, config.learning_rate,
                                               config.min_learning_rate)
        ramp = min(1.0, state["step"] / max(1, config.scramble_ramp))
        max_length = int(n + ramp * (config.max_scramble_factor * n * n - n))
        codes_parts, target_parts, feature_parts = [], [], []
        trees = random.integers(0, len(group.models), size=scramble_count + uniform_count)
        for tree, model in enumerate(group.models):
            features = group.topology[tree:tree + 1]
            scrambled, scramble_cost = scrambles(model, int((trees[:scramble_count] == tree).sum()), max_length,
                                                 random)
            uniform = source.draw(model, int((trees[scramble_count:] == tree).sum()), random)
            walking = np.flatnonzero(walkers.trees == tree)
            codes = np.concatenate([scrambled, uniform, walkers.codes[walking]])
            bound = np.concatenate([scramble_cost, np.full(len(uniform) + len(walking), np.inf)])
            keep = ~is_identity(codes, n)
            row_side = random.random(len(codes)) < 0.5
            target, totals, after = value_targets(lagging, model, group_moves[tree], features, codes, row_side,
                                                  value if config.double_estimate else None)
            bound = np.minimum(bound, expert_value(model, codes) / CX_COST)
            codes_parts.append(codes[keep])
            target_parts.append(np.minimum(target, bound)[keep])
            feature_parts.append(features.expand(int(keep.sum()), -1))
            walker_rows = np.arange(len(scrambled) + len(uniform), len(codes))
            walkers.step(tree, walking, after[walker_rows], totals[walker_rows], config.exploration, random)
        codes = np.concatenate(codes_parts)
        target = torch.from_numpy(np.concatenate(target_parts).astype(np.float32))
        estimate = both_orders(mixed_forward(value.network, value.inputs(codes, torch.cat(feature_parts))).squeeze(1))
        loss = nn.functional.smooth_l1_loss(estimate, target)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()

        state["step"] += 1
        follow_when_fitted(state, lagging, value, loss.item(), config)
        progress.update(1, note=f"loss {loss.item():.3f} syncs {state['syncs']} longest scramble {max_length}")
        if state["step"] % config.eval_every == 0 or state["step"] == config.steps:
            estimates = estimated_costs(value, validation, group.topology[:1])
            bounds = expert_value(group.models[0], validation) / CX_COST
            record = (state["step"], float(loss.item()), state["syncs"], float(estimates.mean()),
                      float(np.abs(estimates - bounds).mean()))
            state["history"].append(record)
            log(f"{n}-qubit value step {state['step']}: loss {loss.item():.3f}, {state['syncs']} syncs, on "
                f"{len(validation)} uniform targets of {group.models[0].name} mean V {record[3]:.2f} against "
                f"H {bounds.mean():.2f} (mean |V - H| {record[4]:.2f})")
            save_checkpoint(checkpoint, snapshot())
        elif timer.due():
            save_checkpoint(checkpoint, snapshot())
        if config.time_budget is not None and time.monotonic() - started > config.time_budget:
            log(f"{n}-qubit value: time budget reached at step {state['step']}")
            break
    progress.close()
    save_checkpoint(checkpoint, snapshot())
    return snapshot()



def move_totals(value: CliffordValue, model: ModelSpec, moves: Moves, features: torch.Tensor, codes: np.ndarray,
                row_side: bool) -> Tuple[np.ndarray, np.ndarray]:
    """(cost plus V after each move [batch, moves], the tableaux after them [batch, moves, cells])."""
    after = apply_moves(model, moves, codes, row_side)
    values = estimated_costs(value, after.reshape(-1, model.cells), features).reshape(len(codes), -1)
    return values + moves.costs[None, :], after


class MoveLabeller:
    """The good outputs of a step by V: the first gates of the moves on the drawn side whose cost plus V
    after them is within `margin` CNOTs of the least. A product of single-qubit gates keeps the exact
    labels of `expert_value` (every gate of a shortest way out)."""

    def __init__(self, value: CliffordValue, model: ModelSpec, features: torch.Tensor, margin: float) -> None:
        self.value, self.model, self.features, self.margin = value, model, features, margin
        self.moves = model_moves(model)
        self.first = np.zeros((len(self.moves.cx), model.action_count), dtype=np.int64)  # [moves, actions]
        for index, gates in enumerate(self.moves.first_gates):
            self.first[index, gates] = 1

    def __call__(self, codes: np.ndarray, k: np.ndarray, inverse_side: np.ndarray) -> np.ndarray:
        model = self.model
        good = np.zeros((len(codes), model.outputs), dtype=bool)
        local = single_qubit_product_costs(model.qubits, codes) >= 0
        if local.any():
            good[local] = good_outputs(model, codes[local], k[local], inverse_side[local],
                                       lambda after: expert_value(model, after))
        for row_side in (False, True):
            rows = np.flatnonzero(~local & (inverse_side == row_side))
            if len(rows) == 0:
                continue
            totals, _ = move_totals(self.value, model, self.moves, self.features, codes[rows], row_side)
            chosen = totals <= totals.min(axis=1, keepdims=True) + self.margin
            actions = (chosen.astype(np.int64) @ self.first) > 0  # [rows, actions]
            # Output t means action act_perms[k][t].
            good[rows, :-1] = np.take_along_axis(actions, model.act_perms[k[rows]], axis=1)
        return good


@dataclass
class Descent:
    solved: np.ndarray  # [targets] bool
    cnots: np.ndarray  # [targets]
    singles: np.ndarray  # [targets]
    start_values: np.ndarray  # [targets] V of each target


def descend(value: CliffordValue, model: ModelSpec, features: torch.Tensor, targets: np.ndarray,
            move_limit: int) -> Descent:
    """Greedy descent on V alone: from each target the best move on either side, never back to a state the
    descent has passed, until a product of single-qubit gates (finished with its exact word) or
    `move_limit` moves."""
    moves = model_moves(model)
    codes = targets.copy()
    count = len(codes)
    cnots, singles = np.zeros(count, dtype=np.int64), np.zeros(count, dtype=np.int64)
    solved = np.zeros(count, dtype=bool)
    visited = [{row.tobytes()} for row in codes]
    alive = np.arange(count)
    start_values = estimated_costs(value, codes, features)
    word_lengths = np.array([len(word) for word in LOCAL_WORDS])
    progress = Progress(f"descent on {model.name}", total=move_limit)
    for _ in range(move_limit):
        local = single_qubit_product_costs(model.qubits, codes[alive])
        finished = local >= 0
        singles[alive[finished]] += local[finished]
        solved[alive[finished]] = True
        alive = alive[~finished]
        if len(alive) == 0:
            break
        parts = [move_totals(value, model, moves, features, codes[alive], row_side) for row_side in (False, True)]
        totals = np.concatenate([part[0] for part in parts], axis=1)
        after = np.concatenate([part[1] for part in parts], axis=1)
        order = np.argsort(totals, axis=1, kind="stable")
        for position, row in enumerate(alive.tolist()):
            for choice in order[position].tolist():
                key = after[position, choice].tobytes()
                if key not in visited[row]:
                    visited[row].add(key)
                    codes[row] = after[position, choice]
                    cnots[row] += 1
                    move = choice % len(moves.cx)
                    singles[row] += word_lengths[moves.control_word[move]] + word_lengths[moves.target_word[move]]
                    break
        progress.update(1, note=f"{len(alive)} descending")
    progress.close()
    return Descent(solved, cnots, singles, start_values)
