"""Fine-tuning a trained Clifford policy against CNOTs that cancel in its own circuit.

An attempt's circuit is its forward steps in order, then its inverse-side
steps in reverse, so every step's gate goes between the two lists. A cx
that equals one of the drawn side's earlier gates, with only gates between
that commute with it, cancels that gate: on its side's product the two are
the identity, and the step only spent two CNOTs to reach a state with the
gates between. The 7- to 9-qubit policies do that often: Qiskit's inverse
cancellation takes 3.1% of the CNOTs out of the 7-qubit line's best-of-10
circuits and 8.5% out of the 8-qubit line's.

Each round runs greedy attempts on fresh uniformly random Cliffords (each
for at most `step_cap` steps, by default a third of the step limit: 588
on 7 qubits, where the line's successful attempts take 480 on average;
failing attempts walk on to the limit) and
keeps every state with the outputs whose cx would cancel on the drawn side.
The network then learns the trained network's own outputs on those states
with the cancelling ones taken out (a KL term), and a hinge holding the
best cancelling output `margin` logits below the best other. Every round's
states stay. Counting a cx that would cancel across the two lists (with the
gate before it on the other side) too left the 7-qubit line's policy
solving 1 to 20% of single attempts instead of 75%: those steps reduce the
tableau, and taken away the policy had no way on.

With `singles`, h and s gates count too: two h on one qubit are the
identity, and two s make a Z, which the sign-free tableau does not see.
Failing attempts spend most of their steps on such pairs (two thirds of
the 9-qubit line's steps within the cap). The hinge hardly moves that
share, but the distillation without those outputs makes attempts solve
far more often (the 9-qubit T's best of 10: 87% of targets instead of
44%), for some CNOTs on the trees that already solved everything.
"""

from __future__ import annotations

import copy
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from training.clifford.environment import KINDS, Batch, ModelSpec, is_identity, random_cliffords
from training.clifford.network import logits_of
from training.losses import distillation
from training.progress import Progress


@dataclass
class RepairConfig:
    rounds: int = 4
    targets: int = 512  # fresh Cliffords per round, one greedy attempt each
    updates: int = 2000  # per round
    batch: int = 512
    learning_rate: float = 3e-5
    margin: float = 2.0  # logits between the best cancelling output and the best other
    cancel_weight: float = 1.0
    step_cap: Optional[int] = None  # steps of an attempt that are kept; None: a third of the step limit
    singles: bool = False  # also hold back h and s gates that cancel an earlier one
    seed: int = 1


def commuting_actions(model: ModelSpec) -> np.ndarray:
    """[a, b]: the gates of actions a and b commute. Gates on disjoint qubits do, and so do two
    cx sharing only their control or only their target, and s with a cx on its control."""
    cx, s = KINDS["cx"], KINDS["s"]

    def qubits(a: int) -> set:
        return {int(model.first[a]), int(model.second[a])}

    def commute(a: int, b: int) -> bool:
        if not qubits(a) & qubits(b):
            return True
        if model.kinds[a] == cx and model.kinds[b] == cx:
            same_control, same_target = model.first[a] == model.first[b], model.second[a] == model.second[b]
            crossed = model.first[a] == model.second[b] or model.second[a] == model.first[b]
            return bool(same_control != same_target and not crossed)
        gate, single = (a, b) if model.kinds[a] == cx else (b, a)
        return bool(model.kinds[gate] == cx and model.kinds[single] == s and model.first[single] == model.first[gate])

    count = model.action_count
    return np.array([[commute(a, b) for b in range(count)] for a in range(count)])


def cancelling_actions(model: ModelSpec, commuting: np.ndarray, side_gates: Sequence[int],
                       singles: bool = False) -> List[int]:
    """The cx actions (with `singles`, every action) that, as the next gate of a side whose gates
    so far are `side_gates`, cancel one of them through gates that commute with it. Two s on one
    qubit make a Z, which the sign-free tableau does not see, so they cancel as well as two h."""
    found = []
    candidates = np.arange(model.action_count) if singles else np.nonzero(model.kinds == KINDS["cx"])[0]
    for action in candidates.tolist():
        for earlier in reversed(side_gates):
            if earlier == action:
                found.append(action)
                break
            if not commuting[earlier, action]:
                break
    return found


def greedy_states(network: torch.nn.Module, model: ModelSpec, targets: np.ndarray, rng: np.random.Generator,
                  step_cap: int, singles: bool = False) -> Tuple[np.ndarray, np.ndarray, int, int]:
    """The observations of greedy attempts' states, the outputs whose gate would cancel on each
    state's drawn side, how many steps took one and how many attempts solved their target."""
    commuting = commuting_actions(model)
    n = model.qubits
    batch = Batch(model, targets)
    alive = ~is_identity(batch.codes, n)
    observations, masks = [], []
    cancelled = 0
    network.eval()
    for _ in range(model.step_limit + 1):
        # Failing attempts walk on for the whole step limit; their first steps are enough.
        alive &= batch.steps < step_cap
        rows = np.nonzero(alive)[0]
        if len(rows) == 0:
            break
        seen = batch.draw(rows, rng)
        with torch.no_grad():
            outputs = logits_of(network, seen, n).argmax(dim=1).numpy()
        mask = np.zeros((len(rows), model.outputs), dtype=bool)
        for i, row in enumerate(rows.tolist()):
            side_gates = batch.inverse_side[row] if batch.side[i] else batch.forward[row]
            cancelling = cancelling_actions(model, commuting, side_gates, singles)
            if cancelling:
                output_of = np.argsort(model.act_perms[batch.k[i]])  # action -> the output naming it
                mask[i, output_of[cancelling]] = True
        cancelled += int(mask[np.arange(len(rows)), outputs].sum())
        observations.append(seen.copy())
        masks.append(mask)
        batch.apply(rows, outputs)
        alive[rows] = ~is_identity(batch.codes[rows], n)
    network.train()
    solved = int(is_identity(batch.codes, n).sum())
    return np.concatenate(observations), np.concatenate(masks), cancelled, solved


def cancel_hinge(logits: torch.Tensor, cancelling: torch.Tensor, margin: float) -> torch.Tensor:
    """Mean over the rows of max(0, margin + best cancelling logit - best other logit)."""
    worst = logits.masked_fill(~cancelling, float("-inf")).max(dim=1).values
    best = logits.masked_fill(cancelling, float("-inf")).max(dim=1).values
    return F.relu(margin + worst - best).mean()


def repair_policy(network: torch.nn.Module, model: ModelSpec, config: RepairConfig,
                  report: Optional[Callable[[Dict[str, float]], None]] = None) -> List[Dict[str, float]]:
    """Fine-tunes `network` in place; returns per round its states, the steps that took a
    cancelling cx, the single attempts that solved within the step cap and the last losses."""
    teacher = copy.deepcopy(network).eval()
    optimizer = torch.optim.Adam(network.parameters(), lr=config.learning_rate)
    rng = np.random.default_rng(config.seed)
    n = model.qubits
    history: List[Dict[str, float]] = []
    kept: List[Tuple[np.ndarray, np.ndarray, torch.Tensor]] = []
    for round_index in range(config.rounds):
        targets = random_cliffords(n, config.targets, int(rng.integers(2**31)))
        cap = model.step_limit // 3 if config.step_cap is None else config.step_cap
        observations, masks, cancelled, solved = greedy_states(network, model, targets, rng, cap, config.singles)
        with torch.no_grad():
            teacher_logits = torch.cat([logits_of(teacher, observations[i:i + 4096], n)
                                        for i in range(0, len(observations), 4096)])
        # Every round's states stay, as in the Pauli repair.
        kept.append((observations, masks, teacher_logits))
        states = np.concatenate([part[0] for part in kept])
        cancelling = torch.from_numpy(np.concatenate([part[1] for part in kept]))
        teachers = torch.cat([part[2] for part in kept])
        progress = Progress(f"{model.name} repair round {round_index + 1}/{config.rounds}", total=config.updates)
        kl = hinge = torch.zeros(())
        for _ in range(config.updates):
            rows = rng.integers(0, len(states), config.batch)
            logits = logits_of(network, states[rows], n)
            mask = cancelling[rows]
            kl = distillation(logits, teachers[rows], mask)
            some = mask.any(dim=1)
            hinge = cancel_hinge(logits[some], mask[some], config.margin) if some.any() else torch.zeros(())
            loss = kl + config.cancel_weight * hinge
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            progress.update(1, note=f"kl {kl.item():.4f} hinge {hinge.item():.4f}")
        progress.close()
        record = {"round": round_index + 1, "states": int(len(observations)),
                  "with_cancelling_output": int(masks.any(axis=1).sum()), "cancelling_steps": cancelled,
                  "solved_attempts": solved, "attempts": config.targets, "kl": float(kl.item()),
                  "hinge": float(hinge.item())}
        history.append(record)
        if report is not None:
            report(record)
    return history
