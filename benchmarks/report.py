"""The console and Markdown table of a family's results."""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from .common import FamilyResult


def _number(value: Optional[float], digits: int = 1) -> str:
    return "-" if value is None else f"{value:.{digits}f}"


def _time(seconds: Optional[float]) -> str:
    if seconds is None:
        return "-"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def _method_cell(record: Dict[str, Any], metric: str) -> str:
    stats = record["metrics"].get(metric)
    if not stats or stats["mean"] is None:
        return "-"
    return f"{stats['mean']:.1f} (p90 {stats['p90']:.0f})"


def rows_table(result: FamilyResult) -> List[List[str]]:
    """Header and one line per row: the module against its reference and the other methods."""
    header = ["row", "weights", "success", "module", "depth", "time/call"]
    extra_methods: List[str] = []
    for row in result.rows:
        for name in row.methods:
            if name != row.module and name not in extra_methods:
                extra_methods.append(name)
    header += extra_methods + ["ratio"]
    lines = [header]
    for row in result.rows:
        data = row.to_json()
        module = data["methods"][row.module]
        attempted = module["attempted"] + module["not_attempted"]
        success = f"{module['succeeded']}/{attempted}"
        cells = [
            row.label,
            {True: "trained", False: "UNTRAINED", None: "-"}[row.trained],
            success,
            _method_cell(module, row.primary_metric),
            _number(module["metrics"].get(row.depth_metric or "", {}).get("mean")),
            _time(module["time_s"]["p50"]),
        ]
        for name in extra_methods:
            cells.append(_method_cell(data["methods"][name], row.primary_metric) if name in data["methods"] else "")
        ratio = data["ratio"]
        cells.append("-" if ratio is None else f"{ratio['ratio']:.3f}")
        lines.append(cells)
    return lines


def format_table(lines: List[List[str]], markdown: bool = False) -> str:
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]
    if markdown:
        out = ["| " + " | ".join(cell for cell in lines[0]) + " |",
               "|" + "|".join("---" for _ in lines[0]) + "|"]
        out += ["| " + " | ".join(line) + " |" for line in lines[1:]]
        return "\n".join(out)
    out = ["  ".join(cell.ljust(width) for cell, width in zip(line, widths)) for line in lines]
    out.insert(1, "  ".join("-" * width for width in widths))
    return "\n".join(out)


def family_text(result: FamilyResult, markdown: bool = False) -> str:
    title = f"== {result.family}: {len(result.rows)} rows in {result.seconds:.1f} s"
    if result.skipped:
        return f"== {result.family}: skipped ({result.skipped})"
    parts = [title]
    if result.rows:
        parts.append(format_table(rows_table(result), markdown))
        primary = result.rows[0].primary_metric
        references = sorted({row.reference or "-" for row in result.rows})
        parts.append(f"   module and baselines: mean {primary} (p90); ratio = module mean / mean of the row's "
                     f"reference ({', '.join(references)}) on the cases both solved; time/call is the module's "
                     f"median; UNTRAINED = no trained weights in models/manifest.json")
    parts.extend(f"   note: {note}" for note in result.notes)
    return "\n".join(parts)
