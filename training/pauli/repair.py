"""Fine-tuning a trained Pauli policy so that it stops undoing its own steps.

Every action of the model is its own inverse on the engine's sign-free
tableau (s twice and sx twice are Paulis), so an attempt whose policy answers
a step with the same action, when that step placed no rotation, is back where
it was. With only the tree's few symmetries to vary its draws, the greedy
policy then often walks between those two states until the step limit: the
trained 6-qubit T policies failed 12% of their single attempts that way, and
`run` with 10 attempts failed on 0.4% of fresh networks, where every attempt
looped.

Each round runs the policy's greedy attempts on fresh networks and keeps the
states every attempt reaches before it first comes back to one, each with the
output that would undo the step before it. The network then learns

- the trained policy's own output distribution on those states, with the undo
  output taken out of it (a KL term: everything else it does stays), and
- a hinge that puts the undo output `margin` below the best other output.

Labels from the expert on the states of the loops made it worse: the state a
loop comes back to was reached by a good step, which the expert's labels there
pushed away too, and single-attempt failures rose from 12% to 90%.
"""

from __future__ import annotations

import copy
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from training.losses import distillation
from training.pauli.environment import ModelSpec, Networks, Problem, observation_tensor, random_problem
from training.progress import Progress


@dataclass
class RepairConfig:
    rounds: int = 5
    problems: int = 4096  # fresh networks per round, one greedy attempt each
    updates: int = 2000  # per round
    batch: int = 512
    learning_rate: float = 3e-5
    margin: float = 3.0  # logits between the undo output and the best other
    undo_weight: float = 3.0
    clifford_share: float = 0.2  # share of networks that are a Clifford alone, as in training
    min_rotations: int = 4
    max_rotations: int = 32
    seed: int = 1


def identity_draw(model: ModelSpec) -> int:
    return next(k for k, perm in enumerate(model.valid_perms) if (perm == np.arange(model.qubits)).all())


def greedy_states(network: torch.nn.Module, model: ModelSpec, problems: Sequence[Problem],
                  rng: np.random.Generator, chunk: int = 256) -> Tuple[np.ndarray, np.ndarray, int]:
    """The observations of the states greedy attempts reach before they first come back to one,
    the output that would undo the step before each (-1 where that step placed a rotation, was
    the no-op or there was none), and how many attempts came back to a state unsolved."""
    identity = identity_draw(model)
    output_of = np.argsort(model.act_perms, axis=1)  # [draw, action] -> the output naming it
    observations: List[np.ndarray] = []
    undo: List[np.ndarray] = []
    looped = 0
    network.eval()
    for start in range(0, len(problems), chunk):
        group = problems[start:start + chunk]
        rows = len(group)
        networks = Networks(model, rows)
        for row, problem in enumerate(group):
            networks.reset(row, problem)
        seen: List[set] = [set() for _ in range(rows)]
        fresh = np.ones(rows, dtype=bool)  # not yet back at a state it visited
        previous = np.full(rows, -1)
        previous_records = np.zeros(rows, dtype=np.int64)
        for _ in range(model.step_limit + 1):
            alive = networks.status()[:, 0] == 0
            if not alive.any():
                break
            for row, key in enumerate(networks.observe(np.full(rows, identity))):
                if alive[row]:
                    key = key.tobytes()
                    fresh[row] &= key not in seen[row]
                    seen[row].add(key)
            ks = networks.draw(rng)
            seen_now = networks.observe(ks)
            with torch.no_grad():
                outputs = network(observation_tensor(seen_now)).argmax(dim=1).numpy()
            records = np.array([len(networks.records(row)) for row in range(rows)])
            # A step that placed a rotation left more than its own gate behind.
            undoable = (previous >= 0) & (records == previous_records + 1)
            undo_now = np.where(undoable, output_of[ks, np.maximum(previous, 0)], -1)
            keep = alive & fresh
            observations.append(seen_now[keep].copy())
            undo.append(undo_now[keep])
            outputs = np.where(alive, outputs, -1)
            actions = np.full(rows, -1)
            real = outputs >= 0
            real[real] = outputs[real] < model.actions
            actions[real] = model.act_perms[ks[real], outputs[real]]
            previous, previous_records = actions, records
            networks.step(outputs)
            # Rows back at a visited state add nothing more; stop once none can.
            if not (alive & fresh).any():
                break
        looped += int(((networks.status()[:, 0] == 0) & ~fresh).sum())
    network.train()
    return np.concatenate(observations), np.concatenate(undo), looped


def undo_hinge(logits: torch.Tensor, undo: torch.Tensor, margin: float) -> torch.Tensor:
    """Mean over the rows of max(0, margin + logit of the undo output - best other logit)."""
    index = undo[:, None]
    others = logits.scatter(1, index, float("-inf")).max(dim=1).values
    return F.relu(margin + logits.gather(1, index)[:, 0] - others).mean()


def undo_mask(undo: torch.Tensor, outputs: int) -> torch.Tensor:
    """bool [rows, outputs]: each row's undo output, none where there is none (-1)."""
    mask = torch.zeros(len(undo), outputs, dtype=torch.bool)
    has_undo = undo >= 0
    mask[has_undo.nonzero()[:, 0], undo[has_undo]] = True
    return mask


def draw_problems(model: ModelSpec, config: RepairConfig, rng: np.random.Generator) -> List[Problem]:
    return [random_problem(model.qubits, rng, 0, 0) if rng.random() < config.clifford_share
            else random_problem(model.qubits, rng, config.min_rotations, config.max_rotations)
            for _ in range(config.problems)]


def repair_policy(network: torch.nn.Module, model: ModelSpec, config: RepairConfig,
                  report: Optional[Callable[[Dict[str, float]], None]] = None) -> List[Dict[str, float]]:
    """Fine-tunes `network` in place; returns per round its states, the states with an undo
    output, the attempts that looped and the last losses."""
    teacher = copy.deepcopy(network).eval()
    optimizer = torch.optim.Adam(network.parameters(), lr=config.learning_rate)
    rng = np.random.default_rng(config.seed)
    history: List[Dict[str, float]] = []
    kept: List[Tuple[np.ndarray, np.ndarray, torch.Tensor]] = []
    for round_index in range(config.rounds):
        observations, undo, looped = greedy_states(network, model, draw_problems(model, config, rng), rng)
        with torch.no_grad():
            fresh_logits = torch.cat([teacher(observation_tensor(observations[i:i + 8192]))
                                      for i in range(0, len(observations), 8192)])
        # Every round's states stay: trained on the last round's alone, the policy went back to
        # the loops the rounds before had taken out, and its looping attempts rose again. They
        # stay as bytes (some 580,000 states a round on 6 qubits; as floats 500 MB each).
        kept.append((observations, undo, fresh_logits))
        states = np.concatenate([part[0] for part in kept])
        undo_outputs = torch.from_numpy(np.concatenate([part[1] for part in kept]))
        teacher_logits = torch.cat([part[2] for part in kept])
        progress = Progress(f"{model.name} repair round {round_index + 1}/{config.rounds}", total=config.updates)
        kl = hinge = torch.zeros(())
        for _ in range(config.updates):
            rows = torch.from_numpy(rng.integers(0, len(states), config.batch))
            logits = network(observation_tensor(states[rows.numpy()]))
            kl = distillation(logits, teacher_logits[rows], undo_mask(undo_outputs[rows], model.outputs))
            undoable = undo_outputs[rows] >= 0
            hinge = (undo_hinge(logits[undoable], undo_outputs[rows][undoable], config.margin)
                     if undoable.any() else torch.zeros(()))
            loss = kl + config.undo_weight * hinge
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            progress.update(1, note=f"kl {kl.item():.4f} hinge {hinge.item():.4f}")
        progress.close()
        record = {"round": round_index + 1, "states": int(len(observations)), "undoable": int((undo >= 0).sum()),
                  "looped_attempts": looped, "attempts": config.problems, "kl": float(kl.item()),
                  "hinge": float(hinge.item())}
        history.append(record)
        if report is not None:
            report(record)
    return history
