"""Calibrating a trained greedy policy: one constant per kind of output added
to the last layer's bias, searched on the engine's objective.

A greedy policy that fails mostly circles between two states: h or s twice on
a qubit is the identity on an unsigned tableau, so a state and its neighbour
by one such gate look alike to the network and send it back and forth.
Lowering one kind's logits by a constant makes the policy take such a gate
only where it wins by a margin; raising them gives back single-qubit gates
that it skips. Where that balance lies is a property of the trained network,
so it is measured, not trained: a pattern search over the offsets (one per
kind, starting from the trained file's zero) judged by the family's own
figures of `run` (success first, then CNOTs), on seeded targets of its own.
Every point is judged on the same targets with the same draws, so two points
differ by their offsets, not by their luck. Only the bias changes, so the
file keeps its catalogued names and shapes."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable, Dict, Generic, List, Mapping, Optional, Protocol, Sequence, Tuple, TypeVar

import torch

Offsets = Tuple[float, ...]


class Ranked(Protocol):
    def key(self) -> Tuple[float, ...]: ...


F = TypeVar("F", bound=Ranked)


@dataclass
class Search(Generic[F]):
    best: Offsets
    figures: F
    judged: List[Tuple[Offsets, F]] = field(default_factory=list)  # every point, in the order judged


def pattern_search(judge: Callable[[Offsets], F], kinds: int, step: float = 0.25, min_step: float = 0.125,
                   max_points: int = 24, report: Optional[Callable[[Offsets, F], None]] = None) -> Search[F]:
    """From zero offsets, judges the 2 * kinds neighbours one step away along each kind and moves to the
    best of them while it ranks above the current point; without a better neighbour the step halves, down
    to `min_step`. At most `max_points` points are judged (the start among them)."""
    if kinds < 1 or step <= 0 or min_step <= 0:
        raise ValueError("pattern_search needs at least one kind and positive steps")
    cache: Dict[Offsets, F] = {}
    judged: List[Tuple[Offsets, F]] = []

    def value(point: Offsets) -> F:
        point = tuple(round(x, 6) for x in point)
        if point not in cache:
            cache[point] = judge(point)
            judged.append((point, cache[point]))
            if report is not None:
                report(point, cache[point])
        return cache[point]

    current: Offsets = (0.0,) * kinds
    current_figures = value(current)
    while step >= min_step and len(cache) < max_points:
        neighbours: List[Offsets] = []
        for kind in range(kinds):
            for sign in (-1.0, 1.0):
                point = list(current)
                point[kind] += sign * step
                neighbours.append(tuple(round(x, 6) for x in point))
        candidates: List[Tuple[Offsets, F]] = []
        for point in neighbours:
            if point not in cache and len(cache) >= max_points:
                break
            candidates.append((point, value(point)))
        better = [(point, figures) for point, figures in candidates if figures.key() < current_figures.key()]
        if better:
            current, current_figures = min(better, key=lambda item: item[1].key())
        else:
            step /= 2.0
    return Search(current, current_figures, judged)


def output_groups(kinds: Sequence[int], act_perms: Sequence[Sequence[int]], groups: Sequence[int]
                  ) -> List[List[int]]:
    """For each kind in `groups`, the network outputs that mean an action of that kind. Output t means
    action act_perms[k][t] under symmetry k, so an output has a kind only if every symmetry agrees."""
    chosen: List[List[int]] = [[] for _ in groups]
    for output in range(len(kinds)):
        meant = {int(kinds[perm[output]]) for perm in act_perms}
        if len(meant) != 1:
            raise ValueError(f"output {output} means actions of kinds {sorted(meant)} under different symmetries")
        kind = meant.pop()
        if kind in groups:
            chosen[list(groups).index(kind)].append(output)
    return chosen


def with_bias_offsets(tensors: Mapping[str, torch.Tensor], bias: str, groups: Sequence[Sequence[int]],
                      offsets: Offsets) -> Dict[str, torch.Tensor]:
    """A copy of the tensors whose `bias` has offsets[g] added to every output of group g."""
    if len(groups) != len(offsets):
        raise ValueError(f"{len(offsets)} offsets for {len(groups)} output groups")
    shifted = dict(tensors)
    shifted[bias] = tensors[bias].clone()
    for group, offset in zip(groups, offsets):
        shifted[bias][list(group)] += offset
    return shifted
