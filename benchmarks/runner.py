"""Running the module over one row's targets: timeouts, failures, verification and loud errors."""

from __future__ import annotations

from typing import Any, Callable, Dict, Optional, Sequence, Tuple

from .common import EngineMissing, MethodRecord, Settings, VerificationError, progress
from .worker import Call, CallFailure, CallTimeout, ModuleWorker

# Failures that are results (no solution within the attempts), not faults of the module.
REPORTABLE = {"RuntimeError"}


class BenchmarkFault(Exception):
    """The module returned a wrong circuit or broke (internal fault); names the case."""


def describe_case(row: str, index: int, target: Any) -> str:
    text = repr(target)
    if len(text) > 2000:
        text = text[:2000] + " ..."
    return f"row {row}, case {index}: target {text}"


def run_module(
    worker: ModuleWorker,
    call: Call,
    cases: Sequence[Tuple[Any, ...]],
    check: Callable[[Any, int], Dict[str, float]],
    record: MethodRecord,
    settings: Settings,
    row: str,
    metric_names: Sequence[str],
    targets: Optional[Sequence[Any]] = None,
) -> None:
    """Calls the module once per case, checks each result with `check` and records it.

    `check(result, index)` verifies the result independently and returns its
    metrics; a VerificationError there, or a module fault, stops the benchmark.
    """
    timeouts_in_a_row = 0
    for index, arguments in enumerate(progress(cases, settings, f"{row}", total=len(cases))):
        if timeouts_in_a_row >= settings.give_up_after:
            record.skipped(metric_names)
            continue
        try:
            result, seconds = worker.call(call, arguments, settings.timeout)
        except CallTimeout:
            timeouts_in_a_row += 1
            record.failure(f"timeout ({settings.timeout:g} s)", None, metric_names)
            continue
        except CallFailure as failure:
            if failure.kind == "NotImplementedError":
                raise EngineMissing(failure.message) from None
            if failure.kind in REPORTABLE:
                timeouts_in_a_row = 0
                record.failure(failure.message, failure.seconds, metric_names)
                continue
            target = targets[index] if targets is not None else arguments
            raise BenchmarkFault(f"module fault {failure}; {describe_case(row, index, target)}") from None
        timeouts_in_a_row = 0
        try:
            values = check(result, index)
        except VerificationError as error:
            target = targets[index] if targets is not None else arguments
            raise BenchmarkFault(f"wrong result: {error}; {describe_case(row, index, target)}; "
                                 f"module returned {result!r}") from None
        record.success(values, seconds)
    if record.not_attempted:
        record.failures[f"not attempted after {settings.give_up_after} timeouts in a row"] = record.not_attempted


def run_baseline(
    function: Callable[[Any], Any],
    targets: Sequence[Any],
    check: Callable[[Any, int], Dict[str, float]],
    record: MethodRecord,
    settings: Settings,
    row: str,
) -> None:
    """Runs a classical method in this process; its results are verified like the module's."""
    import time

    for index, target in enumerate(progress(targets, settings, f"{row} {record.name}", total=len(targets))):
        start = time.perf_counter()
        result = function(target)
        seconds = time.perf_counter() - start
        try:
            values = check(result, index)
        except VerificationError as error:
            raise BenchmarkFault(f"baseline {record.name} gave a wrong result: {error}; "
                                 f"{describe_case(row, index, target)}") from None
        record.success(values, seconds)
