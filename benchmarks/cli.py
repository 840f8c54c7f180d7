"""`python -m benchmarks [family ...] [--quick]`: run, verify, compare, write JSON and PNG per family."""

from __future__ import annotations

import argparse
import importlib
import sys
import time
from pathlib import Path
from typing import Callable, Dict, FrozenSet, List, Optional, Sequence

from .common import REPOSITORY, EngineMissing, FamilyResult, Settings, write_json
from .runner import BenchmarkFault

# Family name -> module with run(settings) -> FamilyResult, in the order they run.
FAMILIES: Dict[str, str] = {
    "linear_function": "benchmarks.linear",
    "permutation": "benchmarks.permutation",
    "clifford": "benchmarks.clifford",
    "pauli_network": "benchmarks.pauli",
    "routing": "benchmarks.routing",
}
ALIASES = {"linear": "linear_function", "pauli": "pauli_network", "perm": "permutation"}


def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m benchmarks",
        description="Benchmark korvex against classical baselines on seeded random targets; every result "
                    "is verified independently and a wrong circuit fails the run.")
    parser.add_argument("families", nargs="*", metavar="family",
                        help=f"families to run (default: all): {', '.join(FAMILIES)}")
    parser.add_argument("--quick", action="store_true", help="a few seconds per family (the CI smoke test)")
    parser.add_argument("--seed", type=int, default=2026, help="seed of every target (default 2026)")
    parser.add_argument("--samples", type=int, default=None, help="targets per row (default: per family and mode)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds per module call before it counts as failed (default 10, quick 0.5)")
    parser.add_argument("--give-up-after", type=int, default=3,
                        help="consecutive timeouts after which a row's remaining targets are skipped (default 3)")
    parser.add_argument("--output", type=Path, default=REPOSITORY / "bench-results", help="results folder")
    parser.add_argument("--cache", type=Path, default=REPOSITORY / "build" / "bench-cache",
                        help="folder of cached tables (optimal CNOT counts)")
    parser.add_argument("--no-plots", action="store_true", help="write the JSON files only")
    parser.add_argument("--no-progress", action="store_true", help="no progress bars")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    parser.add_argument("--models", default=None,
                        help="comma-separated model names (linear functions: ids) whose rows run; "
                             "the routing family has no models and ignores it")
    return parser.parse_args(argv)


def resolve_families(names: Sequence[str]) -> List[str]:
    chosen = []
    for name in names or list(FAMILIES):
        name = ALIASES.get(name, name)
        if name not in FAMILIES:
            raise SystemExit(f"unknown family {name!r}; choose from {', '.join(FAMILIES)}")
        if name not in chosen:
            chosen.append(name)
    return chosen


def _model_names(text: Optional[str]) -> Optional[FrozenSet[str]]:
    if text is None:
        return None
    names = frozenset(name.strip() for name in text.split(",") if name.strip())
    if not names:
        raise SystemExit("--models names no model")
    return names


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = parse_arguments(argv)
    settings = Settings(
        quick=arguments.quick,
        seed=arguments.seed,
        samples=arguments.samples,
        timeout=arguments.timeout if arguments.timeout is not None else (0.5 if arguments.quick else 10.0),
        give_up_after=max(1, arguments.give_up_after),
        output=arguments.output,
        cache=arguments.cache,
        plots=not arguments.no_plots,
        progress=not arguments.no_progress and sys.stderr.isatty(),
        models=_model_names(arguments.models),
    )
    from . import report

    faults: List[str] = []
    timings: List[str] = []
    for family in resolve_families(arguments.families):
        start = time.perf_counter()
        run: Callable[[Settings], FamilyResult] = importlib.import_module(FAMILIES[family]).run
        try:
            result = run(settings)
        except EngineMissing as missing:
            result = FamilyResult(family, [], time.perf_counter() - start, skipped=str(missing))
        except BenchmarkFault as fault:
            faults.append(f"{family}: {fault}")
            print(f"== {family}: FAILED\n   {fault}", file=sys.stderr, flush=True)
            continue
        result.seconds = time.perf_counter() - start
        timings.append(f"{family} {result.seconds:.1f} s")
        content = result.to_json(settings)
        write_json(settings.output / f"{family}.json", content)
        lines = [report.family_text(result, arguments.markdown), f"   results: {settings.output / (family + '.json')}"]
        if settings.plots and result.rows:
            from . import plots

            drawn = plots.draw(content, settings.output / f"{family}.png")
            lines.append(f"   plot: {drawn}" if drawn else "   plot: skipped (matplotlib is not installed)")
        print("\n".join(lines), flush=True)
    if timings:
        print("timings: " + ", ".join(timings))
    if faults:
        print(f"\n{len(faults)} famil{'y' if len(faults) == 1 else 'ies'} FAILED verification or faulted:",
              file=sys.stderr)
        for fault in faults:
            print(f"  {fault}", file=sys.stderr)
        return 1
    return 0
