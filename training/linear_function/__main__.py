"""python -m training.linear_function {train,evaluate,promote} --ids 0-4 ...

train     trains each model (resuming its checkpoint, else starting from its
          committed weights, else from scratch) and writes its candidate file
          training/checkpoints/linear_function/<name>.safetensors
train-shared  trains every model of one size (6 to 9 qubits) at once around one
          value network that sees the tree; same candidate files
evaluate  prints the figures of the candidate, committed or baseline weights
promote   commits a candidate into models/ with its manifest record, only when
          it beats what the build embeds today (committed or untrained weights)
"""

from __future__ import annotations

import argparse
import json
import shlex
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional

import torch

from training.catalogue import CHECKPOINTS, MODELS, CatalogueEntry, family_entries
from training.checkpoints import checkpoint_path, load_checkpoint
from training.linear_function.environment import model_spec
from training.linear_function.evaluation import (
    Figures,
    baseline_blob,
    evaluate,
    evaluate_with_engine,
    network_from_blob,
)
from training.linear_function.exact import EXACT_MAX_QUBITS, ExactTable, exact_table
from training.linear_function.supervised import SupervisedConfig, train_exact
from training.linear_function.shared_value import SharedConfig, sibling_start, size_group, train_shared
from training.linear_function.value_iteration import ValueConfig, train_value_policy
from training.manifest import commit_weights
from training.policy import exportable_tensors, policy_for_entry
from training.progress import log
from training.weights import read_weights, write_weights

FAMILY = "linear_function"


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


def command_line() -> str:
    return "python -m training.linear_function " + " ".join(shlex.quote(arg) for arg in sys.argv[1:])


def candidate_path(entry: CatalogueEntry, root: Path) -> Path:
    return root / FAMILY / f"{entry.name}.safetensors"


def distance_cache(model_id: int, root: Path) -> Path:
    return root / FAMILY / f"distances_{model_id:02d}.npy"


def exact_table_of(model_id: int, root: Path) -> Optional[ExactTable]:
    model_entry = model_spec(model_id)
    if model_entry.qubits > EXACT_MAX_QUBITS:
        return None
    return exact_table(model_entry, distance_cache(model_id, root))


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
            log(f"model {model_id}: starting from the committed weights")
        commands.append(command_line())
        candidate = candidate_path(entry, args.checkpoints)

        def export(best: torch.nn.Module) -> None:
            write_weights(candidate, entry, exportable_tensors(best))

        if model_entry.qubits <= EXACT_MAX_QUBITS:
            config = SupervisedConfig(steps=args.steps or 30_000, batch=args.batch or 1024,
                                      time_budget=args.time_budget, eval_every=args.eval_every or 500,
                                      eval_targets=args.eval_targets or 500, seed=args.seed + model_id)
            table = exact_table(model_entry, distance_cache(model_id, args.checkpoints))
            final = train_exact(network, table, config, checkpoint, resume, export, commands)
        else:
            value_config = ValueConfig(steps=args.steps or 200_000, batch=args.batch or 512,
                                       time_budget=args.time_budget, eval_every=args.eval_every or 2000,
                                       eval_targets=args.eval_targets or 100, seed=args.seed + model_id)
            final = train_value_policy(network, model_entry, value_config, checkpoint, resume, export, commands)
        best = final["best_state"] if final["best_state"] is not None else final["network"]
        network.load_state_dict(best)
        export(network)
        log(f"model {model_id}: candidate written to {candidate} "
            f"(validation best-of-K {final['best_score']:.4f})")


def shared_checkpoint(qubits: int, root: Path) -> Path:
    return root / FAMILY / f"shared_{qubits}q.pt"


def trained_policy_state(model_id: int, entries: List[CatalogueEntry], root: Path) -> Optional[Dict[str, Any]]:
    """The best policy a model has so far: its own checkpoint's, else its committed file's."""
    entry = entries[model_id]
    saved = load_checkpoint(checkpoint_path(FAMILY, entry.name, root))
    if saved is not None:
        return saved["best_state"] if saved.get("best_state") is not None else saved["network"]
    if entry.committed_path().exists():
        return read_weights(entry.committed_path())
    return None


def train_size(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    """One run for all the trees of one size: resumes the size's checkpoint; else warm-starts
    the value network from a single-tree run and each policy from its own best, or a sibling's."""
    group = size_group(args.qubits, parse_ids(args.ids) if args.ids else ())
    checkpoint = shared_checkpoint(args.qubits, args.checkpoints)
    resume = None if args.fresh else load_checkpoint(checkpoint)
    policies: Dict[int, torch.nn.Module] = {}
    commands: Dict[int, List[str]] = {}
    value_start = None
    if resume is None and not args.fresh:
        for model_entry in group.models:
            saved = load_checkpoint(checkpoint_path(FAMILY, entries[model_entry.model_id].name, args.checkpoints))
            if saved is not None and "value" in saved:
                value_start = saved["value"]
                log(f"value network starts from model {model_entry.model_id}'s")
                break
    sibling: Optional[tuple] = None
    for model_entry in group.models:
        model_id = model_entry.model_id
        policies[model_id] = policy_for_entry(entries[model_id])
        earlier = (resume or {}).get("models", {}).get(model_id, {}).get("commands")
        commands[model_id] = list(earlier) if earlier else []
        if resume is None and not args.fresh:
            own = trained_policy_state(model_id, entries, args.checkpoints)
            if own is not None:
                policies[model_id].load_state_dict(own)
                single = load_checkpoint(checkpoint_path(FAMILY, entries[model_id].name, args.checkpoints)) or {}
                commands[model_id].extend(single.get("commands", []))
                commands[model_id].append(f"(then shared training from model {model_id}'s own best policy)")
                sibling = sibling or (model_entry, own)
    for model_entry in group.models:
        model_id = model_entry.model_id
        if resume is None and not args.fresh and not commands[model_id] and sibling is not None:
            sibling_start(policies[model_id], model_entry, sibling[1], sibling[0])
            commands[model_id].append(f"(warm start from model {sibling[0].model_id}'s policy)")
            log(f"model {model_id}: warm start from model {sibling[0].model_id}")
        commands[model_id].append(command_line())
    config = SharedConfig(steps=args.steps or 400_000, batch=args.batch or 512, time_budget=args.time_budget,
                          eval_every=args.eval_every or 1000, eval_targets=args.eval_targets or 100,
                          seed=args.seed + args.qubits, model_ids=tuple(policies))

    def export(model_id: int, best: torch.nn.Module) -> None:
        write_weights(candidate_path(entries[model_id], args.checkpoints), entries[model_id], exportable_tensors(best))

    final = train_shared(group, policies, config, checkpoint, resume, value_start, export, commands)
    for model_id, record in final["models"].items():
        if record["best_state"] is None:
            log(f"model {model_id}: no candidate yet (no validation solved a target)")
            continue
        policies[model_id].load_state_dict(record["best_state"])
        export(model_id, policies[model_id])
        log(f"model {model_id}: candidate {candidate_path(entries[model_id], args.checkpoints)} "
            f"(validation success {record['best_success']:.2f}, best-of-{config.eval_attempts} "
            f"{record['best_score']:.2f}, wandering {record['best_wandering']:.3f} at logit scale {record.get('best_scale', 1.0)})")


def training_record(model_id: int, entries: List[CatalogueEntry], root: Path) -> Dict[str, Any]:
    """Commands and steps of the run that made a model's candidate (a size's shared run first)."""
    shared = load_checkpoint(shared_checkpoint(model_spec(model_id).qubits, root))
    if shared is not None and model_id in shared.get("models", {}):
        record = shared["models"][model_id]
        return {"commands": record.get("commands", []), "step": record.get("step"), "shared_steps": shared["step"]}
    return load_checkpoint(checkpoint_path(FAMILY, entries[model_id].name, root)) or {}


def figures_of(entry: CatalogueEntry, blob: bytes, args: argparse.Namespace, classical: bool = False) -> Figures:
    """Figures with torch; `classical` adds the harness's baselines on the same targets
    (for the sizes without an exact optimum)."""
    model_entry = model_spec(int(entry.name.rsplit("_", 1)[1]))
    network = network_from_blob(entry, blob)
    return evaluate(network, model_entry, args.targets, args.attempts, args.max_steps or 50 * model_entry.observation_length,
                    exact_table_of(model_entry.model_id, args.checkpoints),
                    classical=classical and model_entry.qubits > EXACT_MAX_QUBITS)


def evaluate_command(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry = entries[model_id]
        if args.which == "candidate":
            blob = candidate_path(entry, args.checkpoints).read_bytes()
        elif args.which == "committed":
            blob = entry.committed_path().read_bytes()
        else:
            blob = baseline_blob(entry, MODELS)
        if args.engine:
            figures = evaluate_with_engine(blob, model_spec(model_id), args.targets, args.attempts,
                                           exact_table_of(model_id, args.checkpoints), args.timeout)
        else:
            figures = figures_of(entry, blob, args, classical=True)
        print(json.dumps({**figures.record(), "measured_by": "engine" if args.engine else "torch"}))


def promote(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry = entries[model_id]
        candidate = candidate_path(entry, args.checkpoints)
        if not candidate.exists():
            log(f"model {model_id}: no candidate")
            continue
        new = figures_of(entry, candidate.read_bytes(), args, classical=True)
        old = figures_of(entry, baseline_blob(entry, MODELS), args)
        log(f"model {model_id}: candidate {new.record()}")
        log(f"model {model_id}: baseline  {old.record()}")
        # The module has no step limit: a policy that leaves targets unsolved
        # within the cap may wander for a very long time, so it is never embedded.
        if new.success_rate < 1.0 or not new.better_than(old):
            log(f"model {model_id}: candidate is not better, or leaves targets unsolved; nothing committed")
            continue
        state = training_record(model_id, entries, args.checkpoints)
        record = {
            "training_commands": state.get("commands", []),
            "training_steps": state.get("step"),
            "evaluation_command": command_line(),
            "figures": new.record(),
            "replaced": old.record(),
        }
        try:
            import _linear_function_probe  # noqa: F401  (built by training/native)
        except ImportError:
            log(f"model {model_id}: the probe extension is not built; figures measured with torch only")
        else:
            engine = evaluate_with_engine(candidate.read_bytes(), model_spec(model_id), args.targets, args.attempts,
                                          exact_table_of(model_id, args.checkpoints), args.timeout)
            record["engine_figures"] = engine.record()
        digest = commit_weights(entry, candidate, record)
        log(f"model {model_id}: committed {entry.relative_path} ({digest[:12]})")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m training.linear_function", description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1, help="torch threads (the machine is shared)")
    parser.add_argument("--checkpoints", type=Path, default=CHECKPOINTS,
                        help="folder of checkpoints, candidates and distance tables")
    commands = parser.add_subparsers(dest="command", required=True)

    train_parser = commands.add_parser("train")
    train_parser.add_argument("--ids", required=True, help="model identifiers, e.g. 0-4 or 3,4")
    # Defaults differ between the exact (n <= 5) and the value-iteration trainer.
    train_parser.add_argument("--steps", type=int, default=None, help="total optimiser steps per model")
    train_parser.add_argument("--batch", type=int, default=None)
    train_parser.add_argument("--eval-every", type=int, default=None)
    train_parser.add_argument("--eval-targets", type=int, default=None, help="validation targets")
    train_parser.add_argument("--time-budget", type=float, default=None, help="seconds per model")
    train_parser.add_argument("--seed", type=int, default=1)
    train_parser.add_argument("--fresh", action="store_true", help="ignore checkpoints and committed weights")

    shared_parser = commands.add_parser("train-shared")
    shared_parser.add_argument("--qubits", type=int, required=True, choices=(6, 7, 8, 9))
    shared_parser.add_argument("--ids", default=None, help="a subset of that size's models (default: all)")
    shared_parser.add_argument("--steps", type=int, default=None, help="total steps; the trees take turns")
    shared_parser.add_argument("--batch", type=int, default=None)
    shared_parser.add_argument("--eval-every", type=int, default=None, help="policy steps between validations")
    shared_parser.add_argument("--eval-targets", type=int, default=None)
    shared_parser.add_argument("--time-budget", type=float, default=None, help="seconds")
    shared_parser.add_argument("--seed", type=int, default=1)
    shared_parser.add_argument("--fresh", action="store_true", help="ignore checkpoints and committed weights")

    for name in ("evaluate", "promote"):
        sub = commands.add_parser(name)
        sub.add_argument("--ids", required=True)
        sub.add_argument("--targets", type=int, default=1000)
        sub.add_argument("--attempts", type=int, default=10)
        sub.add_argument("--max-steps", type=int, default=None, help="step cap per attempt (default 50 n^2)")
        sub.add_argument("--timeout", type=float, default=10.0,
                         help="seconds per engine `run` call before it counts as unsolved (the harness's default)")
        if name == "evaluate":
            sub.add_argument("--which", choices=("candidate", "committed", "baseline"), default="candidate")
            sub.add_argument("--engine", action="store_true",
                             help="measure with the engine's own run (needs the probe extension on PYTHONPATH)")

    args = parser.parse_args(argv)
    torch.set_num_threads(args.threads)
    entries = family_entries(FAMILY)
    commands_by_name = {"train": train, "train-shared": train_size, "evaluate": evaluate_command, "promote": promote}
    commands_by_name[args.command](args, entries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
