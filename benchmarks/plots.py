"""One PNG per family: quality next to the baselines, the module/baseline ratio, success and time per call."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Dict, List, Optional

PALETTE = {
    "korvex": "#1b6ca8",
    "best_classical": "#444444",
    "optimal": "#2a9d4b",
}
OTHER_COLOURS = ["#e07b39", "#b5445b", "#7a5195", "#c9a227", "#4aa3a3"]


def draw(family: Dict[str, Any], path: Path) -> Optional[Path]:
    """Draws the family's results (the JSON written for it) into `path`; None without matplotlib or rows."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    rows = family["rows"]
    if not rows:
        return None
    metric = rows[0]["primary_metric"]
    methods: List[str] = []
    for row in rows:
        for name in row["methods"]:
            if name not in methods:
                methods.append(name)
    colours = dict(PALETTE)
    spare = iter(OTHER_COLOURS)
    for name in methods:
        colours.setdefault(name, next(spare, "#999999"))

    labels = [_short_label(row) for row in rows]
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    figure, axes = plt.subplots(3, 1, figsize=(max(8.0, 0.55 * len(rows) + 3.0), 10.0), sharex=True,
                                gridspec_kw={"height_ratios": [3, 1.4, 1.4]})
    quality, ratio_axis, time_axis = axes
    plain = FuncFormatter(lambda value, _: f"{value:g}")

    def offset(row: Dict[str, Any], name: str) -> float:
        # Bars of one row sit side by side, whichever methods that row has.
        present = [method for method in methods if method in row["methods"]]
        width = 0.8 / max(1, len(present))
        return (present.index(name) - (len(present) - 1) / 2) * width

    def bar_width(row: Dict[str, Any]) -> float:
        return 0.8 / max(1, sum(1 for method in methods if method in row["methods"]))

    for name in methods:
        xs, means, low, high, widths = [], [], [], [], []
        for index, row in enumerate(rows):
            stats = row["methods"].get(name, {}).get("metrics", {}).get(metric)
            if not stats or stats["mean"] is None:
                continue
            xs.append(index + offset(row, name))
            widths.append(bar_width(row))
            means.append(stats["mean"])
            low.append(stats["mean"] - stats["p10"])
            high.append(stats["p90"] - stats["mean"])
        if xs:
            quality.bar(xs, means, width=widths, color=colours[name], label=_legend(name),
                        yerr=[low, high], capsize=2, error_kw={"elinewidth": 0.8, "alpha": 0.7})
    for index, row in enumerate(rows):
        module = row["methods"][row.get("module", "korvex")]
        attempted = module["attempted"] + module["not_attempted"]
        if attempted and module["succeeded"] < attempted:
            # Above the plotting area, so that bars never hide it.
            quality.annotate(f"module\n{module['succeeded']}/{attempted}", (index, 1.0),
                             xycoords=quality.get_xaxis_transform(), textcoords="offset points", xytext=(0, 3),
                             ha="center", va="bottom", fontsize=7, color="#b00020")
    quality.set_ylabel(f"mean {metric.replace('_', ' ')} (bars: p10-p90)")
    quality.set_title(_title(family), pad=26)
    quality.legend(fontsize=8, ncol=min(4, len(methods)), loc="upper left")
    quality.grid(axis="y", alpha=0.3)

    ratios = [(index, row["ratio"]["ratio"]) for index, row in enumerate(rows) if row.get("ratio")]
    if ratios:
        xs = [x for x, _ in ratios]
        values = [v for _, v in ratios]
        # Bars grow from parity: down (green) where the module wins, up (red) where it loses.
        ratio_axis.bar(xs, [v - 1.0 for v in values], bottom=1.0, width=0.6,
                       color=[("#2a9d4b" if v < 1 else "#c0392b") for v in values])
        for x, v in ratios:
            ratio_axis.annotate(f"{v:.2f}", (x, v), textcoords="offset points", xytext=(0, 2), ha="center",
                                fontsize=7)
    ratio_axis.axhline(1.0, color="black", linewidth=0.8)
    if ratios and all(v > 0 for v in values) and max(values + [1.0]) / min(values + [1.0]) > 4:
        ratio_axis.set_yscale("log")  # 0.5 and 2 lie equally far from parity
    references = sorted({row.get("reference") or "baseline" for row in rows})
    ratio_axis.set_ylabel("module / " + (references[0] if len(references) == 1 else "row's baseline"),
                          fontsize=8)
    ratio_axis.yaxis.set_major_formatter(plain)
    ratio_axis.yaxis.set_minor_formatter(NullFormatter())
    ratio_axis.grid(axis="y", alpha=0.3)
    if not ratios:
        ratio_axis.text(0.5, 0.5, "no case solved by both", transform=ratio_axis.transAxes, ha="center")

    for name in methods:
        xs, values, widths = [], [], []
        for index, row in enumerate(rows):
            times = row["methods"].get(name, {}).get("time_s", {})
            if times.get("p50"):
                xs.append(index + offset(row, name))
                values.append(times["p50"])
                widths.append(bar_width(row))
        if xs:
            time_axis.bar(xs, values, width=widths, color=colours[name])
    time_axis.set_yscale("log")
    time_axis.set_ylabel("median time per call (s)", fontsize=8)
    time_axis.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    time_axis.yaxis.set_major_formatter(plain)
    time_axis.yaxis.set_minor_formatter(NullFormatter())
    time_axis.set_xticks(range(len(rows)), labels, rotation=45, ha="right", fontsize=8)
    time_axis.grid(axis="y", alpha=0.3, which="both")

    for axis in axes:
        axis.set_xlim(-0.6, len(rows) - 0.4)
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return path


def _legend(name: str) -> str:
    return {"korvex": "korvex (module)", "best_classical": "best classical per input",
            "optimal": "optimal (BFS)"}.get(name, name)


def _short_label(row: Dict[str, Any]) -> str:
    mark = "" if row["trained"] else " *"
    return f"{row['label']}{mark}"


def _title(family: Dict[str, Any]) -> str:
    untrained = any(row["trained"] is False for row in family["rows"])
    mode = "quick run" if family["quick"] else "full run"
    note = "  (* untrained weights)" if untrained else ""
    return f"{family['family']}: {mode}, seed {family['seed']}, commit {family['commit']}{note}"
