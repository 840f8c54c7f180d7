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

import argparse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Generic, List, Mapping, Optional, Protocol, Sequence, Tuple, TypeVar

import torch

from training.catalogue import CHECKPOINTS, MODELS, CatalogueEntry
from training.checkpoints import checkpoint_path, load_checkpoint, save_checkpoint
from training.cli import candidate_path, candidate_step, command_line, parse_ids
from training.manifest import committed_record
from training.progress import log
from training.weights import decode_safetensors, write_weights

Offsets = Tuple[float, ...]


class Ranked(Protocol):
    def key(self) -> Tuple[float, ...]: ...

    def record(self) -> Dict[str, Any]: ...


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


def last_bias(entry: CatalogueEntry) -> str:
    """The catalogued name of the output layer's bias: the last bias of the file."""
    return [name for name, _ in entry.tensors if name.endswith(".bias")][-1]


def add_calibrate_command(commands: Any, targets: int, targets_help: str) -> argparse.ArgumentParser:
    parser = commands.add_parser("calibrate")
    parser.add_argument("--ids", required=True)
    add_source_options(parser)
    parser.add_argument("--targets", type=int, default=targets, help=targets_help)
    parser.add_argument("--attempts", type=int, default=10, help="attempts per target, as run makes them")
    parser.add_argument("--step", type=float, default=0.25, help="first offset step, in logits")
    parser.add_argument("--min-step", type=float, default=0.125)
    parser.add_argument("--max-points", type=int, default=24, help="offset points judged at most")
    return parser


def add_source_options(parser: argparse.ArgumentParser) -> None:
    """The weights a command that rewrites trained weights starts from (see `source_weights`)."""
    parser.add_argument("--source", choices=("committed", "candidate"), default="committed")
    parser.add_argument("--source-checkpoints", type=Path, default=CHECKPOINTS,
                        help="the run folder whose candidate --source candidate takes")


def add_repair_command(commands: Any, defaults: Any) -> argparse.ArgumentParser:
    """The `repair` command's options both families share; `defaults` is the family's repair
    configuration (its rounds, updates, batch, learning_rate and seed)."""
    parser = commands.add_parser("repair")
    parser.add_argument("--ids", required=True)
    add_source_options(parser)
    parser.add_argument("--rounds", type=int, default=defaults.rounds,
                        help="rounds of fresh greedy attempts, each followed by --updates updates")
    parser.add_argument("--updates", type=int, default=defaults.updates, help="updates per round")
    parser.add_argument("--batch", type=int, default=defaults.batch)
    parser.add_argument("--learning-rate", type=float, default=defaults.learning_rate)
    parser.add_argument("--seed", type=int, default=defaults.seed)
    return parser


def source_weights(entry: CatalogueEntry, args: argparse.Namespace, folder: str, command: str = "calibrate"
                   ) -> Tuple[bytes, List[str], Optional[int]]:
    """The bytes `command` starts from, the commands that made them and their training step."""
    if args.source == "committed":
        record = committed_record(entry)
        if record is None:
            raise SystemExit(f"{entry.name}: no committed trained file to {command}")
        return (entry.committed_path(MODELS).read_bytes(), list(record.get("training_commands", [])),
                record.get("training_steps"))
    source = candidate_path(entry, args.source_checkpoints, folder)
    if source.resolve() == candidate_path(entry, args.checkpoints, folder).resolve():
        raise SystemExit(f"{command} would overwrite the run's own candidate: give --checkpoints a folder of its own")
    if not source.exists():
        raise SystemExit(f"{entry.name}: no candidate at {source}")
    state = load_checkpoint(checkpoint_path(folder, entry.name, args.source_checkpoints)) or {}
    return source.read_bytes(), list(state.get("commands", [])), candidate_step(state)


Judge = Callable[[Mapping[str, torch.Tensor]], Ranked]  # weights -> the family's figures of run


def calibrate_models(args: argparse.Namespace, entries: List[CatalogueEntry], folder: str, module: str,
                     kinds: Sequence[str], setup: Callable[[int, CatalogueEntry], Tuple[List[List[int]], Judge]]
                     ) -> None:
    """Calibrates each model of --ids: `setup` gives the outputs of each of `kinds` and the judge of a
    set of weights. The calibrated weights become the candidate in --checkpoints, with a checkpoint that
    carries the source's commands and step, so that promote judges and records them like a run's."""
    for model_id in parse_ids(args.ids):
        entry = entries[model_id]
        blob, commands, step = source_weights(entry, args, folder)
        trained = decode_safetensors(blob)
        groups, judge = setup(model_id, entry)
        bias = last_bias(entry)

        def shown(offsets: Offsets) -> str:
            return " ".join(f"{kind} {offset:+.3f}" for kind, offset in zip(kinds, offsets))

        def report(offsets: Offsets, judged: Ranked) -> None:
            log(f"{entry.name}: {shown(offsets)}: {judged.record()}")

        search = pattern_search(lambda offsets: judge(with_bias_offsets(trained, bias, groups, offsets)),
                                len(groups), args.step, args.min_step, args.max_points, report)
        start = search.judged[0][1]
        write_weights(candidate_path(entry, args.checkpoints, folder), entry,
                      with_bias_offsets(trained, bias, groups, search.best))
        save_checkpoint(checkpoint_path(folder, entry.name, args.checkpoints), {
            "commands": commands + [command_line(module)], "step": step,
            "calibration": {"offsets": dict(zip(kinds, search.best)), "points": len(search.judged),
                            "start": start.record(), "calibrated": search.figures.record()}})
        log(f"{entry.name}: offsets {shown(search.best)} after {len(search.judged)} points: {start.key()} -> "
            f"{search.figures.key()}; candidate in {args.checkpoints}")
