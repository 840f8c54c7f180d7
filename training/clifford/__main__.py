"""python -m training.clifford {train,evaluate,promote} --ids 0 ...

train     trains each model (resuming its checkpoint, else starting from the
          committed weights, else from scratch) and writes the candidate
          training/checkpoints/clifford/<name>.safetensors: on exact optimal
          action sets for 3 qubits, else on a classical expert's lookahead
evaluate  prints the figures of the candidate, committed or baseline weights
promote   copies a candidate into models/ with its manifest record, only when
          it solves every target and beats what the build embeds today
use-final makes a run's final network its candidate (validation keeps the
          fewest CNOTs; the final network may finish more attempts)
train-value
          trains the cost-to-go network of one size (6 to 9 qubits) for all
          its trees (or those of --ids) by approximate value iteration:
          training/checkpoints/clifford/value_<n>q.pt, which `train --expert
          value` labels with
value-report
          measures a value network on uniform targets: V against leaf
          elimination, and greedy descents on V alone
expert-report
          the expert's own attempts (its good outputs, one drawn at random
          each step) on uniform targets, beside leaf elimination
agreement-report
          how often the committed policy picks one of the expert's good
          outputs, on the expert's attempts and on its own
calibrate searches one offset for the h outputs and one for the s outputs
          of a trained network's last bias (training/calibration.py) on
          targets of its own, and writes the calibrated network as the
          candidate in --checkpoints, for promote to judge
repair    fine-tunes a trained network against cx gates (with --singles, any
          gate) that cancel in its own circuit (training/clifford/repair.py)
          and writes it as the candidate in --checkpoints, for promote to judge
harness   runs the harness's Clifford row (benchmarks/clifford.py: run(model,
          10, C) on uniformly random Cliffords, every circuit checked with
          Qiskit, against the classical baselines) for the chosen models, on
          the korvex module found on PYTHONPATH (rebuilt after a promote)
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional

import numpy as np

from training.catalogue import CatalogueEntry
from training.calibration import add_calibrate_command, add_repair_command, calibrate_models, output_groups, source_weights
from training.checkpoints import checkpoint_path, load_checkpoint, save_checkpoint
from training.cli import (
    add_judging_commands,
    add_run_options,
    candidate_path,
    command_line,
    committed_lineage,
    family_parser,
    judging_commands,
    parse_ids,
    run_command,
    start_run,
)
from training.clifford.environment import FAMILY, KINDS, ModelSpec, model_spec, random_cliffords
from training.clifford.exact import EXACT_MAX_QUBITS, ExactTable, exact_table
from training.clifford.network import greedy_outputs, policy_for_entry
from training.clifford.repair import RepairConfig, repair_policy
from training.clifford.rollout import Figures, figures
from training.clifford.supervised import SampledStates, TrainConfig, train_supervised
from training.progress import log
from training.successes import add_success_arguments
from training.weights import decode_safetensors, read_weights, write_weights

# Test targets: model i uses seed TEST_SEED + i; training and validation draw from other seeds.
TEST_SEED = 90_000
SAMPLING_SEED = 91_000
# Calibration targets: model i uses CALIBRATION_SEED + i, apart from promote's and validation's.
CALIBRATION_SEED = 92_000


def table_for(model: ModelSpec, root: Path) -> Optional[ExactTable]:
    if model.qubits > EXACT_MAX_QUBITS:
        return None
    return exact_table(model, root / FAMILY / f"exact_{model.name}.npz")


def exact_source(model: ModelSpec, table: ExactTable) -> SampledStates:
    """Half uniform elements (the users' targets), half drawn uniformly over CNOT counts: uniform draws
    alone rarely show the few states near the identity that every attempt crosses."""
    cnots = table.costs // 100
    strata = [np.flatnonzero((cnots == count) & (table.costs > 0)) for count in range(int(cnots.max()) + 1)]

    def sample(count: int, random: np.random.Generator) -> np.ndarray:
        uniform = random.integers(0, len(table.keys), size=count - count // 2)
        stratum = random.integers(0, len(strata), size=count // 2)
        chosen = np.array([strata[s][random.integers(0, len(strata[s]))] for s in stratum.tolist()], dtype=np.int64)
        keys = table.keys[np.concatenate([uniform, chosen])]
        from training.clifford.environment import unpack_keys

        return unpack_keys(keys, model.cells)

    return SampledStates(model, sample, table.cost_of)


def train(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry, model = entries[model_id], model_spec(model_id)
        network = policy_for_entry(entry)

        def neighbour_start() -> Optional[List[str]]:
            if args.init_from is None:
                return None
            # Models of one size share every shape: a trained neighbour on another tree already knows how
            # to read tableaux, and only the meaning of its outputs has to change. A smaller model is
            # placed on the tree (training/clifford/transfer.py).
            source_entry, source = entries[args.init_from], model_spec(args.init_from)
            source_path = candidate_path(source_entry, args.checkpoints, FAMILY)
            which = "candidate"
            if not source_path.exists():
                source_path, which = source_entry.committed_path(), "committed weights"
            source_state = read_weights(source_path)
            if source.qubits == model.qubits:
                network.load_state_dict(source_state)
                log(f"{entry.name}: starting from the {which} of {source_entry.name}")
                lineage = committed_lineage(entry) if args.init_from == model_id and which != "candidate" else []
                return lineage + [f"(started from the {which} of {source_entry.name})"]
            from training.clifford.transfer import embed_policy, tree_embedding

            embedding = tree_embedding(source, model)
            if embedding is None:
                raise SystemExit(f"{source_entry.name}'s tree does not fit on {entry.name}'s")
            network.load_state_dict(embed_policy(source_state, source, model, network.state_dict(), embedding))
            placed = ", ".join(f"{q}->{embedding[q]}" for q in sorted(embedding))
            log(f"{entry.name}: starting from the {which} of {source_entry.name} on qubits {placed}")
            return [f"(started from the {which} of {source_entry.name} on qubits {placed})"]

        run = start_run(network, entry, args, FAMILY, FAMILY, warm_start=neighbour_start)
        config = TrainConfig(steps=args.steps, batch=args.batch, learning_rate=args.learning_rate,
                             eval_every=args.eval_every, eval_targets=args.eval_targets,
                             time_budget=args.time_budget, seed=args.seed + model_id,
                             regret_weight=args.regret_weight, single_penalty=args.single_penalty,
                             average_decay=args.average_decay)
        use_exact = args.method == "exact" or (args.method == "auto" and model.qubits <= EXACT_MAX_QUBITS)
        table = table_for(model, args.checkpoints) if use_exact else None
        if table is not None:
            source = exact_source(model, table)
            optimal = table.cnots_of
        else:
            from training.clifford.expert import expert_source

            source = expert_source(model, network, args, 0 if run.resume is None else int(run.resume["step"]),
                                   expert_labeller(model, args), regrets=args.regret_weight > 0)
            if args.success_share > 0:
                source = with_successes(model, network, source, args)
            optimal = None
        final = train_supervised(network, model, source, config, run.checkpoint, run.resume, run.export,
                                 run.commands, optimal)
        run.finish(network, final["best_state"], final["best_figures"])


def with_successes(model: ModelSpec, network, source, args: argparse.Namespace):
    """Mixes the policy's own kept successes into the expert's batches (--success-share)."""
    if args.success_share > 1:
        raise SystemExit(f"--success-share is a share of every batch, at most 1 (got {args.success_share})")
    if args.regret_weight > 0:
        raise SystemExit("--success-share labels with good sets; it cannot be combined with --regret-weight")
    from training.clifford.expert import expert_value
    from training.clifford.successes import PolicySuccesses, WithSuccesses

    dressed, views = args.expert == "dressed", args.expert_views
    successes = PolicySuccesses(model, network, args.success_states, args.success_buffer, args.success_margin,
                                args.success_best_of, args.policy_temperature,
                                lambda codes: expert_value(model, codes, dressed, views),
                                seed=args.seed * 1_000 + model.model_id * 100_000)
    log(f"{model.name}: {args.success_share} of every batch from the policy's successes (best of "
        f"{args.success_best_of} at temperature {args.policy_temperature}, within {args.success_margin} times "
        f"the {'dressed ' if dressed else ''}leaf elimination's estimate)")
    return WithSuccesses(source, successes, args.success_share, args.success_advances)


def expert_labeller(model: ModelSpec, args: argparse.Namespace):
    """The labels of `--expert value`: the lookahead of the size's value network; of `--expert dressed`: that
    of the dressed leaf elimination (None: plain leaf elimination's). With `--regret-weight`, the leaf
    experts label each output with its regret instead of a good set."""
    if args.expert in ("leaf", "dressed") and (args.expert == "dressed" or args.regret_weight > 0):
        from training.clifford.expert import expert_value
        from training.clifford.supervised import good_outputs, output_regrets

        dressed = args.expert == "dressed"
        log(f"{model.name}: labels from the {'dressed ' if dressed else ''}leaf elimination"
            + (f", regret weight {args.regret_weight}" if args.regret_weight > 0 else "")
            + (f", {args.expert_views} canonical views" if args.expert_views > 0 else ""))
        label = output_regrets if args.regret_weight > 0 else good_outputs
        views = args.expert_views
        return lambda codes, k, side: label(model, codes, k, side,
                                            lambda after: expert_value(model, after, dressed, views))
    if args.expert != "value":
        return None
    if args.regret_weight > 0:
        raise SystemExit("--regret-weight needs a leaf-elimination expert")
    from training.clifford.value import MoveLabeller, clifford_size_group, load_value, value_checkpoint

    path = args.value_checkpoint or value_checkpoint(args.checkpoints, model.qubits)
    if not path.exists():
        raise SystemExit(f"{model.name}: no value network at {path}; run train-value --qubits {model.qubits} first")
    group = clifford_size_group(model.qubits, [model.model_id])
    log(f"{model.name}: labels from the value network {path}, margin {args.margin} CNOTs")
    return MoveLabeller(load_value(path), model, group.topology[:1], args.margin)


def train_value_command(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    from training.clifford.value import ValueConfig, clifford_size_group, train_value, value_checkpoint

    ids = parse_ids(args.ids) if args.ids else []
    group = clifford_size_group(args.qubits, ids)
    checkpoint = value_checkpoint(args.checkpoints, args.qubits, ids)
    resume = None if args.fresh else load_checkpoint(checkpoint)
    config = ValueConfig(steps=args.steps, batch=args.batch, eval_every=args.eval_every,
                         eval_targets=args.eval_targets, time_budget=args.time_budget, seed=args.seed,
                         target_sync=args.target_sync, uniform_pool=args.uniform_pool,
                         double_estimate=args.double_estimate)
    policies = {}
    for tree, model in enumerate(group.models) if args.policy_walkers else ():
        # The policy's own states: where a driven attempt goes, V must be right for the labels to help.
        path = candidate_path(entries[model.model_id], args.checkpoints, FAMILY)
        if path.exists():
            network = policy_for_entry(entries[model.model_id])
            network.load_state_dict(read_weights(path))
            network.eval()
            policies[tree] = lambda obs, network=network, n=model.qubits: greedy_outputs(network, obs, n)
            log(f"{model.name}: its candidate policy drives that tree's attempts")
    log(f"{args.qubits}-qubit Clifford value network for {[model.name for model in group.models]} -> {checkpoint}")
    train_value(group, config, checkpoint, resume, policies)


def value_report(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    """V against leaf elimination on uniform targets, and greedy descents on V alone."""
    from training.clifford.expert import expert_value, leaf_elimination_cnots
    from training.clifford.environment import CX_COST
    from training.clifford.value import clifford_size_group, descend, load_value, value_checkpoint

    for model_id in parse_ids(args.ids):
        model = model_spec(model_id)
        path = args.value_checkpoint or value_checkpoint(args.checkpoints, model.qubits)
        value = load_value(path)
        features = clifford_size_group(model.qubits, [model_id]).topology[:1]
        targets = random_cliffords(model.qubits, args.targets, TEST_SEED + model_id)
        leaf = leaf_elimination_cnots(model, targets).astype(float)
        best_view = expert_value(model, targets) / CX_COST
        descent = descend(value, model, features, targets, args.move_limit)
        solved = descent.solved
        print(json.dumps({
            "model": model.name, "value": str(path), "targets": len(targets),
            "mean_V": round(float(descent.start_values.mean()), 3),
            "mean_leaf_elimination_cnots": round(float(leaf.mean()), 3),
            "mean_H": round(float(best_view.mean()), 3),
            "mean_abs_V_minus_H": round(float(np.abs(descent.start_values - best_view).mean()), 3),
            "descent_solved": f"{int(solved.sum())}/{len(targets)}",
            "descent_cnots_on_solved": round(float(descent.cnots[solved].mean()), 3) if solved.any() else None,
            "leaf_elimination_cnots_on_solved": round(float(leaf[solved].mean()), 3) if solved.any() else None,
            "H_on_solved": round(float(best_view[solved].mean()), 3) if solved.any() else None,
            "descent_singles_on_solved": round(float(descent.singles[solved].mean()), 3) if solved.any() else None,
            "mean_abs_V_minus_descent_on_solved": round(float(np.abs(
                descent.start_values[solved] - descent.cnots[solved] - descent.singles[solved] / CX_COST).mean()), 3)
            if solved.any() else None,
            "descent_better_than_leaf_elimination": int((descent.cnots[solved] < leaf[solved]).sum()),
        }))


def expert_report(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    """The expert's own attempts (one each) on uniform targets, beside leaf elimination: how far ahead of
    its policies the teacher is."""
    from training.clifford.expert import expert_attempts, leaf_elimination_cnots

    for model_id in parse_ids(args.ids):
        model = model_spec(model_id)
        targets = random_cliffords(model.qubits, args.targets, TEST_SEED + model_id)
        solved, cnots, steps = expert_attempts(model, targets, args.expert == "dressed",
                                               np.random.default_rng(args.seed), args.expert_views)
        leaf = leaf_elimination_cnots(model, targets).astype(float)
        print(json.dumps({
            "model": model.name, "expert": args.expert, "views": args.expert_views, "targets": len(targets),
            "solved": f"{int(solved.sum())}/{len(targets)}",
            "expert_cnots_on_solved": round(float(cnots[solved].mean()), 3) if solved.any() else None,
            "leaf_elimination_cnots_on_solved": round(float(leaf[solved].mean()), 3) if solved.any() else None,
            "ratio_on_solved": round(float(cnots[solved].mean() / leaf[solved].mean()), 4) if solved.any() else None,
            "mean_steps": round(float(steps.mean()), 1),
        }))


def agreement_report(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    """How often the committed policy picks one of the expert's good outputs on the expert's own attempts
    and on its own greedy attempts (their first --steps steps)."""
    from training.clifford.expert import policy_agreement

    for model_id in parse_ids(args.ids):
        model = model_spec(model_id)
        network = policy_for_entry(entries[model_id])
        network.load_state_dict(read_weights(entries[model_id].committed_path()))
        network.eval()
        targets = random_cliffords(model.qubits, args.targets, TEST_SEED + model_id)
        report: Dict[str, Any] = {"model": entries[model_id].name, "expert": args.expert, "steps": args.steps}
        for driver in ("expert", "policy"):
            report[f"{driver}_attempts"] = policy_agreement(
                model, lambda obs: greedy_outputs(network, obs, model.qubits), targets, args.expert == "dressed",
                driver == "policy", args.steps, np.random.default_rng(args.seed))
        print(json.dumps(report))


def figures_of(entry: CatalogueEntry, model_id: int, blob: bytes, args: argparse.Namespace) -> Figures:
    model = model_spec(model_id)
    network = policy_for_entry(entry)
    network.load_state_dict(decode_safetensors(blob))
    network.eval()
    targets = random_cliffords(model.qubits, args.targets, TEST_SEED + model_id)
    table = table_for(model, args.checkpoints)
    return figures(model, targets, args.attempts, lambda obs: greedy_outputs(network, obs, model.qubits),
                   np.random.default_rng(SAMPLING_SEED + model_id), TEST_SEED + model_id,
                   None if table is None else table.cnots_of(targets))


def use_final(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    """Makes a run's final network its candidate. Validation ranks by mean CNOTs on 100 targets, so it can keep
    an early network that finishes fewer attempts; the final one is often the more reliable (5qL: single-attempt
    success 0.79 against 0.63 on 300 targets) and `promote` then judges it on its own 1000."""
    for model_id in parse_ids(args.ids):
        entry = entries[model_id]
        state = load_checkpoint(checkpoint_path(FAMILY, entry.name, args.checkpoints))
        if state is None:
            raise SystemExit(f"{entry.name}: no checkpoint to take the final network from")
        network = policy_for_entry(entry)
        network.load_state_dict(state["network"])
        write_weights(candidate_path(entry, args.checkpoints, FAMILY), entry, network.state_dict())
        log(f"{entry.name}: the network of step {state['step']} is now the candidate")


def calibrate(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    # With --split-leaves a gate on a leaf and one on an inner qubit get offsets of their own; tree
    # symmetries map leaves to leaves, so every output keeps one class.
    names = ("h leaf", "h inner", "s leaf", "s inner") if args.split_leaves else ("h", "s")

    def setup(model_id: int, entry: CatalogueEntry):
        model = model_spec(model_id)
        n = model.qubits
        targets = random_cliffords(n, args.targets, CALIBRATION_SEED + model_id)
        network = policy_for_entry(entry)
        network.eval()

        def judge(tensors) -> Figures:
            network.load_state_dict(tensors)
            return figures(model, targets, args.attempts, lambda obs: greedy_outputs(network, obs, n),
                           np.random.default_rng(SAMPLING_SEED + model_id), CALIBRATION_SEED + model_id)

        if not args.split_leaves:
            return output_groups(model.kinds, model.act_perms, (KINDS["h"], KINDS["s"])), judge
        leaf = np.bincount(model.edges.reshape(-1), minlength=n)[model.first] == 1
        classes = 2 * model.kinds + (~leaf)
        wanted = (2 * KINDS["h"], 2 * KINDS["h"] + 1, 2 * KINDS["s"], 2 * KINDS["s"] + 1)
        return output_groups(classes, model.act_perms, wanted), judge

    calibrate_models(args, entries, FAMILY, FAMILY, names, setup)


def repair(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry, model = entries[model_id], model_spec(model_id)
        blob, commands, step = source_weights(entry, args, FAMILY, "repair")
        network = policy_for_entry(entry)
        network.load_state_dict(decode_safetensors(blob))
        config = RepairConfig(rounds=args.rounds, targets=args.targets, updates=args.updates, batch=args.batch,
                              learning_rate=args.learning_rate, margin=args.margin,
                              cancel_weight=args.cancel_weight, step_cap=args.step_cap, singles=args.singles,
                              seed=args.seed + model_id)
        history = repair_policy(network, model, config, report=lambda record: log(f"{entry.name}: {record}"))
        write_weights(candidate_path(entry, args.checkpoints, FAMILY), entry, network.state_dict())
        # The source's lineage and step go along, so that promote records them like a run's.
        save_checkpoint(checkpoint_path(FAMILY, entry.name, args.checkpoints),
                        {"commands": commands + [command_line(FAMILY)], "step": step, "repair": history})
        log(f"{entry.name}: repaired candidate in {args.checkpoints}")


def harness(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    from benchmarks import clifford as bench
    from benchmarks import zoo_models
    from benchmarks.common import Settings
    from benchmarks.worker import ModuleWorker

    settings = Settings(quick=False, seed=args.seed, samples=args.samples, timeout=args.timeout, give_up_after=3,
                        output=Path("/dev/null"), cache=Path("/dev/null"), plots=False, progress=False)
    worker = ModuleWorker(zoo_models.setup_clifford)
    zoo = {model.name: model for model in zoo_models.models(FAMILY)}
    try:
        for model_id in parse_ids(args.ids):
            row = bench._run_model(zoo[entries[model_id].name], settings, worker)
            summary: Dict[str, Any] = {"model": entries[model_id].name, "trained": row.trained}
            for name, method in row.methods.items():
                summary[name] = {
                    "success": f"{method.succeeded}/{method.attempted}",
                    **{metric: round(float(np.mean(values)), 4) for metric, values in method.metrics.items()
                       if metric in ("cx_count", "cx_depth", "depth")},
                }
                if name == "korvex" and method.times:
                    summary[name]["median_seconds"] = round(float(np.median(method.times)), 5)
                if method.failures:
                    summary[name]["failures"] = method.failures
            summary["ratio_to_best_classical"] = row.ratio()
            print(json.dumps(summary))
    finally:
        worker.stop()


def main(argv: Optional[List[str]] = None) -> int:
    parser, commands = family_parser(FAMILY, __doc__)

    train_parser = commands.add_parser("train")
    train_parser.add_argument("--ids", required=True, help="model positions in the catalogue, e.g. 0-2")
    train_parser.add_argument("--steps", type=int, default=12_000, help="total optimiser steps per model")
    train_parser.add_argument("--batch", type=int, default=1024)
    train_parser.add_argument("--learning-rate", type=float, default=1e-3)
    train_parser.add_argument("--eval-every", type=int, default=500)
    train_parser.add_argument("--eval-targets", type=int, default=300, help="validation targets")
    add_run_options(train_parser)
    train_parser.add_argument("--method", choices=("auto", "exact", "expert"), default="auto",
                              help="exact optimal labels (up to 3 qubits; auto's choice there) or the expert")
    train_parser.add_argument("--expert-states", type=int, default=256, help="expert attempts in flight")
    train_parser.add_argument("--own-from", type=float, default=0.4,
                              help="share of the steps after which the policy drives most attempts")
    train_parser.add_argument("--own-share", type=float, default=0.8, help="share of steps the policy drives then")
    train_parser.add_argument("--reuse", type=float, default=4.0, help="trained samples per labelled state")
    train_parser.add_argument("--buffer", type=int, default=50_000,
                              help="labelled states kept; small, so the policy's own recent states dominate")
    train_parser.add_argument("--retry-failed", type=int, default=0,
                              help="times an attempt that ran out of steps restarts from its target once the "
                                   "policy drives")
    train_parser.add_argument("--loop-records", type=int, default=0,
                              help="record a state an attempt comes back to this many more times, each under a "
                                   "fresh symmetry and side")
    train_parser.add_argument("--attempt-steps", type=int, default=None,
                              help="end each training attempt after this many steps (default: the zoo's step "
                                   "limit), so a wandering policy's loops do not fill the buffer")
    train_parser.add_argument("--break-loops", action="store_true",
                              help="the expert takes the step from a state its attempt comes back to")
    train_parser.add_argument("--init-from", type=int, default=None,
                              help="without a checkpoint, start from this model's candidate (else its committed "
                                   "weights): a model of the same size, or a smaller tree placed on this one")
    train_parser.add_argument("--expert", choices=("leaf", "dressed", "value"), default="leaf",
                              help="label with the one-step values of leaf elimination, of leaf elimination that "
                                   "also picks each leaf's single-qubit dressing (needs the probe), or of the "
                                   "size's value network")
    train_parser.add_argument("--expert-views", type=int, default=0,
                              help="the expert's minimum over this many symmetries of the canonical views of a "
                                   "tableau and its inverse (0: over every view of both); fewer are cheaper on "
                                   "trees with many symmetries")
    train_parser.add_argument("--regret-weight", type=float, default=0.0,
                              help="with a leaf-elimination expert: add this times the expected regret (in CNOTs "
                                   "by the lookahead) to the loss")
    train_parser.add_argument("--single-penalty", type=float, default=0.0,
                              help="add this times the probability of a single-qubit gate outside the good set "
                                   "to the loss: greedy attempts loop on such gates")
    train_parser.add_argument("--average-decay", type=float, default=0.0,
                              help="also validate an exponential average of the weights with this decay "
                                   "per update (0: off); the better of the two can be the candidate")
    train_parser.add_argument("--margin", type=float, default=0.3,
                              help="with --expert value: moves within this many CNOTs of the best are good")
    train_parser.add_argument("--value-checkpoint", type=Path, default=None,
                              help="the value network (default: the size's train-value checkpoint)")
    add_success_arguments(train_parser, "target")
    train_parser.add_argument("--success-states", type=int, default=256, help="those attempts in flight")
    train_parser.add_argument("--success-advances", type=int, default=4,
                              help="steps those attempts take per optimiser step")
    train_parser.add_argument("--success-buffer", type=int, default=50_000, help="states of kept successes kept")

    value_parser = commands.add_parser("train-value")
    value_parser.add_argument("--qubits", type=int, required=True, help="6 to 9 (smaller sizes have exact tables "
                              "or leaf elimination's labels)")
    value_parser.add_argument("--ids", default=None, help="a subset of that size's models (default: all)")
    value_parser.add_argument("--steps", type=int, default=40_000)
    value_parser.add_argument("--batch", type=int, default=512)
    value_parser.add_argument("--eval-every", type=int, default=1_000)
    value_parser.add_argument("--eval-targets", type=int, default=100)
    value_parser.add_argument("--uniform-pool", type=int, default=4096, help="uniform Cliffords drawn once")
    value_parser.add_argument("--double-estimate", action="store_true",
                              help="targets take the trained network's best move, valued by the lagging copy")
    value_parser.add_argument("--policy-walkers", action="store_true",
                              help="trees with a candidate policy feed V the policy's own attempts")
    value_parser.add_argument("--target-sync", type=int, default=250,
                              help="steps between syncs of the lagging copy (sooner when V fits its targets)")
    add_run_options(value_parser, time_budget_help="seconds")

    report_parser = commands.add_parser("value-report")
    report_parser.add_argument("--ids", required=True)
    report_parser.add_argument("--targets", type=int, default=200)
    report_parser.add_argument("--move-limit", type=int, default=100, help="CNOT moves before a descent gives up")
    report_parser.add_argument("--value-checkpoint", type=Path, default=None)

    expert_parser = commands.add_parser("expert-report")
    expert_parser.add_argument("--ids", required=True)
    expert_parser.add_argument("--targets", type=int, default=40)
    expert_parser.add_argument("--expert", choices=("leaf", "dressed"), default="dressed")
    expert_parser.add_argument("--seed", type=int, default=1, help="the expert's choices and draws")
    expert_parser.add_argument("--expert-views", type=int, default=0, help="as for train")

    agreement_parser = commands.add_parser("agreement-report")
    agreement_parser.add_argument("--ids", required=True)
    agreement_parser.add_argument("--targets", type=int, default=40)
    agreement_parser.add_argument("--steps", type=int, default=300, help="steps of each attempt looked at")
    agreement_parser.add_argument("--expert", choices=("leaf", "dressed"), default="dressed")
    agreement_parser.add_argument("--seed", type=int, default=1, help="the draws and the expert's choices")

    add_judging_commands(commands, targets=1000, step_limited=True)

    harness_parser = commands.add_parser("harness")
    harness_parser.add_argument("--ids", required=True)
    harness_parser.add_argument("--samples", type=int, default=100)
    harness_parser.add_argument("--seed", type=int, default=2026, help="the harness's seed")
    harness_parser.add_argument("--timeout", type=float, default=60.0, help="seconds per module call")

    calibrate_parser = add_calibrate_command(commands, targets=200,
                                             targets_help="uniform Cliffords of the calibration seed")
    calibrate_parser.add_argument("--split-leaves", action="store_true",
                                  help="separate offsets for gates on leaves and on inner qubits")

    defaults = RepairConfig()
    repair_parser = add_repair_command(commands, defaults)
    repair_parser.add_argument("--targets", type=int, default=defaults.targets,
                               help="fresh uniform Cliffords per round, one greedy attempt each")
    repair_parser.add_argument("--margin", type=float, default=defaults.margin,
                               help="logits the best cancelling output is held below the best other")
    repair_parser.add_argument("--cancel-weight", type=float, default=defaults.cancel_weight,
                               help="weight of that hinge beside the distillation of the source's outputs")
    repair_parser.add_argument("--step-cap", type=int, default=None,
                               help="steps of each attempt whose states are kept (default: a third of the step limit)")
    repair_parser.add_argument("--singles", action="store_true",
                               help="also hold back h and s gates that cancel an earlier one on the drawn side")

    final_parser = commands.add_parser("use-final")
    final_parser.add_argument("--ids", required=True)

    handlers = {"train": train, **judging_commands(FAMILY, FAMILY, figures_of), "harness": harness,
                "use-final": use_final, "calibrate": calibrate, "train-value": train_value_command,
                "value-report": value_report, "expert-report": expert_report,
                "agreement-report": agreement_report, "repair": repair}
    return run_command(parser, argv, FAMILY, handlers)


if __name__ == "__main__":
    sys.exit(main())
