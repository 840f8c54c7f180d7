"""Supervised training of a Clifford policy on labelled action sets.

A data source yields what the policy sees (codes after the drawn symmetry and
side) with the set of good outputs for it; the loss is -log of the total
probability of that set. Validation runs best-of-K greedy attempts in the
exact environment on fixed targets, and the best validated network is the
candidate."""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Protocol, Tuple

import numpy as np
import torch

from training.checkpoints import CheckpointTimer, save_checkpoint
from training.clifford.environment import CX_COST, ModelSpec, planes, random_cliffords, shown, successors
from training.clifford.network import greedy_outputs
from training.clifford.rollout import Figures, figures
from training.losses import set_valued_loss
from training.progress import Progress, log
from training.weight_average import weight_average

# Validation steers the choice of candidate; the figures a commit is judged by
# come from other seeds (see __main__), never seen here.
VALIDATION_SEED = 7_000

Valuer = Callable[[np.ndarray], np.ndarray]  # true codes [batch, cells] -> cost to go


def lookahead_totals(model: ModelSpec, codes: np.ndarray, k: np.ndarray, inverse_side: np.ndarray,
                     value: Valuer) -> np.ndarray:
    """[batch, actions]: each output's action cost plus the value of the state it leads to."""
    after = successors(model, codes, k, inverse_side)  # [batch, actions, cells]
    values = value(after.reshape(-1, model.cells)).reshape(len(codes), model.action_count)
    return values + model.costs[model.act_perms[k]]


def good_outputs(model: ModelSpec, codes: np.ndarray, k: np.ndarray, inverse_side: np.ndarray,
                 value: Valuer, margin: float = 0.0) -> np.ndarray:
    """Boolean [batch, outputs]: the outputs whose action cost plus the successor's value is least, or
    within `margin` of the least (one-step lookahead); the no-op is never good, as solved states are
    never shown."""
    totals = lookahead_totals(model, codes, k, inverse_side, value)
    good = np.zeros((len(codes), model.outputs), dtype=bool)
    good[:, :-1] = totals <= totals.min(axis=1, keepdims=True) + margin
    return good


def output_regrets(model: ModelSpec, codes: np.ndarray, k: np.ndarray, inverse_side: np.ndarray,
                   value: Valuer) -> np.ndarray:
    """int32 [batch, outputs]: how much more each output costs than the best one by the lookahead (0 for
    the good ones); the no-op, which makes no progress, as much as a CNOT."""
    totals = lookahead_totals(model, codes, k, inverse_side, value)
    regrets = np.full((len(codes), model.outputs), CX_COST, dtype=np.int32)
    regrets[:, :-1] = totals - totals.min(axis=1, keepdims=True)
    return regrets


def labelled_loss(logits: torch.Tensor, labels: np.ndarray, regret_weight: float,
                  single_outputs: Optional[np.ndarray] = None, single_penalty: float = 0.0) -> torch.Tensor:
    """-log of the probability of the good outputs; with regrets as labels (not a boolean mask), plus
    `regret_weight` times the expected regret in CNOTs. The set loss alone weighs every wrong output alike:
    a CNOT where a single-qubit gate was best costs a CNOT, a wrong single-qubit gate a step.

    `single_penalty` adds that times the probability of a wrong single-qubit gate (`single_outputs` marks
    those outputs). Such a gate costs one gate by the lookahead, yet it is what greedy attempts loop on: h
    and s are their own inverses on the tableau, and a state and its neighbour by one of them look alike to
    the network, so a wrong s is taken again from the state it leads to."""
    good = torch.from_numpy(labels if labels.dtype == bool else labels == 0)
    loss = set_valued_loss(logits, good)
    if regret_weight > 0 and labels.dtype != bool:
        expected = (torch.softmax(logits, dim=1) * torch.from_numpy(labels).float()).sum(dim=1) / CX_COST
        loss = loss + regret_weight * expected.mean()
    if single_penalty > 0:
        wrong = ~good & torch.from_numpy(single_outputs)
        loss = loss + single_penalty * (torch.softmax(logits, dim=1) * wrong).sum(dim=1).mean()
    return loss


class DataSource(Protocol):
    def batch(self, size: int, random: np.random.Generator) -> Tuple[np.ndarray, np.ndarray]:
        """(shown codes, labels): a boolean mask of the good outputs, or each output's regret."""


class SampledStates:
    """States from a sampler, each shown under fresh draws and labelled by a valuer's lookahead."""

    def __init__(self, model: ModelSpec, sample: Callable[[int, np.random.Generator], np.ndarray],
                 value: Valuer) -> None:
        self.model, self.sample, self.value = model, sample, value

    def batch(self, size: int, random: np.random.Generator) -> Tuple[np.ndarray, np.ndarray]:
        codes = self.sample(size, random)
        k = random.integers(0, len(self.model.valid_perms), size=size)
        side = random.random(size) < 0.5
        return shown(self.model, codes, k, side), good_outputs(self.model, codes, k, side, self.value)


def cosine_rate(step: int, steps: int, high: float, low: float) -> float:
    """A learning rate that falls from `high` to `low` along a half cosine over `steps`."""
    fraction = min(1.0, step / max(1, steps))
    return low + 0.5 * (high - low) * (1.0 + np.cos(np.pi * fraction))


@dataclass
class TrainConfig:
    steps: int = 12_000
    batch: int = 1024
    learning_rate: float = 1e-3
    min_learning_rate: float = 3e-5
    eval_every: int = 500
    eval_targets: int = 300
    eval_attempts: int = 10
    checkpoint_seconds: float = 120.0
    time_budget: Optional[float] = None
    seed: int = 1
    regret_weight: float = 0.0
    single_penalty: float = 0.0
    # Keep an exponential average of the weights with this decay per update (0: none) and
    # validate it beside the weights themselves; the better of the two can be the candidate.
    average_decay: float = 0.0


def validation_targets(model: ModelSpec, count: int) -> np.ndarray:
    return random_cliffords(model.qubits, count, VALIDATION_SEED + model.model_id)


def validate(network: torch.nn.Module, model: ModelSpec, targets: np.ndarray, attempts: int,
             optimal: Optional[np.ndarray] = None) -> Figures:
    network.eval()
    result = figures(model, targets, attempts, lambda obs: greedy_outputs(network, obs, model.qubits),
                     np.random.default_rng(VALIDATION_SEED), VALIDATION_SEED + model.model_id, optimal)
    network.train()
    return result


def train_supervised(network: torch.nn.Module, model: ModelSpec, source: DataSource, config: TrainConfig,
                     checkpoint: Path, resume: Optional[Dict[str, Any]] = None,
                     on_best: Optional[Callable[[torch.nn.Module], None]] = None,
                     commands: Optional[List[str]] = None,
                     optimal: Optional[Callable[[np.ndarray], np.ndarray]] = None) -> Dict[str, Any]:
    """Trains in place; returns the final state with the best validated weights under "best_state".

    The learning rate follows a cosine from `learning_rate` to `min_learning_rate` over `steps`."""
    optimizer = torch.optim.Adam(network.parameters(), lr=config.learning_rate)
    state: Dict[str, Any] = {
        "step": 0, "best_key": None, "best_figures": None, "best_state": None, "history": [],
        "numpy_rng": np.random.default_rng(config.seed).bit_generator.state, "average": None,
    }
    if resume is not None:
        network.load_state_dict(resume["network"])
        optimizer.load_state_dict(resume["optimizer"])
        state.update({key: resume[key] for key in state if key in resume})
        log(f"resumed {model.name} at step {state['step']}, best {state['best_figures']}")
    state["commands"] = list(commands or [])
    averaged = weight_average(network, config.average_decay, state["average"])
    if averaged is not None:
        state["average"] = averaged.state_dict()
    rng = np.random.default_rng()
    rng.bit_generator.state = state["numpy_rng"]
    targets = validation_targets(model, config.eval_targets)
    # h and s, the no-op last; every action permutation keeps a gate's kind, so the marks hold in every view.
    single_outputs = np.append(model.kinds < 2, False)
    optimal_cnots = None if optimal is None else optimal(targets)

    def snapshot() -> Dict[str, Any]:
        state["numpy_rng"] = rng.bit_generator.state
        return {**state, "network": network.state_dict(), "optimizer": optimizer.state_dict(),
                "model_id": model.model_id}

    timer = CheckpointTimer(config.checkpoint_seconds)
    started = time.monotonic()
    progress = Progress(model.name, total=config.steps)
    progress.resume_at(state["step"])
    network.train()
    while state["step"] < config.steps:
        for group in optimizer.param_groups:
            group["lr"] = cosine_rate(state["step"], config.steps, config.learning_rate, config.min_learning_rate)
        obs, labels = source.batch(config.batch, rng)
        logits = network(torch.from_numpy(planes(obs, model.qubits)))
        loss = labelled_loss(logits, labels, config.regret_weight, single_outputs, config.single_penalty)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        if averaged is not None:
            averaged.update(network)
        state["step"] += 1
        progress.update(1, note=f"loss {loss.item():.4f}")
        if state["step"] % config.eval_every == 0 or state["step"] == config.steps:
            judged = [(network, "")] + ([(averaged.module, "average")] if averaged is not None else [])
            for weights, label in judged:
                result = validate(weights, model, targets, config.eval_attempts, optimal_cnots)
                record = {**result.record(), **({"weights": label} if label else {})}
                state["history"].append((state["step"], float(loss.item()), record))
                best = None if state["best_figures"] is None else Figures.from_record(state["best_figures"])
                if best is None or result.better_than(best):
                    state["best_key"] = result.key()
                    state["best_figures"] = record
                    state["best_state"] = copy.deepcopy(weights.state_dict())
                    if on_best is not None:
                        on_best(weights)
                    # Judging the next network takes minutes at 9 qubits: a run stopped meanwhile keeps its best.
                    save_checkpoint(checkpoint, snapshot())
                log(f"{model.name} step {state['step']}{' ' + label if label else ''}: loss {loss.item():.4f}, "
                    f"validation success {result.success_rate} (single {result.attempt_success_rate}), cnots "
                    f"{result.mean_cnots} (optimal {result.optimal_mean_on_targets}), cx depth "
                    f"{result.mean_cx_depth}, steps {result.mean_attempt_steps}; best {state['best_key']}"
                    + (f"; {source.describe()}" if hasattr(source, "describe") else ""))
            save_checkpoint(checkpoint, snapshot())
        elif timer.due():
            save_checkpoint(checkpoint, snapshot())
        if config.time_budget is not None and time.monotonic() - started > config.time_budget:
            log(f"{model.name}: time budget reached at step {state['step']}")
            break
    progress.close()
    save_checkpoint(checkpoint, snapshot())
    return snapshot()
