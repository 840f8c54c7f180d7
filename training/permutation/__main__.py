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
import sys
from typing import List, Optional, Tuple

import numpy as np

from training.catalogue import CatalogueEntry
from training.cli import (
    add_judging_commands,
    add_run_options,
    candidate_path,
    checkpoint_state,
    evaluate_models,
    family_parser,
    parse_ids,
    promote_candidate,
    run_command,
    start_run,
)
from training.permutation.cloning import CloningConfig, train_cloning
from training.permutation.environment import model_spec, random_permutations
from training.permutation.rollout import Figures, figures, greedy_chooser
from training.permutation.search import SearchConfig, train_search
from training.policy import policy_for_entry
from training.weights import decode_safetensors

FAMILY = "permutation"
# Test targets: model i uses seed TEST_SEED + i; training and validation draw from other seeds.
TEST_SEED = 90_000
SAMPLING_SEED = 91_000


def train(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry, model_entry = entries[model_id], model_spec(model_id)
        network = policy_for_entry(entry)
        run = start_run(network, entry, args, FAMILY, FAMILY)
        if args.method == "search":
            search = SearchConfig(rounds=args.rounds, targets=args.search_targets, attempts=args.attempts,
                                  teacher_attempts=args.teacher_attempts, temperature=args.temperature,
                                  batch=args.batch, learning_rate=args.learning_rate, time_budget=args.time_budget,
                                  eval_every=args.eval_every, eval_targets=args.eval_targets,
                                  seed=args.seed + model_id, depth_slack=args.depth_slack or None,
                                  select_depth=args.select_depth, teacher=args.teacher, plan_tries=args.plan_tries,
                                  push_share=args.push_share)
            final = train_search(network, model_entry, search, run.checkpoint, run.resume, run.export, run.commands)
        else:
            config = CloningConfig(steps=args.steps, batch=args.batch, time_budget=args.time_budget,
                                   eval_every=args.eval_every, eval_targets=args.eval_targets,
                                   teacher_share=args.teacher_share, seed=args.seed + model_id,
                                   teacher=args.teacher, push_share=args.push_share, depth_slack=args.depth_slack,
                                   select_depth=args.select_depth, pool=args.pool,
                                   plan_tries=args.plan_tries, replan_tries=args.replan_tries)
            final = train_cloning(network, model_entry, config, run.checkpoint, run.resume, run.export, run.commands)
        run.finish(network, final["best_state"], final["best_figures"])


def figures_of(entry: CatalogueEntry, model_id: int, blob: bytes, args: argparse.Namespace) -> Figures:
    model_entry = model_spec(model_id)
    network = policy_for_entry(entry)
    network.load_state_dict(decode_safetensors(blob))
    network.eval()
    targets = random_permutations(model_entry.qubits, args.targets, TEST_SEED + model_id)
    return figures(model_entry, targets, args.attempts, greedy_chooser(network),
                   np.random.default_rng(SAMPLING_SEED + model_id), TEST_SEED + model_id)


def evaluate_command(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    evaluate_models(args, entries, FAMILY, lambda entry, model_id, blob: figures_of(entry, model_id, blob, args))


def promote(args: argparse.Namespace, entries: List[CatalogueEntry]) -> None:
    for model_id in parse_ids(args.ids):
        entry = entries[model_id]

        def judge(candidate: bytes, baseline: bytes) -> Tuple[Figures, Figures]:
            return figures_of(entry, model_id, candidate, args), figures_of(entry, model_id, baseline, args)

        promote_candidate(entry, candidate_path(entry, args.checkpoints, FAMILY), entry.name, FAMILY, judge,
                          checkpoint_state(FAMILY, entry, args.checkpoints))


def main(argv: Optional[List[str]] = None) -> int:
    parser, commands = family_parser(FAMILY, __doc__)

    train_parser = commands.add_parser("train")
    train_parser.add_argument("--ids", required=True, help="model positions in the catalogue, e.g. 0-1")
    train_parser.add_argument("--steps", type=int, default=20_000, help="total optimiser steps per model")
    train_parser.add_argument("--batch", type=int, default=512)
    train_parser.add_argument("--eval-every", type=int, default=1000)
    train_parser.add_argument("--eval-targets", type=int, default=200, help="validation targets")
    train_parser.add_argument("--teacher-share", type=float, default=0.5,
                              help="share of rollout steps the teacher drives")
    add_run_options(train_parser)
    train_parser.add_argument("--teacher", choices=("rule", "planner", "table"), default="rule",
                              help="cloning: the state-only rule, the first layer of a whole plan, "
                                   "or the exact table of a short line; search: rule or planner for its "
                                   "teacher attempts")
    train_parser.add_argument("--pool", type=int, default=256, help="cloning: attempts in flight")
    train_parser.add_argument("--plan-tries", type=int, default=10, help="planner: plans per target, best kept")
    train_parser.add_argument("--replan-tries", type=int, default=3,
                              help="planner: plans after the policy leaves the plan, best kept")
    train_parser.add_argument("--push-share", type=float, default=0.3,
                              help="planner: how often a critical token pushes another aside")
    train_parser.add_argument("--depth-slack", type=int, default=0,
                              help="planner: keep the plan with the fewest swaps among those at most this "
                                   "many layers deeper than the shallowest; search: imitate such an attempt")
    train_parser.add_argument("--select-depth", type=float, default=None,
                              help="rank candidates by swaps among those whose mean depth is at most "
                                   "this (default: depth first, then swaps)")
    train_parser.add_argument("--method", choices=("cloning", "search"), default="cloning",
                              help="clone the teacher, or imitate the best of many own attempts")
    train_parser.add_argument("--rounds", type=int, default=1000, help="search: rounds of attempts and updates")
    train_parser.add_argument("--search-targets", type=int, default=16, help="search: targets per round")
    train_parser.add_argument("--attempts", type=int, default=16, help="search: attempts per target")
    train_parser.add_argument("--teacher-attempts", type=int, default=4,
                              help="search: attempts per target the teacher drives")
    train_parser.add_argument("--temperature", type=float, default=1.0, help="search: Gumbel noise scale")
    train_parser.add_argument("--learning-rate", type=float, default=3e-4, help="search: Adam step size")

    add_judging_commands(commands, targets=500)
    return run_command(parser, argv, FAMILY, {"train": train, "evaluate": evaluate_command, "promote": promote})


if __name__ == "__main__":
    sys.exit(main())
