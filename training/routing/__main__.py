"""python -m training.routing {train,evaluate,promote} ...

train     behaviour cloning of the distance-aware expert (resumes its checkpoint
          training/checkpoints/routing/routing_policy.pt; --fresh starts over)
          and writes the best validated policy to
          training/checkpoints/routing/routing_policy.safetensors;
          --teacher search goes on from that checkpoint by imitating a best-of-K
          segment search with the policy itself (training/routing/search.py);
          --teacher es searches weights around the embedded policy by evolution
          strategies scored by the engine's own runs (training/routing/evolution.py,
          checkpoint training/checkpoints/routing/routing_policy.es.pt);
          --teacher lookahead clones the lookahead teacher (training/routing/teacher.py)
          from the embedded policy, with a share of expert episodes (checkpoint
          training/checkpoints/routing/routing_policy.lookahead.pt)
measure-teacher  the lookahead teacher as a router against SABRE on held-out circuits
measure-rollouts the rollout router (one step of policy improvement over the embedded
          policy) against SABRE on held-out circuits
search-rules a random search over per-slot rules (training/routing/rules.py) against the
          embedded policy, the best of them scored again on fresh circuits
evaluate  the benchmark harness's routing family for the committed policy and
          the candidate (route with runs=8 against SABRE with 8 trials on the
          trivial layout, transpile at SABRE layout-and-routing's time), on
          circuits the trainer never sees
promote   evaluates, and commits the candidate into models/ with its manifest
          record only when its route beats the committed policy's on every map
          (or, with nothing committed, the greedy start's)

--checkpoints DIR keeps every checkpoint, candidate and evaluation of the run
under DIR/routing/ instead of training/checkpoints/routing/, so a trial
leaves the main line's files alone.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any, Dict

import torch

from training import cli
from training.catalogue import CHECKPOINTS, family_entries
from training.checkpoints import checkpoint_path
from training.manifest import commit_weights
from training.progress import log
from training.routing.cloning import CloningConfig, train_cloning
from training.routing.evaluation import evaluate, greedy_blob
from training.routing.evolution import EvolutionConfig, train_evolution
from training.routing.rules import search_rules
from training.routing.search import SearchConfig, train_search
from training.routing.teacher import TeacherSettings, measure, measure_rollouts
from training.weights import write_weights

FAMILY = "routing"


def entry():
    return family_entries(FAMILY)[0]


def candidate_path(root: Path = CHECKPOINTS) -> Path:
    return cli.candidate_path(entry(), root, FAMILY)


def export(network, path) -> bytes:
    return write_weights(path, entry(), network.tensors())


def embedded_blob() -> bytes:
    committed = entry().committed_path()
    return committed.read_bytes() if committed.exists() else greedy_blob()


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m training.routing")
    parser.add_argument("command", choices=["train", "evaluate", "promote", "measure-teacher", "measure-rollouts",
                                            "search-rules"])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--checkpoints", type=Path, default=CHECKPOINTS,
                        help="folder of checkpoints, candidates and evaluations (a trial beside the main line)")
    parser.add_argument("--minutes", type=float, default=10.0, help="training time of this run")
    parser.add_argument("--fresh", action="store_true")
    parser.add_argument("--teacher", choices=["expert", "search", "es", "lookahead"], default="expert")
    parser.add_argument("--policy-mix", type=float, default=0.0, help="share of roll-in steps the policy takes")
    parser.add_argument("--search-samples", type=int, default=32, help="search samples per segment")
    parser.add_argument("--window", type=int, default=8, help="lookahead layers per search segment (0: whole)")
    lookahead = TeacherSettings()
    parser.add_argument("--depth", type=int, default=lookahead.depth, help="lookahead: swaps per sequence")
    parser.add_argument("--width", type=int, default=lookahead.width, help="lookahead: continuations searched")
    parser.add_argument("--distance-weight", type=float, default=lookahead.distance_weight,
                        help="lookahead: two-qubit gates per unit of window distance")
    parser.add_argument("--layer-decay", type=float, default=lookahead.layer_decay,
                        help="lookahead: weight ratio of successive layers")
    parser.add_argument("--no-merge-discount", action="store_true",
                        help="lookahead: price every swap at three gates (the policy cannot see merges)")
    parser.add_argument("--expert-share", type=float, default=0.2, help="lookahead: share of expert episodes")
    parser.add_argument("--learning-rate", type=float, default=3e-4, help="lookahead: Adam's step size")
    parser.add_argument("--per-map", type=int, default=12, help="measure-teacher, measure-rollouts: circuits per map")
    parser.add_argument("--rollouts", type=int, default=8, help="measure-rollouts: greedy runs per candidate")
    es = EvolutionConfig()
    parser.add_argument("--subspace", default=es.subspace, help="es: comma list of layers, units, all")
    parser.add_argument("--pairs", type=int, default=es.pairs, help="es: antithetic pairs per generation")
    parser.add_argument("--sigma", type=float, default=es.sigma, help="es: perturbation size")
    parser.add_argument("--es-rate", type=float, default=es.learning_rate, help="es: Adam's step size")
    parser.add_argument("--circuits", type=int, default=es.circuits, help="es: circuits per generation")
    parser.add_argument("--runs", type=int, default=es.runs, help="es: seeded runs per circuit")
    parser.add_argument("--fitness", choices=["best", "mean"], default=es.fitness, help="es: of a circuit's runs")
    parser.add_argument("--workers", type=int, default=es.workers,
                        help="es: processes routing the population; measure-rollouts, search-rules: processes routing "
                             "the circuits")
    parser.add_argument("--draws", type=int, default=400, help="search-rules: rules drawn")
    parser.add_argument("--samples", type=int, default=None, help="random circuits per harness row (default 10)")
    parser.add_argument("--quick", action="store_true", help="evaluate on the harness's quick grid")
    parser.add_argument("--train-command", default="", help="the training command to record on promotion")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    settings = TeacherSettings(args.depth, args.width, args.distance_weight, args.layer_decay,
                               not args.no_merge_discount)
    if args.command == "measure-rollouts":
        print(json.dumps(measure_rollouts(args.per_map, args.rollouts, embedded_blob(), args.workers), indent=1))
        return 0
    if args.command == "search-rules":
        print(json.dumps(search_rules(embedded_blob(), args.draws, args.workers), indent=1))
        return 0
    if args.command == "measure-teacher":
        print(json.dumps(measure(settings, args.per_map, 8, embedded_blob()), indent=1))
        return 0
    if args.command == "train":
        checkpoint = checkpoint_path(FAMILY, entry().name, args.checkpoints)
        if args.teacher == "es":
            config = EvolutionConfig(minutes=args.minutes, subspace=args.subspace, pairs=args.pairs,
                                     sigma=args.sigma, learning_rate=args.es_rate, circuits=args.circuits,
                                     runs=args.runs, fitness=args.fitness, workers=args.workers)
            summary = train_evolution(config, checkpoint_path(FAMILY, entry().name + ".es", args.checkpoints),
                                      candidate_path(args.checkpoints), export, args.fresh, embedded_blob())
        elif args.teacher == "lookahead":
            config = CloningConfig(minutes=args.minutes, teacher=settings, expert_share=args.expert_share,
                                   learning_rate=args.learning_rate, validation_circuits=64)
            summary = train_cloning(config, checkpoint_path(FAMILY, entry().name + ".lookahead", args.checkpoints),
                                    candidate_path(args.checkpoints), export, args.fresh, embedded_blob())
        elif args.teacher == "search":
            config = SearchConfig(minutes=args.minutes, samples=args.search_samples, window=args.window)
            summary = train_search(config, checkpoint, candidate_path(args.checkpoints), export, args.fresh)
        else:
            config = CloningConfig(minutes=args.minutes, policy_mix=args.policy_mix)
            summary = train_cloning(config, checkpoint, candidate_path(args.checkpoints), export, args.fresh)
        log(f"routing: {json.dumps(summary)}")
        return 0
    # The greedy start only stands in while nothing is committed.
    blobs = {"committed": entry().committed_path().read_bytes()} if entry().committed_path().exists() \
        else {"greedy": greedy_blob()}
    blobs["candidate"] = candidate_path(args.checkpoints).read_bytes()
    figures = evaluate(blobs, args.quick, args.samples, args.checkpoints / FAMILY / "bench")
    print(json.dumps(figures, indent=1))
    if args.command == "evaluate":
        return 0
    # A candidate replaces what the build embeds today only when its route beats it on every map.
    better = all(row["candidate"] < row[name] for row in figures.values() for name in blobs if name != "candidate")
    if not better:
        log("routing: the candidate does not beat the embedded policy on every map; nothing committed")
        return 1
    record: Dict[str, Any] = {"command": args.train_command, "evaluation": cli.command_line(FAMILY), "figures": figures}
    # The bytes judged above, not the file as it is now: a trainer may have written a new best meanwhile.
    digest = commit_weights(entry(), blobs["candidate"], record)
    log(f"routing: committed {entry().relative_path} sha256 {digest}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
