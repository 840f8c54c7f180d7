"""Uniform weight averages of runs that share an ancestor.

Runs forked from one checkpoint (another learning rate, another seed, another
batch mix) stay in one basin, and each one's weights wander around it with
its own noise. Their mean sits nearer the middle than any of them, as the
weight average of one run does over time, and costs one evaluation to try.
Runs from different starts have no such basin: their mean is a broken network,
so only average forks of one run.

    python -m training.soup --checkpoints training/checkpoints/soup6T --model pauli_network_6q_T_1_ft \\
        --which candidate training/checkpoints/pr6T training/checkpoints/pr6Ta ...

A source is a checkpoint folder (its candidate file, or the weights or the
weight average its checkpoint holds, by `--which`) or a weight file. The mean
is written as the candidate of `--checkpoints`, where `evaluate` and
`promote` of the family's trainer read it. With `--into-runs` every source
folder's checkpoint also goes on from the mean: its weights and its weight
average become the mean, its optimiser, buffers and step stay, so the same
train commands resume every run from the mean (the runs must be stopped)."""

from __future__ import annotations

import argparse
import shlex
import sys
from pathlib import Path
from typing import Dict, List, Mapping, Sequence

import torch

from training.catalogue import CHECKPOINTS, CatalogueEntry, load_catalogue
from training.checkpoints import checkpoint_path, family_folder, load_checkpoint, save_checkpoint
from training.cli import lock_run
from training.weights import read_weights, write_weights

# What `--which` reads from a checkpoint folder: its candidate file, or a state its checkpoint keeps.
SOURCES = {"candidate": None, "average": "average", "weights": "network"}


def folder_of(entry: CatalogueEntry) -> str:
    return family_folder(entry.family)


def find_entry(name: str) -> CatalogueEntry:
    for entries in load_catalogue().values():
        for entry in entries:
            if entry.name == name:
                return entry
    raise SystemExit(f"no catalogued model named {name!r}")


def source_tensors(source: Path, entry: CatalogueEntry, which: str) -> Dict[str, torch.Tensor]:
    """The tensors one source contributes."""
    if source.is_file():
        return read_weights(source)
    folder = source / folder_of(entry)
    if SOURCES[which] is None:
        path = folder / f"{entry.name}.safetensors"
        if not path.is_file():
            raise SystemExit(f"{source}: no candidate {path.name} in {folder}")
        return read_weights(path)
    state = load_checkpoint(checkpoint_path(folder_of(entry), entry.name, source))
    if not state or state.get(SOURCES[which]) is None:
        raise SystemExit(f"{source}: no checkpoint of {entry.name} with its {which}")
    return {name: tensor.detach().float() for name, tensor in state[SOURCES[which]].items()}


def mean_tensors(parts: Sequence[Mapping[str, torch.Tensor]], entry: CatalogueEntry) -> Dict[str, torch.Tensor]:
    """The elementwise mean, in double precision; every part must hold the catalogued tensors."""
    expected = entry.shapes()
    for index, part in enumerate(parts):
        shapes = {name: tuple(tensor.shape) for name, tensor in part.items()}
        if shapes != expected:
            raise SystemExit(f"source {index + 1} has tensors {shapes}, {entry.name} has {expected}")
    return {name: torch.stack([part[name].double() for part in parts]).mean(dim=0).float() for name in expected}


def run_checkpoints(sources: Sequence[Path], entry: CatalogueEntry) -> List[Path]:
    """The checkpoint of every folder among the sources; all of them must exist."""
    folders = [source for source in sources if not source.is_file()]
    paths = [checkpoint_path(folder_of(entry), entry.name, folder) for folder in folders]
    missing = [str(folder) for folder, path in zip(folders, paths) if not path.is_file()]
    if missing:
        raise SystemExit(f"--into-runs: no checkpoint of {entry.name} in {', '.join(missing)}")
    return paths


def resume_from_mean(paths: Sequence[Path], mean: Mapping[str, torch.Tensor], command: str) -> None:
    """Each run's weights and weight average become the mean; the command joins its lineage."""
    for path in paths:
        state = load_checkpoint(path)
        for key in ("network", "average"):
            if state.get(key) is not None:
                state[key] = type(state[key])((name, mean[name].clone()) for name in state[key])
        state["commands"] = list(state.get("commands", [])) + [command]
        save_checkpoint(path, state)


def main(argv: List[str] = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m training.soup", description=__doc__.split("\n\n")[0])
    parser.add_argument("--checkpoints", type=Path, default=CHECKPOINTS,
                        help="folder whose candidate receives the mean")
    parser.add_argument("--model", required=True, help="catalogued model name")
    parser.add_argument("--which", choices=sorted(SOURCES), default="candidate",
                        help="what a checkpoint folder contributes")
    parser.add_argument("--into-runs", action="store_true",
                        help="also set the weights and weight average of every source run to the mean")
    parser.add_argument("sources", nargs="+", type=Path, help="checkpoint folders or weight files")
    args = parser.parse_args(argv)
    if len(args.sources) < 2:
        parser.error("a mean needs at least two sources")
    entry = find_entry(args.model)
    out = args.checkpoints / folder_of(entry) / f"{entry.name}.safetensors"
    if any(source.resolve() in (out.resolve(), args.checkpoints.resolve()) for source in args.sources):
        parser.error("the mean would replace the candidate of one of its sources; choose another --checkpoints")
    runs = run_checkpoints(args.sources, entry) if args.into_runs else []
    # Hold every run's lock before reading, so nothing is written while one of them still trains.
    locks = []
    try:
        for path in runs:
            locks.append(lock_run(path, f"{entry.name} in {path.parent.parent}"))
        parts = [source_tensors(source, entry, args.which) for source in args.sources]
        mean = mean_tensors(parts, entry)
        write_weights(out, entry, mean)
        print(f"{out}: the mean of {len(parts)} sources")
        if runs:
            command = "python -m training.soup " + shlex.join(sys.argv[1:] if argv is None else argv)
            resume_from_mean(runs, mean, command)
            print(f"{len(runs)} runs now resume from the mean")
    finally:
        for lock in locks:
            lock.close()


if __name__ == "__main__":
    main()
