"""python -m training.permutation {train,evaluate,promote} --ids 0-1 ...

train     clones the teacher on the policy's own states (resuming its checkpoint,
          else starting from the committed weights, else from scratch) and writes
          the candidate training/checkpoints/permutation/<name>.safetensors
evaluate  prints the figures of the candidate, committed or baseline weights
promote   commits a candidate into models/ with its manifest record, only when
          it solves every target and beats what the build embeds today
"""

from __future__ import annotations

import argparse
import json
import shlex
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional

import numpy as np
import torch

from training.catalogue import CHECKPOINTS, MODELS, CatalogueEntry, family_entries
from training.checkpoints import checkpoint_path, load_checkpoint
from training.linear_function.evaluation import baseline_blob
from training.manifest import commit_weights
from training.permutation.cloning import CloningConfig, train_cloning
from training.permutation.environment import model_spec, random_permutations
from training.permutation.rollout import Figures, figures, greedy_chooser
from training.permutation.search import SearchConfig, train_search
from training.policy import exportable_tensors, policy_for_entry
from training.progress import log
from training.weights import decode_safetensors, read_weights, write_weights

FAMILY = "permutation"
# Test targets: model i uses seed TEST_SEED + i; training and validation draw from other seeds.
TEST_SEED = 90_000
SAMPLING_SEED = 91_000


def parse_ids(text: str) -> List[int]:
    ids: List[int] = []
    for part in text.split(","):
        if "-" in part:
            low, high = part.split("-")
            ids.extend(range(int(low), int(high) + 1))
        elif part:
            ids.append(int(part))
    return ids


def command_line() -> str:
    return "python -m training.permutation " + " ".join(shlex.quote(arg) for arg in sys.argv[1:])


def candidate_path(entry: CatalogueEntry, root: Path) -> Path:
    return root / FAMILY / f"{entry.name}.safetensors"


def train(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry, model_entry = entries[model_id], model_spec(model_id)
        network = policy_for_entry(entry)
        checkpoint = checkpoint_path(FAMILY, entry.name, args.checkpoints)
        resume = None if args.fresh else load_checkpoint(checkpoint)
        commands: List[str] = []
        if resume is not None:
            commands = list(resume.get("commands", []))
        elif not args.fresh and entry.committed_path().exists():
            network.load_state_dict(read_weights(entry.committed_path()))
            commands = ["(started from the committed weights)"]
            log(f"{entry.name}: starting from the committed weights")
        commands.append(command_line())
        candidate = candidate_path(entry, args.checkpoints)

        def export(best: torch.nn.Module) -> None:
            write_weights(candidate, entry, exportable_tensors(best))

        if args.method == "search":
            search = SearchConfig(rounds=args.rounds, targets=args.search_targets, attempts=args.attempts,
                                  teacher_attempts=args.teacher_attempts, temperature=args.temperature,
                                  batch=args.batch, learning_rate=args.learning_rate, time_budget=args.time_budget,
                                  eval_every=args.eval_every, eval_targets=args.eval_targets,
                                  seed=args.seed + model_id)
            final = train_search(network, model_entry, search, checkpoint, resume, export, commands)
        else:
            config = CloningConfig(steps=args.steps, batch=args.batch, time_budget=args.time_budget,
                                   eval_every=args.eval_every, eval_targets=args.eval_targets,
                                   teacher_share=args.teacher_share, seed=args.seed + model_id,
                                   teacher=args.teacher, push_share=args.push_share, pool=args.pool,
                                   plan_tries=args.plan_tries, replan_tries=args.replan_tries)
            final = train_cloning(network, model_entry, config, checkpoint, resume, export, commands)
        if final["best_state"] is not None:
            network.load_state_dict(final["best_state"])
        export(network)
        log(f"{entry.name}: candidate written to {candidate} (validation {final['best_figures']})")


def figures_of(entry: CatalogueEntry, model_id: int, blob: bytes, args: argparse.Namespace) -> Figures:
    model_entry = model_spec(model_id)
    network = policy_for_entry(entry)
    network.load_state_dict(decode_safetensors(blob))
    network.eval()
    targets = random_permutations(model_entry.qubits, args.targets, TEST_SEED + model_id)
    return figures(model_entry, targets, args.attempts, greedy_chooser(network),
                   np.random.default_rng(SAMPLING_SEED + model_id), TEST_SEED + model_id)


def blob_of(entry: CatalogueEntry, which: str, root: Path) -> bytes:
    if which == "candidate":
        return candidate_path(entry, root).read_bytes()
    if which == "committed":
        return entry.committed_path().read_bytes()
    return baseline_blob(entry, MODELS)


def evaluate_command(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry = entries[model_id]
        result = figures_of(entry, model_id, blob_of(entry, args.which, args.checkpoints), args)
        print(json.dumps({"model": entry.name, "which": args.which, **result.record()}))


def promote(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry = entries[model_id]
        candidate = candidate_path(entry, args.checkpoints)
        if not candidate.exists():
            log(f"{entry.name}: no candidate")
            continue
        new = figures_of(entry, model_id, candidate.read_bytes(), args)
        old = figures_of(entry, model_id, baseline_blob(entry, MODELS), args)
        log(f"{entry.name}: candidate {new.record()}")
        log(f"{entry.name}: baseline  {old.record()}")
        # `run` fails outright when no attempt succeeds, so a policy that leaves
        # a target unsolved is never embedded, whatever its depths.
        if new.success_rate < 1.0 or not new.better_than(old):
            log(f"{entry.name}: candidate is not better, or leaves targets unsolved; nothing committed")
            continue
        state: Dict[str, Any] = load_checkpoint(checkpoint_path(FAMILY, entry.name, args.checkpoints)) or {}
        record = {
            "training_commands": state.get("commands", []),
            "training_steps": state.get("step"),
            "evaluation_command": command_line(),
            "figures": new.record(),
            "replaced": old.record(),
        }
        digest = commit_weights(entry, candidate, record)
        log(f"{entry.name}: copied to {entry.relative_path} ({digest[:12]})")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m training.permutation", description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1, help="torch threads (the machine is shared)")
    parser.add_argument("--checkpoints", type=Path, default=CHECKPOINTS, help="folder of checkpoints and candidates")
    commands = parser.add_subparsers(dest="command", required=True)

    train_parser = commands.add_parser("train")
    train_parser.add_argument("--ids", required=True, help="model positions in the catalogue, e.g. 0-1")
    train_parser.add_argument("--steps", type=int, default=20_000, help="total optimiser steps per model")
    train_parser.add_argument("--batch", type=int, default=512)
    train_parser.add_argument("--eval-every", type=int, default=1000)
    train_parser.add_argument("--eval-targets", type=int, default=200, help="validation targets")
    train_parser.add_argument("--teacher-share", type=float, default=0.5,
                              help="share of rollout steps the teacher drives")
    train_parser.add_argument("--time-budget", type=float, default=None, help="seconds per model")
    train_parser.add_argument("--seed", type=int, default=1)
    train_parser.add_argument("--fresh", action="store_true", help="ignore checkpoints and committed weights")
    train_parser.add_argument("--teacher", choices=("rule", "planner", "table"), default="rule",
                              help="cloning: the state-only rule, the first layer of a whole plan, "
                                   "or the exact table of a short line")
    train_parser.add_argument("--pool", type=int, default=256, help="cloning: attempts in flight")
    train_parser.add_argument("--plan-tries", type=int, default=10, help="planner: plans per target, best kept")
    train_parser.add_argument("--replan-tries", type=int, default=3,
                              help="planner: plans after the policy leaves the plan, best kept")
    train_parser.add_argument("--push-share", type=float, default=0.3,
                              help="planner: how often a critical token pushes another aside")
    train_parser.add_argument("--method", choices=("cloning", "search"), default="cloning",
                              help="clone the teacher, or imitate the best of many own attempts")
    train_parser.add_argument("--rounds", type=int, default=1000, help="search: rounds of attempts and updates")
    train_parser.add_argument("--search-targets", type=int, default=16, help="search: targets per round")
    train_parser.add_argument("--attempts", type=int, default=16, help="search: attempts per target")
    train_parser.add_argument("--teacher-attempts", type=int, default=4,
                              help="search: attempts per target the teacher drives")
    train_parser.add_argument("--temperature", type=float, default=1.0, help="search: Gumbel noise scale")
    train_parser.add_argument("--learning-rate", type=float, default=3e-4, help="search: Adam step size")

    for name in ("evaluate", "promote"):
        sub = commands.add_parser(name)
        sub.add_argument("--ids", required=True)
        sub.add_argument("--targets", type=int, default=500)
        sub.add_argument("--attempts", type=int, default=10)
        if name == "evaluate":
            sub.add_argument("--which", choices=("candidate", "committed", "baseline"), default="candidate")

    args = parser.parse_args(argv)
    torch.set_num_threads(args.threads)
    entries = family_entries(FAMILY)
    {"train": train, "evaluate": evaluate_command, "promote": promote}[args.command](args, entries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
