"""What the families' command lines share: model ids, the command a manifest
records, candidate files, where a training run starts, and the evaluate and
promote loops. A family's __main__ keeps only its own options, its trainer
and how it measures a weight file."""

from __future__ import annotations

import argparse
import fcntl
import json
import shlex
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import torch

from training.catalogue import CHECKPOINTS, MODELS, CatalogueEntry, family_entries
from training.checkpoints import checkpoint_path, load_checkpoint
from training.manifest import commit_weights, committed_record
from training.policy import exportable_tensors
from training.progress import log
from training.weights import baseline_blob, read_weights, write_weights

WHICH = ("candidate", "committed", "baseline")

# A family's figures for one weight file: anything with success_rate, better_than(other) and record().
Figures = Any
Handler = Callable[[argparse.Namespace, List[CatalogueEntry]], None]


def parse_ids(text: str) -> List[int]:
    """"0-4,7" -> [0, 1, 2, 3, 4, 7]."""
    ids: List[int] = []
    for part in text.split(","):
        if "-" in part:
            low, high = part.split("-")
            ids.extend(range(int(low), int(high) + 1))
        elif part:
            ids.append(int(part))
    return ids


def command_line(module: str) -> str:
    """This process's command as the manifest records it."""
    return f"python -m training.{module} " + " ".join(shlex.quote(arg) for arg in sys.argv[1:])


def candidate_path(entry: CatalogueEntry, root: Path, folder: str) -> Path:
    return root / folder / f"{entry.name}.safetensors"


def weights_blob(entry: CatalogueEntry, which: str, candidate: Path) -> bytes:
    """The bytes of the candidate, of the committed file, or of what the build embeds today."""
    if which == "candidate":
        return candidate.read_bytes()
    if which == "committed":
        return entry.committed_path(MODELS).read_bytes()
    return baseline_blob(entry, MODELS)


# --- training ------------------------------------------------------------------------------


@dataclass
class ModelRun:
    """One model's training run: where it resumes from and where its candidate goes."""

    entry: CatalogueEntry
    label: str
    checkpoint: Path
    candidate: Path
    resume: Optional[Dict[str, Any]]
    commands: List[str]
    # Held open for as long as the run lives; the operating system drops it when the process ends.
    lock: Optional[IO[bytes]] = field(default=None, compare=False, repr=False)

    def export(self, best: torch.nn.Module) -> None:
        write_weights(self.candidate, self.entry, exportable_tensors(best))

    def finish(self, network: torch.nn.Module, best_state: Optional[Mapping[str, Any]], validation: object) -> None:
        """Writes the best validated weights (the last ones where none validated) as the candidate."""
        if best_state is not None:
            network.load_state_dict(best_state)
        self.export(network)
        log(f"{self.label}: candidate written to {self.candidate} (validation {validation})")


def lock_run(checkpoint: Path, label: str) -> IO[bytes]:
    """An exclusive lock beside the model's checkpoint. Two runs in one folder would each resume from
    the other's checkpoints and overwrite its candidate, so the second one stops before it loads
    anything."""
    checkpoint.parent.mkdir(parents=True, exist_ok=True)
    handle = open(checkpoint.with_name(checkpoint.name + ".lock"), "wb")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        handle.close()
        raise SystemExit(f"{label}: another run is training it in {checkpoint.parent}; "
                         "wait for it to end or give this one other --checkpoints") from None
    return handle


def committed_lineage(entry: CatalogueEntry) -> List[str]:
    """The commands that made the entry's committed file, as its manifest record tells them. A run
    that goes on from that file starts its own record with them, so the file it may replace is
    still described by every command that led to it."""
    return list((committed_record(entry) or {}).get("training_commands", []))


def start_run(network: torch.nn.Module, entry: CatalogueEntry, args: argparse.Namespace, folder: str, module: str,
              label: Optional[str] = None,
              warm_start: Optional[Callable[[], Optional[List[str]]]] = None) -> ModelRun:
    """Resumes the model's checkpoint unless --fresh; else `warm_start` (a family's own start,
    returning the commands it stands for, or None to decline); else the committed weights unless
    --fresh; else scratch. The commands so far end with this one."""
    label = entry.name if label is None else label
    checkpoint = checkpoint_path(folder, entry.name, args.checkpoints)
    lock = lock_run(checkpoint, label)
    resume = None if args.fresh else load_checkpoint(checkpoint)
    commands: List[str] = []
    if resume is not None:
        commands = list(resume.get("commands", []))
    else:
        started = warm_start() if warm_start is not None else None
        if started is not None:
            commands = started
        elif not args.fresh and entry.committed_path(MODELS).exists():
            network.load_state_dict(read_weights(entry.committed_path(MODELS)))
            commands = committed_lineage(entry) + ["(started from the committed weights)"]
            log(f"{label}: starting from the committed weights")
    commands.append(command_line(module))
    return ModelRun(entry, label, checkpoint, candidate_path(entry, args.checkpoints, folder), resume, commands, lock)


# --- evaluate and promote ------------------------------------------------------------------


def evaluate_models(args: argparse.Namespace, entries: List[CatalogueEntry], folder: str,
                    figures_of: Callable[[CatalogueEntry, int, bytes], Figures]) -> None:
    """Prints one JSON line of figures per model for the weights --which names."""
    for model_id in parse_ids(args.ids):
        entry = entries[model_id]
        blob = weights_blob(entry, args.which, candidate_path(entry, args.checkpoints, folder))
        print(json.dumps({"model": entry.name, "which": args.which, **figures_of(entry, model_id, blob).record()}))


def promote_candidate(entry: CatalogueEntry, candidate: Path, label: str, module: str,
                      judge: Callable[[bytes, bytes], Tuple[Figures, Figures]],
                      training_state: Callable[[], Mapping[str, Any]],
                      engine_record: Optional[Callable[[bytes], Dict[str, Any]]] = None,
                      unsolved: str = "targets", committed: str = "copied to",
                      allow_unsolved: bool = False, untrained_solves_nothing: bool = False) -> Optional[str]:
    """Judges the candidate against what the build embeds today (`judge(candidate, baseline)` ->
    their figures) and, only when it is better and (unless `allow_unsolved`) solves everything,
    writes it into models/ with its manifest record. Returns the sha256 committed, if any.

    `untrained_solves_nothing`: where no trained file is embedded yet, the untrained network is not
    judged (`judge(candidate, None)` -> (figures, None)) and any candidate that solves a target is
    better. Judging it ran every one of its attempts to the step limit, which took longer than the
    candidate itself."""
    # A trainer rewrites its candidate on every new best and judging takes minutes: one
    # snapshot of the bytes is judged, and exactly that snapshot is committed, with the run's
    # state as it was when the bytes were read (after judging, the run may have a newer best
    # and the record would name its step). The state is read on both sides of the bytes, so a
    # candidate rewritten in between is read again; the trainer saves its checkpoint a moment
    # after its candidate, a window this does not close.
    try:
        for _ in range(3):
            state = training_state()
            blob = candidate.read_bytes()
            if candidate_step(training_state()) == candidate_step(state):
                break
    except FileNotFoundError:
        log(f"{label}: no candidate")
        return None
    untrained = untrained_solves_nothing and not entry.committed_path(MODELS).exists()
    new, old = judge(blob, None if untrained else baseline_blob(entry, MODELS))
    log(f"{label}: candidate {new.record()}")
    log(f"{label}: baseline  {'untrained, not judged' if old is None else old.record()}")
    # `run` fails outright when no attempt succeeds, and the linear-function module has
    # no step limit at all, so a policy that leaves anything unsolved is not embedded by
    # default. Where the engine stops at a step limit with a clear error, a policy that
    # solves 999 targets in 1,000 still serves users better than one that solves fewer
    # (`better_than` ranks success first), and embedding it keeps a run's progress when
    # its checkpoints are lost.
    better = new.success_rate > 0 if old is None else new.better_than(old)
    if (new.success_rate < 1.0 and not allow_unsolved) or not better:
        log(f"{label}: candidate is not better, or leaves {unsolved} unsolved; nothing committed")
        return None
    record: Dict[str, Any] = {
        "training_commands": state.get("commands", []),
        "training_steps": candidate_step(state),
        "evaluation_command": command_line(module),
        "figures": new.record(),
        "replaced": "untrained weights" if old is None else old.record(),
    }
    if engine_record is not None:
        record.update(engine_record(blob))
    digest = commit_weights(entry, blob, record, MODELS)
    log(f"{label}: {committed} {entry.relative_path} ({digest[:12]})")
    return digest


def candidate_step(state: Mapping[str, Any]) -> Optional[int]:
    """The step whose validated weights are the candidate: the last validation in the run's history
    that recorded the best figures. A run goes on after its best, so its current step is only the
    answer when it never validated (its candidate is then its last network)."""
    best = state.get("best_figures")
    if best is not None:
        for entry in reversed(state.get("history", [])):
            if isinstance(entry, (tuple, list)) and len(entry) >= 2 and entry[-1] == best:
                return int(entry[0])
    return state.get("step")


def checkpoint_state(folder: str, entry: CatalogueEntry, root: Path) -> Callable[[], Mapping[str, Any]]:
    """The run that made a candidate, as its checkpoint tells it (empty without one)."""
    return lambda: load_checkpoint(checkpoint_path(folder, entry.name, root)) or {}


def judging_commands(folder: str, module: str,
                     figures_of: Callable[[CatalogueEntry, int, bytes, argparse.Namespace], Figures]
                     ) -> Dict[str, Handler]:
    """`evaluate` and `promote` for a family that measures each weight file on its own."""

    def evaluate(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
        evaluate_models(args, entries, folder, lambda entry, model_id, blob: figures_of(entry, model_id, blob, args))

    def promote(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
        for model_id in parse_ids(args.ids):
            entry = entries[model_id]
            promote_candidate(entry, candidate_path(entry, args.checkpoints, folder), entry.name, module,
                              lambda candidate, baseline: (
                                  figures_of(entry, model_id, candidate, args),
                                  None if baseline is None else figures_of(entry, model_id, baseline, args)),
                              checkpoint_state(folder, entry, args.checkpoints),
                              allow_unsolved=getattr(args, "allow_unsolved", False),
                              untrained_solves_nothing=True)

    return {"evaluate": evaluate, "promote": promote}


# --- the command line itself ---------------------------------------------------------------


def family_parser(module: str, doc: str, checkpoints_help: str = "folder of checkpoints and candidates"
                  ) -> Tuple[argparse.ArgumentParser, Any]:
    """The parser every family starts from, and its sub-command collection."""
    parser = argparse.ArgumentParser(prog=f"python -m training.{module}", description=doc.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1, help="torch threads (the machine is shared)")
    parser.add_argument("--checkpoints", type=Path, default=CHECKPOINTS, help=checkpoints_help)
    return parser, parser.add_subparsers(dest="command", required=True)


def add_run_options(parser: argparse.ArgumentParser, time_budget_help: str = "seconds per model") -> None:
    """The options every training command has: its time budget, its seed and --fresh."""
    parser.add_argument("--time-budget", type=float, default=None, help=time_budget_help)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fresh", action="store_true", help="ignore checkpoints and committed weights")


def add_judging_commands(commands: Any, targets: int, targets_help: Optional[str] = None,
                         attempts_help: Optional[str] = None,
                         more: Optional[Callable[[argparse.ArgumentParser], None]] = None,
                         step_limited: bool = False) -> Sequence[argparse.ArgumentParser]:
    """`evaluate` and `promote`: the same targets, and --which for evaluate; `more` adds a family's own.
    A family whose engine stops an attempt at a step limit also gets promote --allow-unsolved."""
    parsers = []
    for name in ("evaluate", "promote"):
        sub = commands.add_parser(name)
        sub.add_argument("--ids", required=True)
        sub.add_argument("--targets", type=int, default=targets, help=targets_help)
        sub.add_argument("--attempts", type=int, default=10, help=attempts_help)
        if more is not None:
            more(sub)
        if name == "evaluate":
            sub.add_argument("--which", choices=WHICH, default="candidate")
        elif step_limited:
            sub.add_argument("--allow-unsolved", action="store_true",
                             help="also commit a better candidate that leaves targets unsolved (success "
                                  "ranks first: it solves at least as many as what the build embeds today)")
        parsers.append(sub)
    return parsers


def run_command(parser: argparse.ArgumentParser, argv: Optional[List[str]], family: str,
                handlers: Mapping[str, Handler]) -> int:
    args = parser.parse_args(argv)
    torch.set_num_threads(args.threads)
    handlers[args.command](args, family_entries(family))
    return 0
