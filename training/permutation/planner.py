"""A planner that sorts a whole permutation at once, for the teacher to follow.

Layer by layer it swaps a maximal set of disjoint "happy" edges (both tokens
move closer to home), the tokens farthest from home first, since they are the
critical path of the depth. When no swap helps both tokens it breaks the
deadlock as the approximate token-swapping algorithm of Miltzow et al. (2016)
does: follow, from an unsorted token, edges that bring the token on each
vertex closer; a cycle is rotated (every token on it gains a hop), a path that
ends at a token already home ends in one swap that pushes that token aside.
Unlike a state-only rule this always terminates, which is what the heavy-hex
maps need. A home token pushed aside often comes straight back over the same
edge; such pairs of swaps cancel and are dropped from the plan.

A plan is a sorting sequence in the engine's sense: exchanging positions in
plan order turns the state into the identity. Reversed, it sorts the inverse,
so the inverse trick takes swaps from either end of one plan."""

from __future__ import annotations

import random as pyrandom
from typing import List, Optional, Sequence, Tuple

import numpy as np

from training.permutation.environment import ModelSpec

Swap = Tuple[int, int]


class Planner:
    """Plans on one coupling map; plans are randomised in their tie-breaks."""

    def __init__(self, model_entry: ModelSpec, parallel_unblock: bool = True, push_slack: int = -1,
                 push_share: float = 1.0, depth_slack: int = 0) -> None:
        self.push_share = push_share
        self.depth_slack = depth_slack
        self.parallel_unblock = parallel_unblock
        self.push_slack = push_slack
        self.n = model_entry.qubits
        self.edges: List[Swap] = [(int(a), int(b)) for a, b in model_entry.edges.tolist() if a != b]
        self.D: List[List[int]] = model_entry.distances.tolist()
        self.neighbours: List[List[int]] = [[] for _ in range(self.n)]
        for a, b in self.edges:
            self.neighbours[a].append(b)
            self.neighbours[b].append(a)

    def plan(self, state: Sequence[int], rng: pyrandom.Random) -> List[Swap]:
        S = [int(v) for v in state[: self.n]]
        D, swaps = self.D, []
        guard = 50 * self.n * self.n
        while any(D[p][S[p]] for p in range(self.n)):
            guard -= 1
            if guard < 0:
                raise AssertionError("the planner does not terminate")
            happy = []
            for x, y in self.edges:
                tx, ty = S[x], S[y]
                dx, dy = D[x][tx], D[y][ty]
                if D[y][tx] < dx and D[x][ty] < dy:
                    happy.append((max(dx, dy), dx + dy, rng.random(), x, y))
            if happy:
                happy.sort(reverse=True)
                used = set()
                for _, _, _, x, y in happy:
                    if x in used or y in used:
                        continue
                    used.add(x)
                    used.add(y)
                    S[x], S[y] = S[y], S[x]
                    swaps.append((x, y))
                if self.push_slack >= 0:
                    self._push(S, used, swaps, rng)
                continue
            unsorted = [p for p in range(self.n) if D[p][S[p]] > 0]
            # The farthest tokens go first: their hops are the ones the depth waits on.
            unsorted.sort(key=lambda p: (-D[p][S[p]], rng.random()))
            used: set = set()
            for start in unsorted if self.parallel_unblock else unsorted[:1]:
                if start in used:
                    continue
                unblock = self._unblock(S, start, rng)
                touched = {q for swap in unblock for q in swap}
                if touched & used:
                    continue
                used |= touched
                for x, y in unblock:
                    S[x], S[y] = S[y], S[x]
                    swaps.append((x, y))
        return cancel_pairs(swaps)

    def _push(self, S: List[int], used: set, swaps: List[Swap], rng: pyrandom.Random) -> None:
        """Moves the tokens that set the depth on, even at the cost of a swap."""
        D = self.D
        top = max(D[p][S[p]] for p in range(self.n))
        for p in sorted(range(self.n), key=lambda p: (-D[p][S[p]], rng.random())):
            if D[p][S[p]] < max(1, top - self.push_slack):
                break
            if p in used or rng.random() >= self.push_share:
                continue
            closer = [w for w in self.neighbours[p] if w not in used and D[w][S[p]] < D[p][S[p]]]
            if not closer:
                continue
            w = rng.choice(closer)
            used.add(p)
            used.add(w)
            S[p], S[w] = S[w], S[p]
            swaps.append((p, w))

    def _unblock(self, S: List[int], start: int, rng: pyrandom.Random) -> List[Swap]:
        """From `start`, the swaps of a rotated cycle, or one swap that pushes a home token aside."""
        D = self.D
        path, seen = [start], {start: 0}
        while True:
            v = path[-1]
            closer = [w for w in self.neighbours[v] if D[w][S[v]] < D[v][S[v]]]
            if not closer:
                # v's token is home: the last edge moves its predecessor's token on.
                return [(path[-2], v)]
            w = rng.choice(closer)
            if w in seen:
                cycle = path[seen[w]:]
                # Moving tokens c_i -> c_{i+1} along the cycle, from its far end back.
                return [(cycle[i], cycle[i + 1]) for i in range(len(cycle) - 2, -1, -1)]
            seen[w] = len(path)
            path.append(w)

    def best_plan(self, state: Sequence[int], tries: int, rng: pyrandom.Random) -> List[Swap]:
        """The fewest swaps among `tries` plans at most `depth_slack` layers deeper than the
        shallowest, then the shallower; with no slack this is how `run` ranks results."""
        plans = [self.plan(state, rng) for _ in range(max(1, tries))]
        keys = [(swap_depth(swaps, self.n), len(swaps)) for swaps in plans]
        shallowest = min(depth for depth, _ in keys)
        allowed = [i for i, (depth, _) in enumerate(keys) if depth <= shallowest + self.depth_slack]
        return plans[min(allowed, key=lambda i: (keys[i][1], keys[i][0], i))]


class RingPlanner:
    """Plans on a ring (edges (i, i + 1 mod n)), where every token may go either way.

    Fixing each token's direction fixes its displacement D (sum zero, since each
    swap moves one token forward and one back); the swaps are then exactly the
    crossings of the tokens' paths on the unrolled ring (Jerrum 1985, cyclic
    sorting), and every swap of two adjacent tokens whose paths cross is one of
    them. All 2^k directions are scored by their crossings; the few cheapest are
    scheduled in layers, the tokens with the most hops left first."""

    def __init__(self, model_entry: ModelSpec, slack: int = 2, candidates: int = 6) -> None:
        self.n = model_entry.qubits
        ring = sorted(tuple(sorted((int(a), int(b)))) for a, b in model_entry.edges.tolist())
        expected = sorted([(i, i + 1) for i in range(self.n - 1)] + [(0, self.n - 1)])
        if ring != expected:
            raise ValueError(f"{model_entry.name} is not a ring")
        self.slack, self.candidates = slack, candidates
        self.pairs = np.array([(a, b) for a in range(self.n) for b in range(a + 1, self.n)], dtype=np.int64)

    def displacements(self, state: Sequence[int]) -> List[List[int]]:
        """Direction choices (displacement per position) with the fewest crossings, cheapest first."""
        n = self.n
        start = np.arange(n)
        forward = (np.asarray(state[:n], dtype=np.int64) - start) % n
        moving = np.nonzero(forward)[0]
        bits = (np.arange(1 << len(moving))[:, None] >> np.arange(len(moving))[None, :]) & 1
        D = np.zeros((len(bits), n), dtype=np.int64)
        D[:, moving] = forward[moving][None, :] - n * bits
        D = D[D.sum(axis=1) == 0]
        a, b = self.pairs[:, 0], self.pairs[:, 1]
        x0 = (b - a)[None, :]
        x1 = x0 + D[:, b] - D[:, a]
        low, high = np.minimum(x0, x1), np.maximum(x0, x1)
        crossings = (np.floor_divide(high, n) - np.floor_divide(low, n)).sum(axis=1)
        reach = np.abs(D).max(axis=1)
        order = np.lexsort((reach, crossings))
        cheapest = crossings[order[0]]
        keep = [i for i in order.tolist() if crossings[i] <= cheapest + self.slack][: self.candidates]
        return [D[i].tolist() for i in keep]

    def schedule(self, state: Sequence[int], displacement: List[int], rng: pyrandom.Random) -> List[Swap]:
        n = self.n
        R = list(displacement)  # hops left per position, forward positive
        S = [int(v) for v in state[:n]]
        swaps: List[Swap] = []
        guard = 4 * n * n
        while any(R):
            guard -= 1
            if guard < 0:
                raise AssertionError("the ring schedule does not terminate")
            crossing = []
            for i in range(n):
                j = (i + 1) % n
                # The token at i ends beyond the one at i + 1 on the unrolled ring.
                if R[i] > R[j] + 1:
                    crossing.append((max(abs(R[i]), abs(R[j])), abs(R[i]) + abs(R[j]), rng.random(), i, j))
            if not crossing:
                raise AssertionError("no crossing left on an unsorted ring")
            crossing.sort(reverse=True)
            used: set = set()
            for _, _, _, i, j in crossing:
                if i in used or j in used:
                    continue
                used.add(i)
                used.add(j)
                R[i], R[j] = R[j] + 1, R[i] - 1
                S[i], S[j] = S[j], S[i]
                swaps.append((i, j))
        if any(S[p] != p for p in range(n)):
            raise AssertionError("the ring schedule does not sort")
        return swaps

    def plan(self, state: Sequence[int], rng: pyrandom.Random) -> List[Swap]:
        return self.schedule(state, self.displacements(state)[0], rng)

    def best_plan(self, state: Sequence[int], tries: int, rng: pyrandom.Random) -> List[Swap]:
        best: Optional[List[Swap]] = None
        best_key = None
        choices = self.displacements(state)
        for attempt in range(max(tries, len(choices))):
            swaps = self.schedule(state, choices[attempt % len(choices)], rng)
            key = (swap_depth(swaps, self.n), len(swaps))
            if best_key is None or key < best_key:
                best, best_key = swaps, key
        assert best is not None
        return best


def planner_for(model_entry: ModelSpec, push_share: float, depth_slack: int = 0):
    """The ring's own planner where it applies, else the general one."""
    try:
        return RingPlanner(model_entry)
    except ValueError:
        return Planner(model_entry, push_slack=0, push_share=push_share, depth_slack=depth_slack)


class PlanTeacher:
    """Per attempt in flight, the rest of a plan for its current state; the good
    actions are the plan's first layer seen through the step's symmetry.

    Taking any first-layer swap leaves the rest of the plan valid and no deeper;
    the inverse step reverses it. Any other swap (the policy's own choice) makes
    the teacher plan afresh from where the attempt now stands."""

    def __init__(self, model_entry: ModelSpec, rows: int, tries: int, replan_tries: int, seed: int,
                 push_share: float, depth_slack: int = 0) -> None:
        self.model_entry = model_entry
        self.planner = planner_for(model_entry, push_share, depth_slack)
        self.tries, self.replan_tries = tries, replan_tries
        self.random = pyrandom.Random(seed)
        self.plans: List[List[Swap]] = [[] for _ in range(rows)]

    def reset(self, row: int, state: Sequence[int]) -> None:
        self.plans[row] = self.planner.best_plan(state, self.tries, self.random)

    def flip(self, rows: Sequence[int]) -> None:
        for row in rows:
            self.plans[row].reverse()

    def good(self, rows: Sequence[int], W: np.ndarray) -> np.ndarray:
        """Boolean [len(rows), E + 1] for the frames W (row i of W for rows[i])."""
        edges = self.model_entry.edges
        E = self.model_entry.edge_count
        good = np.zeros((len(rows), E + 1), dtype=bool)
        seen_x, seen_y = W[:, edges[:, 0]], W[:, edges[:, 1]]  # [rows, E]: where each edge acts
        for i, row in enumerate(rows):
            plan = self.plans[row]
            if not plan:
                good[i, E] = True
                continue
            layer = {frozenset(plan[j]) for j in first_layer(plan)}
            for a in range(E):
                if frozenset((int(seen_x[i, a]), int(seen_y[i, a]))) in layer:
                    good[i, a] = True
        return good

    def follow(self, rows: Sequence[int], actions: Sequence[int], W: np.ndarray,
               states: np.ndarray) -> None:
        """After the batch applied `actions`: drop the swaps taken, plan afresh after others."""
        edges = self.model_entry.edges
        E = self.model_entry.edge_count
        for i, (row, action) in enumerate(zip(rows, actions)):
            if action >= E:
                continue
            x, y = edges[action]
            if x == y:
                continue
            taken = frozenset((int(W[i, x]), int(W[i, y])))
            plan = self.plans[row]
            index = next((j for j in first_layer(plan) if frozenset(plan[j]) == taken), None)
            if index is not None:
                del plan[index]
            else:
                self.plans[row] = self.planner.best_plan(states[row], self.replan_tries, self.random)


def swap_depth(swaps: Sequence[Swap], n: int) -> int:
    level = [0] * n
    depth = 0
    for s, t in swaps:
        layer = max(level[s], level[t]) + 1
        level[s] = level[t] = layer
        depth = max(depth, layer)
    return depth


def cancel_pairs(swaps: Sequence[Swap]) -> List[Swap]:
    """`swaps` without the pairs of equal swaps that nothing between them touches.

    Such a pair commutes to adjacent and undoes itself, so the permutation stays
    and neither count nor depth can grow; dropping one pair may expose another."""
    kept: List[Optional[Swap]] = list(swaps)
    dropped = True
    while dropped:
        dropped = False
        last: dict = {}  # qubit -> index of the last kept swap on it
        for index, (s, t) in enumerate(kept):  # type: ignore[misc]
            before = last.get(s)
            if before is not None and before == last.get(t):
                kept[before] = kept[index] = None
                del last[s], last[t]
                dropped = True
                continue
            last[s] = last[t] = index
        kept = [swap for swap in kept if swap is not None]
    return kept  # type: ignore[return-value]


def first_layer(swaps: Sequence[Swap]) -> List[int]:
    """Indices of the swaps that no earlier swap touches: any of them may go first."""
    busy = set()
    chosen = []
    for index, (s, t) in enumerate(swaps):
        if s not in busy and t not in busy:
            chosen.append(index)
        busy.add(s)
        busy.add(t)
    return chosen
