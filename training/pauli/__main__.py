"""python -m training.pauli {train,evaluate,promote} --ids 0-1 ...

train     clones the completion expert, then DAgger on the policy's own states
          (resuming its checkpoint, else starting from the committed weights,
          else from scratch) and writes the candidate
          training/checkpoints/pauli/<name>.safetensors
evaluate  prints the figures of the candidate, committed or baseline weights:
          the engine's run(model, 10, ...) on held-out networks of 4, 8 and 16
          rotations, beside the classical tree fold on the same networks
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

from training.catalogue import CHECKPOINTS, MODELS, REPOSITORY, CatalogueEntry, family_entries
from training.checkpoints import checkpoint_path, load_checkpoint
from training.linear_function.evaluation import baseline_blob
from training.manifest import commit_weights
from training.pauli.cloning import CloningConfig, train_cloning
from training.pauli.environment import FAMILY, ModelSpec, _zoo, model_spec, probe
from training.pauli.rollout import Figures, summarise
from training.policy import exportable_tensors, policy_for_entry
from training.progress import Progress, log
from training.weights import read_weights, write_weights

# Test networks: model i uses seed TEST_SEED + 100 i + rotations; training and validation draw from other seeds.
TEST_SEED = 90_000
RUN_SEED = 91_000
TEST_ROTATIONS = (4, 8, 16)
# Checkpoints, candidates and logs live in training/checkpoints/pauli/.
FOLDER = "pauli"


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
    return "python -m training.pauli " + " ".join(shlex.quote(arg) for arg in sys.argv[1:])


def candidate_path(entry: CatalogueEntry, root: Path) -> Path:
    return root / FOLDER / f"{entry.name}.safetensors"


def relu_policy(entry: CatalogueEntry) -> torch.nn.Sequential:
    return policy_for_entry(entry, torch.nn.ReLU)


def train(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry, model = entries[model_id], model_spec(model_id)
        network = relu_policy(entry)
        checkpoint = checkpoint_path(FOLDER, entry.name, args.checkpoints)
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

        config = CloningConfig(steps=args.steps, batch=args.batch, pool=args.pool, time_budget=args.time_budget,
                               eval_every=args.eval_every, eval_problems=args.eval_problems,
                               eval_attempts=args.eval_attempts, completions=args.completions,
                               clone_steps=args.clone_steps, teacher_share=args.teacher_share, slack=args.slack,
                               warmup_samples=args.warmup_samples, from_best=args.from_best,
                               learning_rate=args.learning_rate,
                               seed=args.seed + model_id)
        final = train_cloning(network, model, config, checkpoint, resume, export, commands)
        if final["best_state"] is not None:
            network.load_state_dict(final["best_state"])
        export(network)
        log(f"{entry.name}: candidate written to {candidate} (validation {final['best_figures']})")


def test_networks(model: ModelSpec, count: int) -> Dict[int, list]:
    """The harness's kind of network (rotations, then a random Clifford) on seeds training never uses."""
    sys.path.insert(0, str(REPOSITORY))
    from benchmarks.pauli import random_network

    networks: Dict[int, list] = {}
    for rotations in TEST_ROTATIONS:
        rng = np.random.default_rng(TEST_SEED + 100 * model.model_id + rotations)
        networks[rotations] = [random_network(model.qubits, rotations, rng) for _ in range(count)]
    return networks


def classical_counts(model: ModelSpec, networks: Dict[int, list]) -> Dict[int, List[int]]:
    """CNOTs of the harness's connectivity-aware baseline (the tree fold) on the same networks."""
    from benchmarks.leaf_elimination import synthesize_network

    counts: Dict[int, List[int]] = {}
    for rotations, group in networks.items():
        counts[rotations] = [
            sum(1 for instruction in synthesize_network(network.labels, network.angles, network.clifford,
                                                         list(model.edges)).data
                if instruction.operation.num_qubits == 2)
            for network in group]
    return counts


def engine_figures(model: ModelSpec, blob: bytes, networks: Dict[int, list], num_runs: int,
                   classical: Optional[Dict[int, List[int]]] = None) -> Figures:
    """The engine's own `run` (through the probe) on every network: CNOTs of the result it keeps."""
    convert = _zoo().convert
    act_gates, valid_perms, act_perms = model.gate_tables()
    groups: Dict[int, List[Optional[int]]] = {}
    progress = Progress(f"{model.name} run", total=sum(len(group) for group in networks.values()))
    for rotations, group in networks.items():
        groups[rotations] = []
        for index, network in enumerate(group):
            tableau, labels = convert.pauli_network_input(network.labels, network.clifford)
            records = probe().run(blob, act_gates, valid_perms, act_perms, model.qubits, model.step_limit,
                                  model.horizon, num_runs, bytes(bytearray(tableau)), labels,
                                  RUN_SEED + 1000 * rotations + index)
            groups[rotations].append(None if records is None else sum(1 for r in records if r[0] == "cx"))
            progress.update(1)
    progress.close()
    return summarise(groups, num_runs, classical)


def blob_of(entry: CatalogueEntry, which: str, root: Path) -> bytes:
    if which == "candidate":
        return candidate_path(entry, root).read_bytes()
    if which == "committed":
        return entry.committed_path().read_bytes()
    return baseline_blob(entry, MODELS)


def evaluate_command(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry, model = entries[model_id], model_spec(model_id)
        networks = test_networks(model, args.targets)
        result = engine_figures(model, blob_of(entry, args.which, args.checkpoints), networks, args.attempts,
                                classical_counts(model, networks))
        print(json.dumps({"model": entry.name, "which": args.which, **result.record()}))


def promote(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry, model = entries[model_id], model_spec(model_id)
        candidate = candidate_path(entry, args.checkpoints)
        if not candidate.exists():
            log(f"{entry.name}: no candidate")
            continue
        networks = test_networks(model, args.targets)
        classical = classical_counts(model, networks)
        new = engine_figures(model, candidate.read_bytes(), networks, args.attempts, classical)
        old = engine_figures(model, baseline_blob(entry, MODELS), networks, args.attempts, classical)
        log(f"{entry.name}: candidate {new.record()}")
        log(f"{entry.name}: baseline  {old.record()}")
        # `run` fails outright when no attempt succeeds, so a policy that leaves
        # a network unsolved is never embedded, whatever its counts.
        if new.success_rate < 1.0 or not new.better_than(old):
            log(f"{entry.name}: candidate is not better, or leaves networks unsolved; nothing committed")
            continue
        state: Dict[str, Any] = load_checkpoint(checkpoint_path(FOLDER, entry.name, args.checkpoints)) or {}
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
    parser = argparse.ArgumentParser(prog="python -m training.pauli", description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1, help="torch threads (the machine is shared)")
    parser.add_argument("--checkpoints", type=Path, default=CHECKPOINTS, help="folder of checkpoints and candidates")
    commands = parser.add_subparsers(dest="command", required=True)

    train_parser = commands.add_parser("train")
    train_parser.add_argument("--ids", required=True, help="model positions in the catalogue, e.g. 0-1")
    train_parser.add_argument("--steps", type=int, default=20_000, help="total optimiser steps per model")
    train_parser.add_argument("--batch", type=int, default=256)
    train_parser.add_argument("--learning-rate", type=float, default=1e-3)
    train_parser.add_argument("--pool", type=int, default=32, help="attempts in flight")
    train_parser.add_argument("--completions", type=int, default=16, help="classical completions per action")
    train_parser.add_argument("--clone-steps", type=int, default=2_000,
                              help="steps during which the expert drives every attempt")
    train_parser.add_argument("--teacher-share", type=float, default=0.2,
                              help="share of rollout steps the expert drives afterwards")
    train_parser.add_argument("--slack", type=int, default=1,
                              help="cost units above the best within which actions are labelled good")
    train_parser.add_argument("--warmup-samples", type=int, default=20_000,
                              help="expert-driven samples gathered before the first update of a run")
    train_parser.add_argument("--from-best", action="store_true",
                              help="resume from the best validated weights rather than the last")
    train_parser.add_argument("--eval-every", type=int, default=1_000)
    train_parser.add_argument("--eval-problems", type=int, default=20, help="validation networks per rotation count")
    train_parser.add_argument("--eval-attempts", type=int, default=10)
    train_parser.add_argument("--time-budget", type=float, default=None, help="seconds per model")
    train_parser.add_argument("--seed", type=int, default=1)
    train_parser.add_argument("--fresh", action="store_true", help="ignore checkpoints and committed weights")

    for name in ("evaluate", "promote"):
        sub = commands.add_parser(name)
        sub.add_argument("--ids", required=True)
        sub.add_argument("--targets", type=int, default=30, help="networks per rotation count")
        sub.add_argument("--attempts", type=int, default=10, help="num_runs of each engine run")
        if name == "evaluate":
            sub.add_argument("--which", choices=("candidate", "committed", "baseline"), default="candidate")

    args = parser.parse_args(argv)
    torch.set_num_threads(args.threads)
    entries = family_entries(FAMILY)
    {"train": train, "evaluate": evaluate_command, "promote": promote}[args.command](args, entries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
