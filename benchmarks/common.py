"""What every family shares: settings, statistics, verification failures, progress, results files."""

from __future__ import annotations

import json
import math
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, FrozenSet, Iterable, Iterator, List, Optional, Sequence, TypeVar

import numpy as np

REPOSITORY = Path(__file__).resolve().parents[1]
PERCENTILES = (10, 50, 90)

T = TypeVar("T")


@dataclass(frozen=True)
class Settings:
    """How much to run and where to put the results; one instance per invocation."""

    quick: bool
    seed: int
    samples: Optional[int]  # None: the family's own default for the mode
    timeout: float  # seconds allowed for one module call before it counts as a failure
    give_up_after: int  # consecutive timeouts after which the rest of a row is not attempted
    output: Path
    cache: Path
    plots: bool
    progress: bool
    # Model names (linear functions: ids) whose rows run; None runs every model of a family.
    models: Optional[FrozenSet[str]] = None

    def wants(self, name: Any) -> bool:
        return self.models is None or str(name) in self.models

    def count(self, full: int, quick: int) -> int:
        if self.samples is not None:
            return self.samples
        return quick if self.quick else full

    def rng(self, *labels: Any) -> np.random.Generator:
        """A generator for one family and row, fixed by the seed and the labels."""
        key = [self.seed] + [_label_number(label) for label in labels]
        return np.random.default_rng(key)


def _label_number(label: Any) -> int:
    if isinstance(label, (int, np.integer)):
        return int(label)
    # A stable number for a text label (hash() is salted per process).
    return int.from_bytes(str(label).encode("utf-8")[:16].ljust(16, b"\0"), "little") % (2**63)


class VerificationError(AssertionError):
    """A returned circuit does not implement its target, or uses an uncoupled pair."""


class EngineMissing(Exception):
    """The family's engine is not there yet (the module raised NotImplementedError) or cannot be configured."""


def verify(condition: bool, message: "str | Callable[[], str]") -> None:
    """Raises VerificationError unless the condition holds; a callable message is built only then."""
    if not condition:
        raise VerificationError(message() if callable(message) else message)


# --- statistics --------------------------------------------------------------


def summary(values: Sequence[float]) -> Dict[str, Optional[float]]:
    """Mean, percentiles and extremes of a list; None everywhere for an empty list."""
    if len(values) == 0:
        return {"n": 0, "mean": None, "min": None, "max": None, **{f"p{p}": None for p in PERCENTILES}}
    array = np.asarray(values, dtype=float)
    result: Dict[str, Optional[float]] = {"n": int(array.size), "mean": float(array.mean()),
                                          "min": float(array.min()), "max": float(array.max())}
    for p in PERCENTILES:
        result[f"p{p}"] = float(np.percentile(array, p))
    return result


@dataclass
class MethodRecord:
    """Per-case outcomes of one method (the module or a baseline) on one row's targets."""

    name: str
    attempted: int = 0
    succeeded: int = 0
    not_attempted: int = 0
    metrics: Dict[str, List[float]] = field(default_factory=dict)  # metric -> value per successful case
    case_values: Dict[str, List[Optional[float]]] = field(default_factory=dict)  # metric -> value or None per case
    times: List[float] = field(default_factory=list)
    failures: Dict[str, int] = field(default_factory=dict)  # failure text -> count

    def success(self, values: Dict[str, float], seconds: float) -> None:
        self.attempted += 1
        self.succeeded += 1
        for name, value in values.items():
            self.metrics.setdefault(name, []).append(float(value))
            self.case_values.setdefault(name, []).append(float(value))
        self.times.append(seconds)

    def failure(self, reason: str, seconds: Optional[float] = None, metric_names: Iterable[str] = ()) -> None:
        self.attempted += 1
        self.failures[reason] = self.failures.get(reason, 0) + 1
        for name in metric_names:
            self.case_values.setdefault(name, []).append(None)
        if seconds is not None:
            self.times.append(seconds)

    def skipped(self, metric_names: Iterable[str] = ()) -> None:
        self.not_attempted += 1
        for name in metric_names:
            self.case_values.setdefault(name, []).append(None)

    def to_json(self) -> Dict[str, Any]:
        return {
            "attempted": self.attempted,
            "succeeded": self.succeeded,
            "not_attempted": self.not_attempted,
            "success_rate": (self.succeeded / self.attempted) if self.attempted else None,
            "metrics": {name: summary(values) for name, values in self.metrics.items()},
            "time_s": summary(self.times),
            "failures": dict(self.failures),
            "per_case": self.case_values,
        }


def best_per_case(records: Sequence[MethodRecord], metric: str, name: str) -> MethodRecord:
    """A record that holds, case by case, the smallest value among the records (the best classical result)."""
    best = MethodRecord(name)
    columns = [record.case_values.get(metric, []) for record in records]
    length = max((len(column) for column in columns), default=0)
    for index in range(length):
        values = [column[index] for column in columns if index < len(column) and column[index] is not None]
        if values:
            best.success({metric: min(values)}, 0.0)
        else:
            best.failure("no baseline succeeded", metric_names=(metric,))
    best.times = []
    return best


def paired_ratio(module: MethodRecord, baseline: MethodRecord, metric: str) -> Optional[Dict[str, float]]:
    """Mean of the module over mean of the baseline, on the cases where both succeeded."""
    ours = module.case_values.get(metric, [])
    theirs = baseline.case_values.get(metric, [])
    pairs = [(a, b) for a, b in zip(ours, theirs) if a is not None and b is not None]
    if not pairs:
        return None
    mean_ours = sum(a for a, _ in pairs) / len(pairs)
    mean_theirs = sum(b for _, b in pairs) / len(pairs)
    return {
        "cases": len(pairs),
        "module_mean": mean_ours,
        "baseline_mean": mean_theirs,
        "ratio": mean_ours / mean_theirs if mean_theirs else math.inf if mean_ours else 1.0,
    }


# --- rows and family results -----------------------------------------------------


@dataclass
class Row:
    """One line of a family's table: one model (or coupling map) and one target size."""

    label: str
    qubits: int
    trained: Optional[bool]
    parameters: Dict[str, Any]
    methods: Dict[str, MethodRecord]
    primary_metric: str
    depth_metric: Optional[str] = "cx_depth"
    module: str = "korvex"
    reference: Optional[str] = None  # the method the module is compared with (best classical)
    notes: List[str] = field(default_factory=list)

    def ratio(self) -> Optional[Dict[str, float]]:
        if self.reference is None or self.reference not in self.methods:
            return None
        return paired_ratio(self.methods[self.module], self.methods[self.reference], self.primary_metric)

    def to_json(self) -> Dict[str, Any]:
        return {
            "label": self.label,
            "qubits": self.qubits,
            "trained": self.trained,
            "parameters": self.parameters,
            "primary_metric": self.primary_metric,
            "depth_metric": self.depth_metric,
            "module": self.module,
            "reference": self.reference,
            "ratio": self.ratio(),
            "ratios": {name: paired_ratio(self.methods[self.module], record, self.primary_metric)
                       for name, record in self.methods.items() if name != self.module},
            "notes": self.notes,
            "methods": {name: record.to_json() for name, record in self.methods.items()},
        }


@dataclass
class FamilyResult:
    family: str
    rows: List[Row]
    seconds: float
    skipped: Optional[str] = None  # why the family did not run
    notes: List[str] = field(default_factory=list)
    extra: Dict[str, Any] = field(default_factory=dict)

    def to_json(self, settings: Settings) -> Dict[str, Any]:
        return {
            "family": self.family,
            "quick": settings.quick,
            "seed": settings.seed,
            "timeout_s": settings.timeout,
            "commit": git_commit(),
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "python": sys.version.split()[0],
            "seconds": self.seconds,
            "skipped": self.skipped,
            "trained_means": "models/manifest.json of this tree lists a trained file for the model; the module "
                             "under test must be built from the same tree (tools/benchmark.sh rebuilds it)",
            "notes": self.notes,
            "extra": self.extra,
            "rows": [row.to_json() for row in self.rows],
        }


def write_json(path: Path, content: Dict[str, Any]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w", encoding="utf-8") as handle:
        json.dump(content, handle, indent=1)
        handle.write("\n")


def git_commit() -> Optional[str]:
    try:
        out = subprocess.run(["git", "-C", str(REPOSITORY), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    return out.stdout.strip() or None


# --- trained or not ----------------------------------------------------------------


def trained_files() -> set:
    """The weight files with a committed trained version (entries of the manifest's "files")."""
    manifest = REPOSITORY / "models" / "manifest.json"
    try:
        with manifest.open("r", encoding="utf-8") as handle:
            files = json.load(handle).get("files", {})
    except (OSError, ValueError):
        return set()
    return {str(name).strip("/") for name in files}


def is_trained(relative_path: str) -> bool:
    """Whether the manifest lists a trained file for this catalogue path ("folder/name.safetensors")."""
    wanted = relative_path.strip("/")
    return any(name == wanted or name.endswith("/" + wanted) for name in trained_files())


# --- progress and timing ------------------------------------------------------------


def progress(items: Iterable[T], settings: Settings, description: str, total: Optional[int] = None) -> Iterator[T]:
    """A progress bar on standard error when tqdm is installed and progress is wanted."""
    if settings.progress:
        try:
            from tqdm import tqdm
        except ImportError:
            pass
        else:
            yield from tqdm(items, desc=description, total=total, leave=False, dynamic_ncols=True, file=sys.stderr)
            return
    yield from items


def cx_depth(pairs: Iterable[Sequence[int]]) -> int:
    """Layers of a list of two-qubit gates, each gate one layer after the latest on its qubits."""
    level: Dict[int, int] = {}
    depth = 0
    for a, b in pairs:
        layer = max(level.get(a, 0), level.get(b, 0)) + 1
        level[a] = level[b] = layer
        depth = max(depth, layer)
    return depth


def companion():
    """The companion package korvex_zoo: installed, or else from the source tree's python/ folder."""
    try:
        import korvex_zoo
    except ImportError:
        source = REPOSITORY / "python"
        if not (source / "korvex_zoo").is_dir():
            raise EngineMissing("the companion package korvex_zoo is not there") from None
        sys.path.insert(0, str(source))
        try:
            import korvex_zoo
        except ImportError as error:
            raise EngineMissing(f"the companion package korvex_zoo cannot be imported: {error}") from None
    return korvex_zoo
