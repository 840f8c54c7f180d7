"""The figures a commit is judged by: best-of-K mean CNOT count over seeded
uniformly random invertible targets that no trainer seed produces."""

from __future__ import annotations

import math
import statistics
from dataclasses import asdict, dataclass
from typing import Dict, Optional

import torch
from torch import nn

from training.catalogue import CatalogueEntry
from training.linear_function.environment import ModelSpec, apply_gates, is_identity, observation
from training.linear_function.exact import ExactTable
from training.linear_function.rollout import rollout, seeded_targets
from training.policy import policy_for_entry
from training.weights import decode_safetensors

# Test targets: model i uses seed TEST_SEED + i; the trainers draw from other seeds.
TEST_SEED = 90_000
SAMPLING_SEED = 91_000


# A file that leaves more of its attempts past the step cap makes some `run` calls of the
# module, which has no cap, take seconds or never end: such a file loses to one that does not.
MAX_WANDERING = 0.005


@dataclass
class Figures:
    model_id: int
    targets: int
    attempts: int
    target_seed: int
    success_rate: float
    mean_cnots: float
    # Network evaluations per attempt (no-ops included); not known when the engine measured.
    mean_attempt_steps: Optional[float]
    max_attempt_steps: Optional[int]
    optimal_mean: Optional[float] = None
    optimal_mean_on_targets: Optional[float] = None
    # Share of single attempts still running at the step cap: the module has no cap,
    # so each of them is a `run` call that takes far longer than the others.
    wandering_share: Optional[float] = None
    # Best classical connectivity-aware result per target (the harness's baselines), averaged.
    classical_mean: Optional[float] = None
    # Engine measurements: median seconds of one `run` call, and calls stopped at the time limit.
    median_run_seconds: Optional[float] = None
    timed_out: Optional[int] = None

    @property
    def ratio_to_optimum(self) -> Optional[float]:
        """Against the exact optimum of the same targets, the sharper comparison."""
        if self.optimal_mean_on_targets is None:
            return None
        return self.mean_cnots / self.optimal_mean_on_targets

    def better_than(self, other: "Figures") -> bool:
        """More targets solved; then, of two files one of which wanders (a share of its attempts
        past the cap above `MAX_WANDERING`), the one that does not; then fewer CNOTs."""
        if self.success_rate != other.success_rate:
            return self.success_rate > other.success_rate
        mine, theirs = (figures.wandering_share or 0.0 for figures in (self, other))
        if (mine > MAX_WANDERING) != (theirs > MAX_WANDERING):
            return mine <= MAX_WANDERING
        return self.mean_cnots < other.mean_cnots

    def record(self) -> Dict[str, object]:
        # JSON has no infinity: a mean over no solved target is recorded as null.
        out: Dict[str, object] = {key: (None if isinstance(value, float) and not math.isfinite(value) else value)
                                  for key, value in asdict(self).items()}
        if self.ratio_to_optimum is not None:
            out["ratio_to_optimum"] = round(self.ratio_to_optimum, 5)
        if self.classical_mean and math.isfinite(self.mean_cnots):
            out["ratio_to_classical"] = round(self.mean_cnots / self.classical_mean, 5)
        return out


def classical_mean(model_entry: ModelSpec, targets: torch.Tensor) -> Optional[float]:
    """Mean over the targets of the best of the harness's connectivity-aware baselines
    (Steiner-tree elimination, PMH then SABRE); None where they cannot run."""
    try:
        import numpy as np

        from benchmarks import linear as harness
        from benchmarks.linear_models import tree_edges
    except ImportError:
        return None
    if not harness.pyzx_available():
        return None
    edges = tree_edges(model_entry.model_id)
    n = model_entry.qubits
    counts = []
    for matrix in observation(targets, n).reshape(-1, n, n).numpy().astype(np.uint8):
        counts.append(min(len(harness.steiner_gauss(matrix, edges)),
                          len(harness.pmh_sabre(matrix, edges, seed=2026, trials=10))))
    return round(sum(counts) / len(counts), 4)


def evaluate(network: nn.Module, model_entry: ModelSpec, targets: int, attempts: int, max_steps: int,
             table: Optional[ExactTable] = None, classical: bool = False) -> Figures:
    network.eval()
    seed = TEST_SEED + model_entry.model_id
    chosen = seeded_targets(model_entry, targets, seed)
    generator = torch.Generator().manual_seed(SAMPLING_SEED + model_entry.model_id)
    result = rollout(network, model_entry, chosen, attempts, max_steps, generator)
    return Figures(
        model_id=model_entry.model_id, targets=targets, attempts=attempts, target_seed=seed,
        success_rate=round(result.success_rate(), 4), mean_cnots=round(result.mean_best(), 4),
        mean_attempt_steps=round(float(result.steps.float().mean()), 2),
        max_attempt_steps=int(result.steps.max()),
        optimal_mean=None if table is None else round(table.optimal_mean, 4),
        optimal_mean_on_targets=None if table is None else round(float(table.distance_of(chosen).float().mean()), 4),
        wandering_share=round(float((result.lengths < 0).float().mean()), 5),
        classical_mean=classical_mean(model_entry, chosen) if classical else None,
    )


def _probe():
    import _linear_function_probe  # built by training/native; see training/README.md

    return _linear_function_probe


def _probe_run(probe, blob: bytes, model_id: int, attempts: int, data: bytes, seed: int):
    return probe.run(blob, model_id, attempts, data, seed)


def evaluate_with_engine(blob: bytes, model_entry: ModelSpec, targets: int, attempts: int,
                         table: Optional[ExactTable] = None, timeout: float = 10.0) -> Figures:
    """The same figures measured by the engine's own `run` through the probe extension,
    one call per target in a child process that is stopped after `timeout` seconds
    (the engine has no step cap, and one wandering attempt can take minutes)."""
    from benchmarks.worker import CallTimeout, ModuleWorker

    seed = TEST_SEED + model_entry.model_id
    chosen = seeded_targets(model_entry, targets, seed)
    lengths, seconds, timed_out = [], [], 0
    worker = ModuleWorker(_probe)
    try:
        for index, rows in enumerate(chosen):
            data = observation(rows.unsqueeze(0), model_entry.qubits)[0].numpy().astype("<f4").tobytes()
            arguments = (blob, model_entry.model_id, attempts, data, SAMPLING_SEED + 1_000 * model_entry.model_id + index)
            try:
                gates, took = worker.call(_probe_run, arguments, timeout)
            except CallTimeout:
                timed_out += 1
                continue
            if not bool(is_identity(apply_gates(rows, [tuple(gate) for gate in gates]).unsqueeze(0))[0]):
                raise AssertionError(f"the engine's result for target {index} does not solve it")
            lengths.append(len(gates))
            seconds.append(took)
    finally:
        worker.stop()
    return Figures(
        model_id=model_entry.model_id, targets=targets, attempts=attempts, target_seed=seed,
        success_rate=round(len(lengths) / targets, 4),
        mean_cnots=round(sum(lengths) / len(lengths), 4) if lengths else float("inf"),
        mean_attempt_steps=None, max_attempt_steps=None,
        optimal_mean=None if table is None else round(table.optimal_mean, 4),
        optimal_mean_on_targets=None if table is None else round(float(table.distance_of(chosen).float().mean()), 4),
        median_run_seconds=round(statistics.median(seconds), 5) if seconds else None, timed_out=timed_out,
    )


def network_from_blob(entry: CatalogueEntry, blob: bytes) -> nn.Module:
    network = policy_for_entry(entry)
    network.load_state_dict(decode_safetensors(blob))
    return network
