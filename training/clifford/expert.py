"""The classical expert for the models beyond exact tables, and the data it
labels.

Leaf elimination (the harness's connectivity-aware baseline, here batched on
block codes): for a leaf l of the remaining tree, single-qubit gates and
CNOTs on tree edges turn the images of X_l and Z_l into X_l and Z_l, the leaf
is dropped and the rest is a smaller tree; at each stage the leaf that costs
the fewest CNOTs is taken. Gates act on the row side (after the operator), so
the circuit is the applied gates in reverse.

The expert's value of a tableau X is H(X) = the cheaper of the reductions of
X and of its inverse (CX_COST per CNOT plus one per single-qubit gate); it is
the same for X and its inverse, so forward and inverse-side steps agree. The
expert's good actions are those of least action cost plus H of the successor
(one-step lookahead). Rows are batched by the part of the tree still left, so
each gate is one masked numpy operation over many tableaux."""

from __future__ import annotations

from collections import defaultdict
from typing import Callable, Dict, FrozenSet, List, Optional, Sequence, Tuple

import numpy as np
import torch

from training.clifford.environment import CX_COST, Batch, ModelSpec, inverse_of, is_identity, random_cliffords
from training.clifford.environment import shown as shown_codes
from training.clifford.network import greedy_outputs
from training.clifford.supervised import good_outputs
from training.progress import log

# (true codes, drawn permutations, inverse sides) -> good outputs [batch, outputs], or their regrets.
Labeller = Callable[[np.ndarray, np.ndarray, np.ndarray], np.ndarray]

# Bits of a block code: X and Z components of the image of X_j (left column) and of Z_j (right column).
P_X, Q_X, P_Z, Q_Z = 8, 4, 2, 1


class _Reducer:
    """Leaf elimination over a batch of tableaux [rows, n, n] (cell (i, j) at [i, j])."""

    def __init__(self, model: ModelSpec, codes: np.ndarray, record: bool) -> None:
        self.model = model
        n = model.qubits
        self.codes = codes.reshape(len(codes), n, n).copy()
        self.cnots = np.zeros(len(codes), dtype=np.int64)
        self.singles = np.zeros(len(codes), dtype=np.int64)
        self.record = record
        self.applied: List[List[int]] = [[] for _ in range(len(codes))] if record else []
        self.index: Dict[Tuple[int, int, int], int] = {
            (int(k), int(a), int(b)): action
            for action, (k, a, b) in enumerate(zip(model.kinds, model.first, model.second))}

    def do(self, rows: np.ndarray, kind: int, q0: int, q1: int, codes: np.ndarray, applied: Optional[list],
           counts: Tuple[np.ndarray, np.ndarray]) -> None:
        """Row-side gate on the selected rows (a boolean mask over `codes`)."""
        if not rows.any():
            return
        if kind == 0:
            x = codes[rows, q0, :]
            codes[rows, q0, :] = ((x & 0b0011) << 2) | ((x & 0b1100) >> 2)
        elif kind == 1:
            x = codes[rows, q0, :]
            codes[rows, q0, :] = x ^ ((x & 0b1100) >> 2)
        else:
            x, y = codes[rows, q0, :], codes[rows, q1, :]
            x = x ^ (y & 0b0011)
            codes[rows, q0, :] = x
            codes[rows, q1, :] = y ^ (x & 0b1100)
        (counts[0] if kind == 2 else counts[1])[rows] += 1
        if applied is not None:
            action = self.index[(kind, q0, q1 if kind == 2 else q0)]
            for row in np.flatnonzero(rows).tolist():
                applied[row].append(action)

    def disentangle(self, codes: np.ndarray, leaf: int, neighbours: Dict[int, FrozenSet[int]]):
        """Frees `leaf` in every row of `codes` (in place); returns (cnots, singles, applied)."""
        rows = len(codes)
        counts = (np.zeros(rows, dtype=np.int64), np.zeros(rows, dtype=np.int64))
        applied: Optional[List[List[int]]] = [[] for _ in range(rows)] if self.record else None
        order = _post_order(leaf, neighbours)
        qubits = [leaf] + [node for node, _ in order]

        def bit(qubit: int, mask: int) -> np.ndarray:
            return (codes[:, qubit, leaf] & mask) != 0

        def do(selected: np.ndarray, kind: int, q0: int, q1: int = -1) -> None:
            self.do(selected, kind, q0, q1, codes, applied, counts)

        for v in qubits:  # P = image of X_leaf: all X on its support
            x, z = bit(v, P_X), bit(v, P_Z)
            do(z & ~x, 0, v)
            do(z & x, 1, v)
        for v, parent in order:  # fold P's X onto the leaf
            xv, xp = bit(v, P_X), bit(parent, P_X)
            do(xv & ~xp, 2, v, parent)
            do(xv, 2, parent, v)
        y = bit(leaf, Q_X)  # Q = image of Z_leaf anticommutes with X_leaf: make it Z there
        for kind in (0, 1, 0):
            do(y, kind, leaf)
        for v in qubits[1:]:  # Q all Z elsewhere, then folded onto the leaf
            x, z = bit(v, Q_X), bit(v, Q_Z)
            do(x & z, 1, v)
            do(x, 0, v)
        for v, parent in order:
            zv = bit(v, Q_Z)
            if parent != leaf:
                do(zv & ~bit(parent, Q_Z), 2, parent, v)
            do(zv, 2, v, parent)
        return counts[0], counts[1], applied

    def reduce(self) -> None:
        n = self.model.qubits
        everything = frozenset(range(n))
        groups: Dict[FrozenSet[int], np.ndarray] = {everything: np.arange(len(self.codes))}
        edges = [tuple(edge) for edge in self.model.edges.tolist()]
        while groups:
            next_groups: Dict[FrozenSet[int], List[np.ndarray]] = defaultdict(list)
            for remaining, rows in groups.items():
                neighbours = {q: frozenset(b for a, b in _both(edges) if a == q and b in remaining)
                              for q in remaining}
                leaves = [q for q in sorted(remaining) if len(neighbours[q]) <= 1]
                trials = []
                for leaf in leaves:
                    codes = self.codes[rows].copy()
                    trials.append((leaf, codes, *self.disentangle(codes, leaf, neighbours)))
                cnots = np.stack([trial[2] for trial in trials])  # [leaves, rows]
                choice = cnots.argmin(axis=0)  # the first leaf among equally cheap ones
                for position, (leaf, codes, cx, singles, applied) in enumerate(trials):
                    chosen = choice == position
                    if not chosen.any():
                        continue
                    picked = rows[chosen]
                    self.codes[picked] = codes[chosen]
                    self.cnots[picked] += cx[chosen]
                    self.singles[picked] += singles[chosen]
                    if self.record:
                        for row, local in zip(picked.tolist(), np.flatnonzero(chosen).tolist()):
                            self.applied[row].extend(applied[local])
                    if len(remaining) > 1:
                        next_groups[remaining - {leaf}].append(picked)
            groups = {key: np.concatenate(parts) for key, parts in next_groups.items()}
        if not np.all(is_identity(self.codes.reshape(len(self.codes), -1), n)):
            raise AssertionError("leaf elimination did not reach the identity")


def _both(edges: Sequence[Tuple[int, int]]):
    for a, b in edges:
        yield a, b
        yield b, a


def _post_order(root: int, neighbours: Dict[int, FrozenSet[int]]) -> List[Tuple[int, int]]:
    """(node, parent) pairs with every node after all of its descendants, the root left out."""
    order: List[Tuple[int, int]] = []
    stack = [(root, -1, False)]
    while stack:
        node, parent, done = stack.pop()
        if done:
            if parent >= 0:
                order.append((node, parent))
            continue
        stack.append((node, parent, True))
        for other in sorted(neighbours[node]):
            if other != parent:
                stack.append((other, node, False))
    return order


def leaf_elimination_cnots(model: ModelSpec, codes: np.ndarray, with_circuits: bool = False):
    """CNOT counts of the reduction of each tableau (and, on request, each circuit's actions in order)."""
    reducer = _Reducer(model, codes, with_circuits)
    reducer.reduce()
    if with_circuits:
        return reducer.cnots, [applied[::-1] for applied in reducer.applied]
    return reducer.cnots


def leaf_elimination_cost(model: ModelSpec, codes: np.ndarray, dressed: bool = False) -> np.ndarray:
    """CX_COST per CNOT plus one per single-qubit gate of each tableau's reduction: compiled when the
    training probe is built (labelling took about 85% of a run in numpy), else in numpy. `dressed` also
    tries six single-qubit Cliffords before each leaf's column (training/native/leaf_elimination.hpp),
    compiled only."""
    native = _native_probe()
    if native is None:
        if dressed:
            raise RuntimeError("the dressed reduction runs in _clifford_probe: build it and put it on PYTHONPATH")
        return numpy_leaf_elimination_cost(model, codes)
    flat = np.ascontiguousarray(codes, dtype=np.uint8)
    edges = np.ascontiguousarray(model.edges, dtype=np.int64)
    costs = native.leaf_elimination_costs(flat.tobytes(), model.qubits, edges.tobytes(), CX_COST, dressed)
    return np.frombuffer(costs, dtype=np.int64).copy()


def numpy_leaf_elimination_cost(model: ModelSpec, codes: np.ndarray) -> np.ndarray:
    reducer = _Reducer(model, codes, False)
    reducer.reduce()
    return CX_COST * reducer.cnots + reducer.singles


def _native_probe():
    try:
        import _clifford_probe
    except ImportError:
        return None
    return _clifford_probe if hasattr(_clifford_probe, "leaf_elimination_costs") else None


def _single_qubit_words() -> Dict[int, Tuple[int, ...]]:
    """A shortest h/s word (kinds in the order applied, 0 h and 1 s) that takes the identity's own block
    code (9) of a qubit to each code a single-qubit Clifford gives it, by breadth-first search with the
    reducer's row-side gates. Every gate is its own inverse here (signs are not tracked), so the reversed
    word takes that code back to 9."""
    words = {P_X | Q_Z: ()}
    frontier = [P_X | Q_Z]
    while frontier:
        following = []
        for code in frontier:
            for kind, moved in ((0, ((code & 0b0011) << 2) | ((code & 0b1100) >> 2)),
                                (1, code ^ ((code & 0b1100) >> 2))):
                if moved not in words:
                    words[moved] = words[code] + (kind,)
                    following.append(moved)
        frontier = following
    return words


SINGLE_QUBIT_WORDS = _single_qubit_words()
# Fewest h and s gates that take a qubit's own block code to the identity's; -1 for codes that are not a
# single-qubit Clifford.
SINGLE_QUBIT_COSTS = np.array([len(SINGLE_QUBIT_WORDS[code]) if code in SINGLE_QUBIT_WORDS else -1
                               for code in range(16)], dtype=np.int64)


def canonical_view(model: ModelSpec, codes: np.ndarray) -> np.ndarray:
    """Each tableau under the valid permutation that makes its codes lexicographically least: one view
    that every view of the same tableau shares."""
    if len(model.valid_perms) == 1:
        return codes
    views = np.stack([codes[:, perm] for perm in model.valid_perms], axis=1)  # [batch, views, cells]
    tied = np.ones(views.shape[:2], dtype=bool)
    for cell in range(views.shape[2]):
        column = np.where(tied, views[:, :, cell], 255)
        tied &= column == column.min(axis=1, keepdims=True)
        if not (tied.sum(axis=1) > 1).any():
            break
    return views[np.arange(len(codes)), tied.argmax(axis=1)]


def expert_value(model: ModelSpec, codes: np.ndarray, dressed: bool = False, views: int = 0) -> np.ndarray:
    """H: the cheapest reduction of the tableau and of its inverse, each seen under every valid
    permutation (`dressed`: the compiled reduction that also picks each leaf's single-qubit dressing).
    The reduction breaks ties by qubit order, so without the minimum over the symmetries one view would
    get labels that another view of the same tableau contradicts. `views` > 0 takes the minimum over the
    first `views` symmetries of each one's canonical view instead: as consistent, a weaker minimum, and
    cheaper on the trees with many symmetries (eight on the 9-qubit H4). Too few views leave plateaus on
    single-qubit gates where the expert's own attempts loop: on 40 9-qubit H4 targets one view solved 32
    in 572 steps on average, two 35 in 489, four all 40 in 238, every view (eight) all in 195.

    A product of single-qubit gates gets its exact cost instead: the reduction spends up to four gates
    on a qubit that needs at most three (X -> X, Z -> Y needs h s h, but one h from it the reduction
    counts four), so from such a state every single-qubit gate looked as good as any other and a greedy
    policy following the labels circled among them until it ran out of steps."""
    sides = (codes, inverse_of(model, codes))
    perms = model.valid_perms
    if views > 0:
        sides, perms = tuple(canonical_view(model, side) for side in sides), perms[:views]
    reduced = np.concatenate([side[:, perm] for side in sides for perm in perms])
    costs = leaf_elimination_cost(model, reduced, dressed)
    value = costs.reshape(-1, len(codes)).min(axis=0)
    exact = single_qubit_product_costs(model.qubits, codes)
    return np.where(exact >= 0, exact, value)


def single_qubit_product_costs(n: int, codes: np.ndarray) -> np.ndarray:
    """The exact cost (h and s gates, 0 for the identity) of each tableau that is a product of single-qubit
    gates, -1 for every other."""
    cells = codes.reshape(len(codes), n, n)
    diagonal = cells[:, np.arange(n), np.arange(n)]
    product = (cells.reshape(len(codes), -1) != 0).sum(axis=1) == n
    product &= np.all(SINGLE_QUBIT_COSTS[diagonal] >= 0, axis=1)
    return np.where(product, SINGLE_QUBIT_COSTS[diagonal].sum(axis=1), -1)


def random_good_output(good: np.ndarray, random: np.random.Generator) -> np.ndarray:
    """One of each row's good outputs, uniformly at random: how the expert drives an attempt."""
    return np.where(good, random.random(good.shape), -1.0).argmax(axis=1)


def _expert_labelled_draw(model: ModelSpec, pool: Batch, active: np.ndarray, dressed: bool,
                          random: np.random.Generator, views: int = 0
                          ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A fresh symmetry and side for each active attempt: (k, what it shows, the expert's good outputs)."""
    k = random.integers(0, len(model.valid_perms), size=len(active))
    side = random.random(len(active)) < 0.5
    observed = pool.draw_with(active, k, side)
    good = good_outputs(model, pool.codes[active], k, side,
                        lambda after: expert_value(model, after, dressed, views))
    return k, observed, good


def expert_attempts(model: ModelSpec, targets: np.ndarray, dressed: bool, random: np.random.Generator,
                    views: int = 0) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The expert driving attempts itself, as in the trainer's expert rollouts: each step a random one of
    its good outputs under a fresh symmetry and side, within the model's step limit. Returns (solved,
    CNOTs, steps) per target."""
    pool = Batch(model, targets)
    rows = np.arange(len(targets))
    live = ~is_identity(pool.codes, model.qubits)
    while live.any():
        active = rows[live]
        _, _, good = _expert_labelled_draw(model, pool, active, dressed, random, views)
        pool.apply(active, random_good_output(good, random))
        live = ~is_identity(pool.codes, model.qubits) & (pool.steps <= model.step_limit)
    solved = is_identity(pool.codes, model.qubits)
    cnots = np.array([sum(int(model.kinds[a] == 2) for a in pool.result(row)) for row in rows.tolist()])
    return solved, cnots, pool.steps.copy()


def policy_agreement(model: ModelSpec, choose: Callable[[np.ndarray], np.ndarray], targets: np.ndarray,
                     dressed: bool, policy_drives: bool, steps: int, random: np.random.Generator) -> Dict[str, float]:
    """How often a policy's choice (`choose`: observations -> outputs) is one of the expert's good outputs,
    over the first `steps` steps of attempts driven by the expert or by the policy itself, and what its
    wrong choices are: single-qubit gates, CNOTs or the no-op."""
    pool = Batch(model, targets)
    rows = np.arange(len(targets))
    kinds = np.append(model.kinds, 3)  # 3: the no-op, output action_count in every view
    counts = {"states": 0, "agreement": 0, "wrong_single": 0, "wrong_cx": 0, "no_op": 0}
    live = ~is_identity(pool.codes, model.qubits)
    for _ in range(steps):
        if not live.any():
            break
        active = rows[live]
        k, observed, good = _expert_labelled_draw(model, pool, active, dressed, random)
        own = choose(observed)
        agreed = good[np.arange(len(active)), own]
        action_kind = np.where(own == model.action_count, 3,
                               kinds[model.act_perms[k, np.minimum(own, model.action_count - 1)]])
        counts["states"] += len(active)
        counts["agreement"] += int(agreed.sum())
        counts["wrong_single"] += int((~agreed & (action_kind < 2)).sum())
        counts["wrong_cx"] += int((~agreed & (action_kind == 2)).sum())
        counts["no_op"] += int((action_kind == 3).sum())
        expert_choice = random_good_output(good, random)
        pool.apply(active, own if policy_drives else expert_choice)
        live = ~is_identity(pool.codes, model.qubits)
    states = max(1, counts["states"])
    return {"states": counts["states"], **{key: round(value / states, 4) for key, value in counts.items()
                                           if key != "states"}}


class Replay:
    """A ring buffer of shown codes and their labels (good-output masks, or regrets)."""

    def __init__(self, size: int, cells: int, outputs: int, labels: type = bool) -> None:
        self.shown = np.zeros((size, cells), dtype=np.uint8)
        self.labels = np.zeros((size, outputs), dtype=labels)
        self.count = 0
        self.next = 0

    def add(self, shown: np.ndarray, labels: np.ndarray) -> None:
        rows = (self.next + np.arange(len(shown))) % len(self.shown)
        self.shown[rows], self.labels[rows] = shown, labels
        self.next = int((self.next + len(shown)) % len(self.shown))
        self.count = min(len(self.shown), self.count + len(shown))

    def sample(self, size: int, random: np.random.Generator) -> Tuple[np.ndarray, np.ndarray]:
        rows = random.integers(0, self.count, size=size)
        return self.shown[rows], self.labels[rows]


LOOP_STATES = 16  # the states of a loop recorded again, counting back from where it closed


class ExpertRollouts:
    """Attempts in flight in the exact environment (random symmetry and side every step), every state they
    pass labelled by the expert's lookahead. Until `own_from` optimiser steps the expert drives them (picking
    among its good outputs at random); from then on the greedy policy drives a share `own_share` of the
    steps, so the policy learns the states its own inverse-side steps and mistakes lead to, which the
    expert never visits.

    Once the policy drives, an attempt that runs out of steps starts again from the same target up to
    `retry_failed` times: the targets a trained policy fails on are a fraction of a percent of uniform
    draws, too few to be labelled often, yet each one left unsolved by all attempts of a run is a failure.

    A policy's failures are loops: it comes back to a state of its own attempt and takes the same wrong
    steps again. When an attempt comes back, every state of the loop it closed (at most `LOOP_STATES`) is
    recorded `loop_records` more times, each under a fresh symmetry and side: the wrong step may be any of
    them. With `break_loops` the expert takes the step from the state come back to, so the attempt goes on
    past the loop instead of recording its states over and over.

    `attempt_steps` (default: the model's step limit) ends an unsolved attempt after that many steps, as
    if it had run out of them: a wandering policy's attempt would otherwise fill the buffer with the
    states of one loop, while its first steps are where it leaves the expert's states."""

    def __init__(self, model: ModelSpec, network: torch.nn.Module, pool: int, own_from: int, own_share: float,
                 reuse: float, start_step: int, seed: int, buffer: int, retry_failed: int = 0,
                 labeller: Optional[Labeller] = None, regrets: bool = False, loop_records: int = 0,
                 break_loops: bool = False, attempt_steps: Optional[int] = None) -> None:
        self.model, self.network = model, network
        self.attempt_steps = model.step_limit if attempt_steps is None else attempt_steps
        self.loop_records, self.break_loops = loop_records, break_loops
        # Each attempt's states so far, in order, and where each first appeared.
        self.history: List[List[np.ndarray]] = [[] for _ in range(pool)]
        self.visited: List[Dict[bytes, int]] = [{} for _ in range(pool)]
        self.returns = 0
        self.labeller = labeller or (lambda codes, k, side: good_outputs(model, codes, k, side,
                                                                         lambda after: expert_value(model, after)))
        self.own_from, self.own_share, self.reuse = own_from, own_share, reuse
        self.retry_failed = retry_failed
        self.step = start_step
        self.replay = Replay(buffer, model.cells, model.outputs, np.int32 if regrets else bool)
        self.target_seed = seed
        self.targets: List[np.ndarray] = []
        self.pool = Batch(model, self._targets(pool))
        self.start = self.pool.codes.copy()
        self.retries = np.zeros(pool, dtype=np.int64)
        self.rows = np.arange(pool)
        self.credit = 0.0
        self.labelled = 0
        self.finished = 0
        self.failed = 0

    def _targets(self, count: int) -> np.ndarray:
        # Uniformly random Cliffords (the users' targets), drawn in chunks from a seed sequence of its own.
        if count == 0:  # every finished attempt is starting again from its own target
            return np.zeros((0, self.model.cells), dtype=np.uint8)
        while sum(len(chunk) for chunk in self.targets) < count:
            self.target_seed += 1
            self.targets.append(random_cliffords(self.model.qubits, 256, 1_000_000 + self.target_seed))
        stacked = np.concatenate(self.targets)
        self.targets = [stacked[count:]] if len(stacked) > count else []
        return stacked[:count]

    def advance(self, random: np.random.Generator) -> None:
        pool, model = self.pool, self.model
        over = pool.steps > self.attempt_steps
        finished = is_identity(pool.codes, model.qubits) | over
        if finished.any():
            rows = np.flatnonzero(finished)
            self.finished += len(rows)
            self.failed += int(over.sum())
            again = over[rows] & (self.retries[rows] < self.retry_failed) & (self.step >= self.own_from)
            fresh = rows[~again]
            pool.codes[rows[again]] = self.start[rows[again]]
            self.retries[rows[again]] += 1
            pool.codes[fresh] = self._targets(len(fresh))
            self.start[fresh] = pool.codes[fresh]
            self.retries[fresh] = 0
            pool.steps[rows] = 0
            for row in rows.tolist():
                pool.forward[row], pool.inverse_side[row] = [], []
                self.history[row], self.visited[row] = [], {}
        returned, loops = self._returned()
        k = random.integers(0, len(model.valid_perms), size=len(self.rows))
        side = random.random(len(self.rows)) < 0.5
        shown = pool.draw_with(self.rows, k, side)
        labels = self.labeller(pool.codes, k, side)
        self.replay.add(shown, labels)
        good = labels if labels.dtype == bool else labels == 0
        self.labelled += len(shown)
        outputs = random_good_output(good, random)
        if self.step >= self.own_from:
            was_training = self.network.training
            self.network.eval()
            own = greedy_outputs(self.network, shown, model.qubits)
            self.network.train(was_training)
            policy_step = random.random(len(outputs)) < self.own_share
            if self.break_loops:
                policy_step &= ~returned
            outputs = np.where(policy_step, own, outputs)
        if self.loop_records and loops:
            self._record_again(np.concatenate(loops), random)
        pool.apply(self.rows, outputs)

    def _returned(self) -> Tuple[np.ndarray, List[np.ndarray]]:
        """Which attempts stand on a state they visited before, and the states of the loops they closed;
        the current states join their attempts' histories."""
        returned = np.zeros(len(self.rows), dtype=bool)
        loops: List[np.ndarray] = []
        if not (self.loop_records or self.break_loops):
            return returned, loops
        for index, row in enumerate(self.rows.tolist()):
            codes = self.pool.codes[row].copy()
            key, history = codes.tobytes(), self.history[row]
            first = self.visited[row].setdefault(key, len(history))
            if first < len(history):
                returned[index] = True
                loops.append(np.stack(history[max(first, len(history) - LOOP_STATES):]))
            history.append(codes)
        self.returns += int(returned.sum())
        return returned, loops

    def _record_again(self, codes: np.ndarray, random: np.random.Generator) -> None:
        for _ in range(self.loop_records):
            k = random.integers(0, len(self.model.valid_perms), size=len(codes))
            side = random.random(len(codes)) < 0.5
            self.replay.add(shown_codes(self.model, codes, k, side), self.labeller(codes, k, side))
            self.labelled += len(codes)

    def describe(self) -> str:
        """How many attempts ended out of steps since the last call."""
        text = f"attempts out of steps {self.failed}/{self.finished}"
        if self.loop_records or self.break_loops:
            text += f", returns to a visited state {self.returns}"
        self.failed = self.finished = self.returns = 0
        return text

    def batch(self, size: int, random: np.random.Generator) -> Tuple[np.ndarray, np.ndarray]:
        # New labelled states arrive at one per `reuse` trained samples; the buffer is filled before the
        # first step (and again after a resume, as it is not checkpointed).
        self.credit += size / self.reuse
        while self.credit >= len(self.rows) or self.replay.count < max(size, 4 * len(self.rows)):
            self.advance(random)
            self.credit = max(0.0, self.credit - len(self.rows))
        self.step += 1
        return self.replay.sample(size, random)


def expert_source(model: ModelSpec, network: torch.nn.Module, args, start_step: int,
                  labeller: Optional[Labeller] = None, regrets: bool = False) -> ExpertRollouts:
    log(f"{model.name}: expert rollouts, {args.expert_states} in flight, the policy drives from step "
        f"{int(args.own_from * args.steps)}")
    return ExpertRollouts(model, network, args.expert_states, int(args.own_from * args.steps), args.own_share,
                          args.reuse, start_step, seed=args.seed * 1_000 + model.model_id * 100_000,
                          buffer=args.buffer, retry_failed=args.retry_failed, labeller=labeller, regrets=regrets,
                          loop_records=args.loop_records, break_loops=args.break_loops,
                          attempt_steps=args.attempt_steps)
