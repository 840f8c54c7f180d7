"""python -m training.linear_function {train,evaluate,promote} --ids 0-4 ...

train     trains each model (resuming its checkpoint, else starting from its
          committed weights, else from scratch) and writes its candidate file
          training/checkpoints/linear_function/<name>.safetensors
train-shared  trains every model of one size (6 to 9 qubits) at once around one
          value network that sees the tree; same candidate files
train-imitate  trains a trained model further on the best of its own engine
          attempts, cancelling pairs first; same candidate files
evaluate  prints the figures of the candidate, committed or baseline weights
promote   commits a candidate into models/ with its manifest record, only when
          it beats what the build embeds today (committed or untrained weights)
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import torch

from training.catalogue import CatalogueEntry
from training.checkpoints import checkpoint_path, load_checkpoint
from training.cli import (
    add_judging_commands,
    add_run_options,
    candidate_path,
    command_line,
    family_parser,
    parse_ids,
    promote_candidate,
    run_command,
    start_run,
    weights_blob,
)
from training.linear_function.environment import ModelSpec, model_spec
from training.linear_function.evaluation import Figures, evaluate, evaluate_with_engine, network_from_blob
from training.linear_function.exact import EXACT_MAX_QUBITS, ExactTable, exact_table
from training.linear_function.supervised import SupervisedConfig, train_exact
from training.linear_function.transfer import embed_smaller, smaller_source
from training.linear_function.self_imitation import ImitationConfig, train_imitation
from training.linear_function.shared_value import SharedConfig, sibling_start, size_group, train_shared
from training.linear_function.value_iteration import ValueConfig, train_value_policy
from training.policy import exportable_tensors, policy_for_entry
from training.progress import log
from training.weights import encode_safetensors, read_weights, write_weights

FAMILY = "linear_function"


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
        run = start_run(network, entry, args, FAMILY, FAMILY, label=f"model {model_id}")
        if model_entry.qubits <= EXACT_MAX_QUBITS:
            config = SupervisedConfig(steps=args.steps or 30_000, batch=args.batch or 1024,
                                      time_budget=args.time_budget, eval_every=args.eval_every or 500,
                                      eval_targets=args.eval_targets or 500, seed=args.seed + model_id)
            table = exact_table(model_entry, distance_cache(model_id, args.checkpoints))
            final = train_exact(network, table, config, run.checkpoint, run.resume, run.export, run.commands)
        else:
            value_config = ValueConfig(steps=args.steps or 200_000, batch=args.batch or 512,
                                       time_budget=args.time_budget, eval_every=args.eval_every or 2000,
                                       eval_targets=args.eval_targets or 100, seed=args.seed + model_id)
            final = train_value_policy(network, model_entry, value_config, run.checkpoint, run.resume, run.export,
                                       run.commands)
        best = final["best_state"] if final["best_state"] is not None else final["network"]
        run.finish(network, best, f"best-of-K {final['best_score']:.4f}")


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


def warm_start_from_smaller(policy: torch.nn.Module, model_entry: ModelSpec,
                            smaller: Dict[int, Tuple[ModelSpec, Dict[str, Any]]], commands: List[str]) -> None:
    """Starts a policy with nothing of its own from the trained policy of a tree one qubit
    smaller that it contains, if there is one (`smaller`: model id -> its tree and trained state)."""
    found = smaller_source(model_entry, [small for small, _ in smaller.values()])
    if found is None:
        log(f"model {model_entry.model_id}: no trained smaller tree embeds into it; starting from scratch")
        return
    small, embedding = found
    embed_smaller(policy, model_entry, smaller[small.model_id][1], small, embedding)
    placed = ", ".join(f"{q}->{embedding[q]}" for q in sorted(embedding))
    commands.append(f"(warm start from model {small.model_id}'s policy on qubits {placed})")
    log(f"model {model_entry.model_id}: warm start from model {small.model_id} ({placed})")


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
    # Read once: every tree without a policy of its own looks through all of them.
    smaller: Dict[int, Tuple[ModelSpec, Dict[str, Any]]] = {}
    if resume is None and not args.fresh:
        for model_id in (i for i in range(len(entries)) if model_spec(i).qubits == args.qubits - 1):
            state = trained_policy_state(model_id, entries, args.checkpoints)
            if state is not None:
                smaller[model_id] = (model_spec(model_id), state)
    for model_entry in group.models:
        model_id = model_entry.model_id
        if resume is None and not args.fresh and not commands[model_id] and sibling is not None:
            sibling_start(policies[model_id], model_entry, sibling[1], sibling[0])
            commands[model_id].append(f"(warm start from model {sibling[0].model_id}'s policy)")
            log(f"model {model_id}: warm start from model {sibling[0].model_id}")
        elif resume is None and not args.fresh and not commands[model_id]:
            warm_start_from_smaller(policies[model_id], model_entry, smaller, commands[model_id])
        commands[model_id].append(command_line(FAMILY))
    config = SharedConfig(steps=args.steps or 400_000, batch=args.batch or 512, time_budget=args.time_budget,
                          eval_every=args.eval_every or 1000, eval_targets=args.eval_targets or 100,
                          seed=args.seed + args.qubits, model_ids=tuple(policies),
                          value_warmup=args.value_warmup)

    def candidate(model_id: int) -> Path:
        return candidate_path(entries[model_id], args.checkpoints, FAMILY)

    def export(model_id: int, best: torch.nn.Module) -> None:
        write_weights(candidate(model_id), entries[model_id], exportable_tensors(best))

    final = train_shared(group, policies, config, checkpoint, resume, value_start, export, commands)
    for model_id, record in final["models"].items():
        if record["best_state"] is None:
            log(f"model {model_id}: no candidate yet (no validation solved a target)")
            continue
        policies[model_id].load_state_dict(record["best_state"])
        export(model_id, policies[model_id])
        log(f"model {model_id}: candidate {candidate(model_id)} "
            f"(validation success {record['best_success']:.2f}, best-of-{config.eval_attempts} "
            f"{record['best_score']:.2f}, wandering {record['best_wandering']:.3f} at logit scale {record.get('best_scale', 1.0)})")


def imitation_checkpoint(entry: CatalogueEntry, root: Path) -> Path:
    return root / FAMILY / f"{entry.name}.imitation.pt"


def train_imitate(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    """Self-imitation of each model from its best policy so far (its own checkpoint's or
    its committed file's); resumes its own checkpoint."""
    from training.linear_function.evaluation import _probe

    probe = _probe()
    for model_id in parse_ids(args.ids):
        entry, model_entry = entries[model_id], model_spec(model_id)
        if model_entry.qubits <= EXACT_MAX_QUBITS:
            raise SystemExit(f"model {model_id}: up to {EXACT_MAX_QUBITS} qubits `train` has exact labels")
        checkpoint = imitation_checkpoint(entry, args.checkpoints)
        resume = None if args.fresh else load_checkpoint(checkpoint)
        policy = policy_for_entry(entry)
        commands: List[str] = list((resume or {}).get("commands", []))
        if resume is None:
            start = trained_policy_state(model_id, entries, args.checkpoints)
            if start is None:
                raise SystemExit(f"model {model_id}: self-imitation needs a trained policy to start from")
            policy.load_state_dict(start)
            commands.append(f"(self-imitation from model {model_id}'s best policy so far)")
        commands.append(command_line(FAMILY))
        config = ImitationConfig(attempts=args.attempts, targets_per_round=args.targets_per_round,
                                 steps_per_round=args.steps_per_round, learning_rate=args.learning_rate,
                                 eval_every=args.eval_every, eval_targets=args.eval_targets,
                                 eval_attempts=args.eval_attempts, time_budget=args.time_budget,
                                 rounds=args.rounds, seed=args.seed)
        candidate = candidate_path(entry, args.checkpoints, FAMILY)

        def to_blob(network: torch.nn.Module) -> bytes:
            return encode_safetensors(entry, exportable_tensors(network))

        def export(best: torch.nn.Module) -> None:
            write_weights(candidate, entry, exportable_tensors(best))

        embedded = entry.committed_path().read_bytes() if entry.committed_path().exists() else None
        final = train_imitation(policy, model_entry, to_blob, probe, config, checkpoint, resume, export, commands,
                                embedded)
        if final["history"] and final["best_state"] is not None and final["best_score"] < final["history"][0][1]:
            # history[0] is the first run's start: the committed policy, or whatever it started from
            policy.load_state_dict(final["best_state"])
            export(policy)
            log(f"model {model_id}: candidate {candidate} (engine best-of-{config.eval_attempts} "
                f"{final['best_score']:.2f}, from {final['history'][0][1]:.2f})")
        else:
            # A file left by an earlier run was judged by this run's validations and not kept.
            candidate.unlink(missing_ok=True)
            log(f"model {model_id}: no candidate (no validation beat the starting policy without wandering)")


def training_record(model_id: int, entries: List[CatalogueEntry], root: Path) -> Dict[str, Any]:
    """Commands and steps of the run that made a model's candidate (a size's shared run
    first, then a self-imitation run, then a single-tree run)."""
    shared = load_checkpoint(shared_checkpoint(model_spec(model_id).qubits, root))
    if shared is not None and model_id in shared.get("models", {}):
        record = shared["models"][model_id]
        return {"commands": record.get("commands", []), "step": record.get("step"), "shared_steps": shared["step"]}
    imitation = load_checkpoint(imitation_checkpoint(entries[model_id], root))
    if imitation is not None:
        return {"commands": imitation.get("commands", []), "step": imitation.get("step")}
    return load_checkpoint(checkpoint_path(FAMILY, entries[model_id].name, root)) or {}


def figures_of(entry: CatalogueEntry, blob: bytes, args: argparse.Namespace, classical: bool = False,
               max_steps: Optional[int] = None) -> Figures:
    """Figures with torch; `classical` adds the harness's baselines on the same targets
    (for the sizes without an exact optimum)."""
    model_entry = model_spec(int(entry.name.rsplit("_", 1)[1]))
    network = network_from_blob(entry, blob)
    max_steps = max_steps or args.max_steps or 50 * model_entry.observation_length
    return evaluate(network, model_entry, args.targets, args.attempts, max_steps,
                    exact_table_of(model_entry.model_id, args.checkpoints),
                    classical=classical and model_entry.qubits > EXACT_MAX_QUBITS)


def evaluate_command(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry = entries[model_id]
        blob = weights_blob(entry, args.which, candidate_path(entry, args.checkpoints, FAMILY))
        if args.engine:
            figures = evaluate_with_engine(blob, model_spec(model_id), args.targets, args.attempts,
                                           exact_table_of(model_id, args.checkpoints), args.timeout)
        else:
            figures = figures_of(entry, blob, args, classical=True)
        print(json.dumps({**figures.record(), "measured_by": "engine" if args.engine else "torch"}))


def promote(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry = entries[model_id]
        label = f"model {model_id}"

        def judge(candidate: bytes, baseline: bytes) -> Tuple[Figures, Figures]:
            # An untrained network wanders on nearly every attempt, and following each to the
            # full cap took minutes per model; a cap of 4 n^2 shows the same (nothing solved).
            short_cap = None
            if not entry.committed_path().exists():
                short_cap = 4 * model_spec(model_id).observation_length
                log(f"{label}: no trained file yet; the untrained baseline is followed for {short_cap} steps")
            return figures_of(entry, candidate, args, classical=True), figures_of(entry, baseline, args,
                                                                                  max_steps=short_cap)

        def engine_record(candidate: bytes) -> Dict[str, Any]:
            try:
                import _linear_function_probe  # noqa: F401  (built by training/native)
            except ImportError:
                log(f"{label}: the probe extension is not built; figures measured with torch only")
                return {}
            engine = evaluate_with_engine(candidate, model_spec(model_id), args.targets, args.attempts,
                                          exact_table_of(model_id, args.checkpoints), args.timeout)
            return {"engine_figures": engine.record()}

        promote_candidate(entry, candidate_path(entry, args.checkpoints, FAMILY), label, FAMILY, judge,
                          lambda: training_record(model_id, entries, args.checkpoints), engine_record,
                          committed="committed")


def main(argv: Optional[List[str]] = None) -> int:
    parser, commands = family_parser(FAMILY, __doc__,
                                     checkpoints_help="folder of checkpoints, candidates and distance tables")

    train_parser = commands.add_parser("train")
    train_parser.add_argument("--ids", required=True, help="model identifiers, e.g. 0-4 or 3,4")
    # Defaults differ between the exact (n <= 5) and the value-iteration trainer.
    train_parser.add_argument("--steps", type=int, default=None, help="total optimiser steps per model")
    train_parser.add_argument("--batch", type=int, default=None)
    train_parser.add_argument("--eval-every", type=int, default=None)
    train_parser.add_argument("--eval-targets", type=int, default=None, help="validation targets")
    add_run_options(train_parser)

    shared_parser = commands.add_parser("train-shared")
    shared_parser.add_argument("--qubits", type=int, required=True, choices=(6, 7, 8, 9))
    shared_parser.add_argument("--ids", default=None, help="a subset of that size's models (default: all)")
    shared_parser.add_argument("--steps", type=int, default=None, help="total steps; the trees take turns")
    shared_parser.add_argument("--batch", type=int, default=None)
    shared_parser.add_argument("--eval-every", type=int, default=None, help="policy steps between validations")
    shared_parser.add_argument("--eval-targets", type=int, default=None)
    shared_parser.add_argument("--value-warmup", type=int, default=0,
                               help="steps at the start that train only the value network (for trained "
                                    "policies and a fresh value network)")
    add_run_options(shared_parser, time_budget_help="seconds")

    imitate_parser = commands.add_parser("train-imitate")
    imitate_parser.add_argument("--ids", required=True, help="model identifiers (6 to 9 qubits), e.g. 25 or 19-28")
    defaults = ImitationConfig()
    imitate_parser.add_argument("--attempts", type=int, default=defaults.attempts,
                                help="engine attempts per training target")
    imitate_parser.add_argument("--targets-per-round", type=int, default=defaults.targets_per_round)
    imitate_parser.add_argument("--steps-per-round", type=int, default=defaults.steps_per_round)
    imitate_parser.add_argument("--learning-rate", type=float, default=defaults.learning_rate)
    imitate_parser.add_argument("--eval-every", type=int, default=defaults.eval_every,
                                help="rounds between validations")
    imitate_parser.add_argument("--eval-targets", type=int, default=defaults.eval_targets)
    imitate_parser.add_argument("--eval-attempts", type=int, default=defaults.eval_attempts,
                                help="engine attempts per validation target (the harness's run uses 100)")
    imitate_parser.add_argument("--rounds", type=int, default=1_000_000, help="total rounds per model")
    add_run_options(imitate_parser)

    def engine_options(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--max-steps", type=int, default=None, help="step cap per attempt (default 50 n^2)")
        sub.add_argument("--timeout", type=float, default=10.0,
                         help="seconds per engine `run` call before it counts as unsolved (the harness's default)")

    evaluate_parser, _ = add_judging_commands(commands, targets=1000, more=engine_options)
    evaluate_parser.add_argument("--engine", action="store_true",
                                 help="measure with the engine's own run (needs the probe extension on PYTHONPATH)")
    handlers = {"train": train, "train-shared": train_size, "train-imitate": train_imitate,
                "evaluate": evaluate_command, "promote": promote}
    return run_command(parser, argv, FAMILY, handlers)


if __name__ == "__main__":
    sys.exit(main())
