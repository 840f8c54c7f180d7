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
calibrate searches one offset each for the h, s and sx outputs of a trained
          network's last bias (training/calibration.py) with the engine's
          run on networks of its own, and writes the calibrated network as
          the candidate in --checkpoints, for promote to judge
repair    fine-tunes a trained network against undoing its own steps
          (training/pauli/repair.py) and writes it as the candidate in
          --checkpoints, for promote to judge
"""

from __future__ import annotations

import argparse
import sys
from typing import Dict, List, Optional, Tuple

import numpy as np
import torch

from training.calibration import add_calibrate_command, add_repair_command, calibrate_models, output_groups, source_weights
from training.catalogue import MODELS, REPOSITORY, CatalogueEntry
from training.checkpoints import checkpoint_path, family_folder, save_checkpoint
from training.cli import (
    add_judging_commands,
    add_run_options,
    candidate_path,
    checkpoint_state,
    command_line,
    evaluate_models,
    family_parser,
    parse_ids,
    promote_candidate,
    run_command,
    start_run,
)
from training.pauli.cloning import CloningConfig, train_cloning
from training.pauli.environment import FAMILY, ModelSpec, _zoo, model_spec, probe
from training.pauli.repair import RepairConfig, repair_policy
from training.pauli.rollout import Figures, summarise
from training.pauli.transfer import embed_policy
from training.policy import exportable_tensors, policy_for_entry
from training.progress import Progress, log
from training.successes import add_success_arguments
from training.weights import decode_safetensors, encode_safetensors, read_weights, write_weights

# Test networks: model i uses seed TEST_SEED + 100 i + rotations; training and validation draw from other seeds.
TEST_SEED = 90_000
RUN_SEED = 91_000
TEST_ROTATIONS = (4, 8, 16)
# Calibration networks: model i uses seed CALIBRATION_SEED + 100 i + rotations.
CALIBRATION_SEED = 92_000
SINGLE_QUBIT_GATES = ("h", "s", "sx")
# Checkpoints, candidates and logs live in training/checkpoints/pauli/.
FOLDER = family_folder(FAMILY)
MODULE = "pauli"


def relu_policy(entry: CatalogueEntry) -> torch.nn.Sequential:
    return policy_for_entry(entry, torch.nn.ReLU)


def train(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry, model = entries[model_id], model_spec(model_id)
        network = relu_policy(entry)

        def neighbour_start() -> Optional[List[str]]:
            if args.init_from is None:
                return None
            # A trained neighbour on another tree already reads networks and tableaux; cloning then
            # teaches what its outputs mean on this tree. A smaller model is embedded on its own qubits.
            source_entry = entries[args.init_from]
            source = candidate_path(source_entry, args.checkpoints, FOLDER)
            if not source.exists():
                source = source_entry.committed_path(MODELS)
            weights = read_weights(source)
            source_model = model_spec(args.init_from)
            if source_model.qubits != model.qubits:
                weights = embed_policy(weights, source_model, model, network.state_dict())
            network.load_state_dict(weights)
            log(f"{entry.name}: starting from {source}")
            return [f"(started from the weights of {source_entry.name})"]

        run = start_run(network, entry, args, FOLDER, MODULE, warm_start=neighbour_start)
        config = CloningConfig(steps=args.steps, batch=args.batch, pool=args.pool, time_budget=args.time_budget,
                               eval_every=args.eval_every, eval_problems=args.eval_problems,
                               eval_attempts=args.eval_attempts, completions=args.completions,
                               clone_steps=args.clone_steps, teacher_share=args.teacher_share, slack=args.slack,
                               single_qubit_slack=args.single_qubit_slack, loop_records=args.loop_records,
                               lookahead=args.lookahead, expert_window=args.expert_window,
                               warmup_samples=args.warmup_samples, from_best=args.from_best,
                               break_loops=args.break_loops, expert_rows=args.expert_rows,
                               expert_share=args.expert_share, clifford_share=args.clifford_share,
                               success_share=args.success_share, success_margin=args.success_margin,
                               success_best_of=args.success_best_of, reduction_share=args.reduction_share,
                               reduction_updates=args.reduction_updates,
                               policy_temperature=args.policy_temperature,
                               learning_rate=args.learning_rate, updates_per_step=args.updates_per_step,
                               average_decay=args.average_decay,
                               retry_failed=args.retry_failed,
                               seed=args.seed + model_id)
        judge = None
        if args.validate_with_engine:
            def judge(policy: torch.nn.Module, problems: Dict[int, list], entry=entry, model=model) -> Figures:
                blob = encode_safetensors(entry, exportable_tensors(policy))
                return problem_figures(model, blob, problems, args.eval_attempts)

        final = train_cloning(network, model, config, run.checkpoint, run.resume, run.export, run.commands, judge)
        run.finish(network, final["best_state"], final["best_figures"])


def test_networks(model: ModelSpec, count: int, seed: int = TEST_SEED) -> Dict[int, list]:
    """The harness's kind of network (rotations, then a random Clifford) on seeds training never uses."""
    sys.path.insert(0, str(REPOSITORY))
    from benchmarks.pauli import random_network

    networks: Dict[int, list] = {}
    for rotations in TEST_ROTATIONS:
        rng = np.random.default_rng(seed + 100 * model.model_id + rotations)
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
    problems = {rotations: [convert.pauli_network_input(network.labels, network.clifford) for network in group]
                for rotations, group in networks.items()}
    return problem_figures(model, blob, problems, num_runs, classical)


def problem_figures(model: ModelSpec, blob: bytes, problems: Dict[int, list], num_runs: int,
                    classical: Optional[Dict[int, List[int]]] = None) -> Figures:
    """`run(model, num_runs, ...)` of the engine on (tableau, labels) problems, per rotation count."""
    act_gates, valid_perms, act_perms = model.gate_tables()
    groups: Dict[int, List[Optional[int]]] = {}
    progress = Progress(f"{model.name} run", total=sum(len(group) for group in problems.values()))
    for rotations, group in problems.items():
        groups[rotations] = []
        for index, (tableau, labels) in enumerate(group):
            records = probe().run(blob, act_gates, valid_perms, act_perms, model.qubits, model.step_limit,
                                  model.horizon, num_runs, bytes(bytearray(tableau)), labels,
                                  RUN_SEED + 1000 * rotations + index)
            groups[rotations].append(None if records is None else sum(1 for r in records if r[0] == "cx"))
            progress.update(1)
    progress.close()
    return summarise(groups, num_runs, classical)


def evaluate_command(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    def figures_of(entry: CatalogueEntry, model_id: int, blob: bytes) -> Figures:
        model = model_spec(model_id)
        networks = test_networks(model, args.targets)
        return engine_figures(model, blob, networks, args.attempts, classical_counts(model, networks))

    evaluate_models(args, entries, FOLDER, figures_of)


def promote(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry, model = entries[model_id], model_spec(model_id)

        def judge(candidate: bytes, baseline: bytes) -> Tuple[Figures, Figures]:
            networks = test_networks(model, args.targets)
            classical = classical_counts(model, networks)
            return (engine_figures(model, candidate, networks, args.attempts, classical),
                    engine_figures(model, baseline, networks, args.attempts, classical))

        promote_candidate(entry, candidate_path(entry, args.checkpoints, FOLDER), entry.name, MODULE, judge,
                          checkpoint_state(FOLDER, entry, args.checkpoints), unsolved="networks",
                          allow_unsolved=args.allow_unsolved)


def calibrate(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    def setup(model_id: int, entry: CatalogueEntry):
        model = model_spec(model_id)
        networks = test_networks(model, args.targets, CALIBRATION_SEED)
        kinds = [SINGLE_QUBIT_GATES.index(name) if name in SINGLE_QUBIT_GATES else len(SINGLE_QUBIT_GATES)
                 for name, _ in model.act_gates]
        groups = output_groups(kinds, model.act_perms, range(len(SINGLE_QUBIT_GATES)))
        return groups, lambda tensors: engine_figures(model, encode_safetensors(entry, tensors), networks,
                                                      args.attempts)

    calibrate_models(args, entries, FOLDER, MODULE, SINGLE_QUBIT_GATES, setup)


def repair(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry, model = entries[model_id], model_spec(model_id)
        blob, commands, step = source_weights(entry, args, FOLDER, "repair")
        network = relu_policy(entry)
        network.load_state_dict(decode_safetensors(blob))
        config = RepairConfig(rounds=args.rounds, problems=args.problems, updates=args.updates, batch=args.batch,
                              learning_rate=args.learning_rate, margin=args.margin, undo_weight=args.undo_weight,
                              seed=args.seed + model_id)
        history = repair_policy(network, model, config, report=lambda record: log(f"{entry.name}: {record}"))
        write_weights(candidate_path(entry, args.checkpoints, FOLDER), entry, exportable_tensors(network))
        # The source's lineage and step go along, so that promote records them like a run's.
        save_checkpoint(checkpoint_path(FOLDER, entry.name, args.checkpoints),
                        {"commands": commands + [command_line(MODULE)], "step": step, "repair": history})
        log(f"{entry.name}: repaired candidate in {args.checkpoints}")


def main(argv: Optional[List[str]] = None) -> int:
    parser, commands = family_parser(MODULE, __doc__)

    train_parser = commands.add_parser("train")
    train_parser.add_argument("--ids", required=True, help="model positions in the catalogue, e.g. 0-1")
    train_parser.add_argument("--steps", type=int, default=20_000, help="total optimiser steps per model")
    train_parser.add_argument("--batch", type=int, default=256)
    train_parser.add_argument("--learning-rate", type=float, default=1e-3)
    train_parser.add_argument("--pool", type=int, default=32, help="attempts in flight")
    train_parser.add_argument("--completions", type=int, default=16, help="classical completions per action")
    train_parser.add_argument("--clone-steps", type=int, default=None,
                              help="steps during which the expert drives every attempt "
                                   "(default 2000 on 4 qubits, scaled by n squared)")
    train_parser.add_argument("--teacher-share", type=float, default=0.2,
                              help="share of rollout steps the expert drives afterwards")
    train_parser.add_argument("--slack", type=int, default=1,
                              help="cost units above the best within which actions are labelled good")
    train_parser.add_argument("--single-qubit-slack", type=int, default=None,
                              help="slack for h, s and sx labels (default: --slack); 0 keeps a single-qubit gate "
                                   "that a completion absorbs from being labelled good")
    train_parser.add_argument("--lookahead", action="store_true",
                              help="the expert also scores each action through every single-qubit gate after it")
    train_parser.add_argument("--expert-window", type=int, default=0,
                              help="the expert plans with only the first this many pending rotations (0: all); "
                                   "at the model's horizon it sees what the policy sees")
    train_parser.add_argument("--loop-records", type=int, default=1,
                              help="with --break-loops, times a state the policy's attempt comes back to is recorded")
    train_parser.add_argument("--warmup-samples", type=int, default=20_000,
                              help="expert-driven samples gathered before the first update of a run")
    train_parser.add_argument("--break-loops", action="store_true",
                              help="after cloning, the expert takes the step wherever the policy's attempt "
                                   "comes back to a state it visited, which is recorded only once")
    train_parser.add_argument("--expert-rows", type=int, default=8,
                              help="attempts of the pool the expert drives after cloning too")
    train_parser.add_argument("--expert-share", type=float, default=0.25,
                              help="share of every batch drawn from the states of the expert's own attempts")
    add_success_arguments(train_parser, "network")
    train_parser.add_argument("--reduction-share", type=float, default=0.0,
                              help="share of every batch from the policy's own states with every rotation placed, "
                                   "labelled by the expert")
    train_parser.add_argument("--reduction-updates", type=int, default=0,
                              help="further updates per step on batches of those reduction states alone")
    train_parser.add_argument("--updates-per-step", type=int, default=1,
                              help="gradient updates per step, each on its own batch from the buffers")
    train_parser.add_argument("--average-decay", type=float, default=0.0,
                              help="also validate an exponential average of the weights with this decay "
                                   "per update (0: off); the better of the two can be the candidate")
    train_parser.add_argument("--retry-failed", type=int, default=0,
                              help="times a network the policy's attempt failed on is given to it again "
                                   "before a fresh one")
    train_parser.add_argument("--clifford-share", type=float, default=0.0,
                              help="share of training problems that are a random Clifford without rotations")
    train_parser.add_argument("--validate-with-engine", action="store_true",
                              help="validate with the engine's own run on the exported weights (what promote "
                                   "ranks by) rather than batched attempts in the trainer's environment")
    train_parser.add_argument("--init-from", type=int, default=None,
                              help="without a checkpoint, start from this model's candidate, else its "
                                   "committed weights: a same-sized one, or a smaller one whose gates the "
                                   "model has on the same qubits")
    train_parser.add_argument("--from-best", action="store_true",
                              help="resume from the best validated weights rather than the last")
    train_parser.add_argument("--eval-every", type=int, default=1_000)
    train_parser.add_argument("--eval-problems", type=int, default=20, help="validation networks per rotation count")
    train_parser.add_argument("--eval-attempts", type=int, default=10)
    add_run_options(train_parser)

    add_judging_commands(commands, targets=30, targets_help="networks per rotation count",
                         attempts_help="num_runs of each engine run", step_limited=True)
    add_calibrate_command(commands, targets=40, targets_help="networks per rotation count")

    defaults = RepairConfig()
    repair_parser = add_repair_command(commands, defaults)
    repair_parser.add_argument("--problems", type=int, default=defaults.problems,
                               help="fresh networks per round, one greedy attempt each")
    repair_parser.add_argument("--margin", type=float, default=defaults.margin,
                               help="logits the undo output is held below the best other output")
    repair_parser.add_argument("--undo-weight", type=float, default=defaults.undo_weight,
                               help="weight of that hinge beside the distillation of the source's outputs")
    return run_command(parser, argv, FAMILY, {"train": train, "evaluate": evaluate_command, "promote": promote,
                                              "calibrate": calibrate, "repair": repair})


if __name__ == "__main__":
    sys.exit(main())
