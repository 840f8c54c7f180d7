"""The held-out comparison is the benchmark harness's routing family itself, run
once per policy file through the training probe: `route` with runs=8 against
Qiskit's SABRE with 8 trials on the trivial layout, and `transpile` at SABRE
layout-and-routing's time, on the harness's circuits (seed 2026 and its row
labels, streams the trainer never draws), every result checked by the harness."""

from __future__ import annotations

import importlib.util
from pathlib import Path
from typing import Any, Dict, Optional

from training.catalogue import CHECKPOINTS, REPOSITORY

HARNESS_SEED = 2026


def greedy_blob() -> bytes:
    """The file the build embeds while no trained policy is committed."""
    module_spec = importlib.util.spec_from_file_location("build_weights", REPOSITORY / "tools" / "build_weights.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.initial_routing_policy()


def harness_settings(quick: bool, samples: Optional[int], output: Path):
    from benchmarks.common import Settings

    return Settings(quick=quick, seed=HARNESS_SEED, samples=samples, timeout=120.0, give_up_after=3,
                    output=output, cache=REPOSITORY / "build" / "bench-cache", plots=False, progress=False)


def evaluate(blobs: Dict[str, bytes], quick: bool, samples: Optional[int] = None,
             output: Path = CHECKPOINTS / "routing" / "bench") -> Dict[str, Dict[str, Any]]:
    """Per map: mean added two-qubit gates of `route` for each policy file and of SABRE, their
    ratios, and the same for `transpile` at SABRE's time; each file's harness results are
    written to `output`/routing-<name>.json."""
    from benchmarks.common import write_json
    from benchmarks.routing import run

    settings = harness_settings(quick, samples, output)
    figures: Dict[str, Dict[str, Any]] = {}
    for name, blob in blobs.items():
        result = run(settings, blob)
        write_json(Path(settings.output) / f"routing-{name}.json", result.to_json(settings))
        for map_name, methods in result.extra["per_map"].items():
            row = figures.setdefault(map_name, {})
            for method, entry in methods.items():
                prefix = "" if method == "route" else f"{method} "
                row[f"{prefix}{name}"] = entry["korvex_added_cx_mean"]
                row[f"{prefix}sabre"] = entry["sabre_added_cx_mean"]
                row[f"{prefix}{name}/sabre"] = entry["ratio"]
                row[f"{prefix}circuits"] = entry["circuits"]
    return figures
