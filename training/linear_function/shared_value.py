"""One cost-to-go network per size, shared by every coupling tree of that size,
and the policies of all those trees distilled from it in one run.

Value iteration is the expensive half of training a model of 6 to 9 qubits,
and most of what it learns (how far a matrix is from the identity) depends on
the tree only through which rows may be added to which. The shared network
sees the matrix and the tree (its adjacency, one input per qubit pair), so
the 3 to 6 trees of a size pay for value iteration once, and every policy
learns from a value network trained on all of them.

Each step makes one value update on a batch that mixes the trees (scrambles,
uniform targets, and the states the policies' own rollouts reach) and one
distillation step of one policy, the trees taking turns. The states the
policies reach matter for the value too: a sampled policy can fall into a
pair of states that each send it to the other (one CNOT back and forth), and
that happens where the value network has a spurious local minimum, which
value iteration only removes if it is trained on those states.
"""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
from torch import nn

from training.checkpoints import CheckpointTimer, save_checkpoint
from training.linear_function.environment import (
    MODEL_TABLE,
    ModelSpec,
    identity,
    is_identity,
    model_spec,
    observation,
    random_invertible,
)
from training.linear_function.rollout import rollout, seeded_targets
from training.linear_function.value_iteration import VALIDATION_SEED, ValueConfig, Walkers
from training.losses import set_valued_loss
from training.progress import Progress, log
from training.value_network import (
    adam,
    coarse_forward,
    follow_when_fitted,
    keep_freed_memory,
    mixed_forward,
    pair_count,
    resume_optimizer,
    tree_features,
)


@dataclass
class SharedConfig(ValueConfig):
    # Rollouts that feed distillation and the value batch stop after this times n^2
    # steps: long enough that a policy caught between two states stays there for a
    # while, so those states are labelled and valued.
    walker_cap_factor: float = 12.0
    # Share of the value batch taken from the policies' own states.
    visited_share: float = 0.25
    # Validation attempts longer than this times n^2 steps count as wandering; a
    # candidate should leave at most `max_wandering` of its attempts there.
    wander_cap_factor: float = 12.0
    max_wandering: float = 0.005
    # Logit scales tried at each validation (see `validate`).
    logit_scales: Tuple[float, ...] = (1.0, 0.75, 0.55)
    # Steps at the start of a run in which only the value network learns. Trained
    # policies distilled from a young value network get worse before they get
    # better again: the 9-qubit policies, restarted with a fresh value network,
    # went from best-of-10 209-346 to 270-740 within 1,000 policy steps each.
    value_warmup: int = 0
    model_ids: Tuple[int, ...] = field(default_factory=tuple)


@dataclass(frozen=True)
class SizeGroup:
    """The trees of one size, with their actions stacked for batched steps."""

    qubits: int
    models: Tuple[ModelSpec, ...]
    controls: torch.Tensor  # [trees, edges]
    targets: torch.Tensor  # [trees, edges]
    topology: torch.Tensor  # [trees, pairs]: 1.0 where qubits i < j are coupled

    @property
    def edge_count(self) -> int:
        return self.controls.shape[1]

    def index_of(self, model_id: int) -> int:
        return [entry.model_id for entry in self.models].index(model_id)


def size_group(qubits: int, model_ids: Sequence[int] = ()) -> SizeGroup:
    """The trees of `qubits` qubits (all of them, or those of `model_ids`)."""
    ids = [i for i, (n, _) in enumerate(MODEL_TABLE) if n == qubits and (not model_ids or i in model_ids)]
    if not ids:
        raise ValueError(f"no model of {qubits} qubits among {list(model_ids)}")
    models = tuple(model_spec(i) for i in ids)
    return SizeGroup(
        qubits=qubits,
        models=models,
        controls=torch.tensor([[c for c, _ in entry.edges] for entry in models], dtype=torch.int64),
        targets=torch.tensor([[t for _, t in entry.edges] for entry in models], dtype=torch.int64),
        topology=torch.stack([tree_features(entry) for entry in models]),
    )


def group_successors(rows: torch.Tensor, trees: torch.Tensor, group: SizeGroup) -> torch.Tensor:
    """[batch, edges, n]: matrix b after each edge of its own tree trees[b]."""
    controls, targets = group.controls[trees], group.targets[trees]
    moved = rows.gather(1, controls)
    hit = targets.unsqueeze(-1) == torch.arange(group.qubits)
    return rows.unsqueeze(1) ^ torch.where(hit, moved.unsqueeze(-1), torch.zeros_like(moved).unsqueeze(-1))


def group_scrambles(count: int, group: SizeGroup, max_length: int, generator: torch.Generator,
                    tree: Optional[int] = None) -> tuple:
    """Random walks from the identity on random trees (or all on `tree`): (rows, trees, lengths),
    longest walk first."""
    if tree is None:
        trees = torch.randint(0, len(group.models), (count,), generator=generator)
    else:
        trees = torch.full((count,), tree, dtype=torch.int64)
    lengths = torch.randint(1, max_length + 1, (count,), generator=generator)
    # Sorted by length, the walks still going at a step are a prefix of the batch;
    # each step is then one row XOR per walk on a numpy view, with no masking and
    # none of the per-call overhead that made this loop a sixth of a training step.
    lengths, order = lengths.sort(descending=True)
    trees = trees[order]
    edges = torch.randint(0, group.edge_count, (max_length, count), generator=generator)
    controls = group.controls[trees.unsqueeze(0), edges].numpy()
    targets = group.targets[trees.unsqueeze(0), edges].numpy()
    going = (lengths.unsqueeze(0) > torch.arange(max_length).unsqueeze(1)).sum(dim=1).tolist()
    rows = identity(count, group.qubits)
    work = rows.numpy()
    walk = np.arange(count)
    for step, active in enumerate(going):
        if active == 0:
            break
        work[walk[:active], targets[step, :active]] ^= work[walk[:active], controls[step, :active]]
    return rows, trees, lengths.to(torch.float32)


class SharedValue(nn.Module):
    """V(matrix, tree) ~ CNOTs left; not embedded, so its shape is free."""

    def __init__(self, qubits: int) -> None:
        super().__init__()
        self.qubits = qubits
        inputs = qubits * qubits + pair_count(qubits)
        self.network = nn.Sequential(nn.Linear(inputs, 512), nn.ReLU(), nn.Linear(512, 256), nn.ReLU(), nn.Linear(256, 1))

    def inputs(self, rows: torch.Tensor, features: torch.Tensor) -> torch.Tensor:
        return torch.cat([observation(rows, self.qubits), features], dim=1)

    def forward(self, rows: torch.Tensor, features: torch.Tensor) -> torch.Tensor:
        return self.network(self.inputs(rows, features)).squeeze(1)

    def widen_from(self, single: Dict[str, torch.Tensor]) -> None:
        """Starts from a one-tree value network (n^2 inputs): its weights, and zero
        weight on the tree inputs, so it first predicts what the one tree taught it."""
        state = {key.replace("network.", ""): value for key, value in self.state_dict().items()}
        first = single["0.weight"]
        state["0.weight"] = torch.cat([first, torch.zeros(first.shape[0], pair_count(self.qubits))], dim=1)
        for key in state:
            if key != "0.weight":
                state[key] = single[key].clone()
        self.network.load_state_dict(state)


@torch.no_grad()
def coarse_values(value: SharedValue, rows: torch.Tensor, features: torch.Tensor) -> torch.Tensor:
    """The value network's estimates through `coarse_forward` (bfloat16 hidden layers)."""
    return coarse_forward(value.network, value.inputs(rows, features))


def shared_successor_values(value: SharedValue, rows: torch.Tensor, trees: torch.Tensor,
                            group: SizeGroup) -> torch.Tensor:
    """[batch, edges] cost-to-go after each edge action of each matrix's tree; 0 at the identity.
    No gradient: these are targets and labels."""
    after = group_successors(rows, trees, group)
    flat = after.reshape(-1, group.qubits)
    features = group.topology[trees].repeat_interleave(group.edge_count, dim=0)
    values = coarse_values(value, flat, features).clamp(min=0.0)
    values = torch.where(is_identity(flat), torch.zeros_like(values), values)
    return values.reshape(rows.shape[0], group.edge_count)


def sibling_start(policy: nn.Module, model_entry: ModelSpec, sibling: Dict[str, torch.Tensor],
                  sibling_entry: ModelSpec) -> None:
    """Warm start from a trained policy of another tree of the same size: its hidden
    layers, and its output rows for the edges both trees have (the no-op too)."""
    state = policy.state_dict()
    for key in ("0.weight", "0.bias", "2.weight", "2.bias"):
        state[key] = sibling[key].clone()
    rows = {edge: index for index, edge in enumerate(sibling_entry.edges)}
    for index, edge in enumerate(model_entry.edges):
        if edge in rows:
            state["4.weight"][index] = sibling["4.weight"][rows[edge]]
            state["4.bias"][index] = sibling["4.bias"][rows[edge]]
    state["4.weight"][model_entry.noop] = sibling["4.weight"][sibling_entry.noop]
    state["4.bias"][model_entry.noop] = sibling["4.bias"][sibling_entry.noop]
    policy.load_state_dict(state)


@dataclass
class PolicySlot:
    """One tree's policy in a shared run, with its own optimiser, rollouts and record."""

    model_entry: ModelSpec
    tree: int
    policy: nn.Module
    optimizer: torch.optim.Optimizer
    walkers: Walkers
    record: Dict[str, Any]


def fresh_record(commands: List[str]) -> Dict[str, Any]:
    return {"step": 0, "best_score": float("inf"), "best_success": 0.0, "best_wandering": 1.0, "best_scale": 1.0,
            "best_state": None,
            "history": [], "commands": list(commands)}


def train_shared(group: SizeGroup, policies: Dict[int, nn.Module], config: SharedConfig, checkpoint: Path,
                 resume: Optional[Dict[str, Any]] = None, value_start: Optional[Dict[str, torch.Tensor]] = None,
                 on_best: Optional[Callable[[int, nn.Module], None]] = None,
                 commands: Optional[Dict[int, List[str]]] = None) -> Dict[str, Any]:
    """Trains the shared value network and every policy of `policies` (model id -> network,
    already warm-started) in place; returns the final state, one record per model."""
    keep_freed_memory()
    n = group.qubits
    n2 = n * n
    value = SharedValue(n)
    if value_start is not None:
        value.widen_from(value_start)
    value_optimizer = adam(value.parameters(), config.learning_rate)
    state: Dict[str, Any] = {"step": 0, "since_sync": 0, "syncs": 0, "qubits": n, "models": {}}
    generator = torch.Generator().manual_seed(config.seed * 1_000_003 + (resume or {}).get("step", 0))
    walker_cap = max(1, int(config.walker_cap_factor * n2))
    slots: List[PolicySlot] = []
    for model_id, policy in policies.items():
        model_entry = model_spec(model_id)
        optimizer = adam(policy.parameters(), config.learning_rate)
        record = fresh_record((commands or {}).get(model_id, []))
        if resume is not None and model_id in resume["models"]:
            saved = resume["models"][model_id]
            policy.load_state_dict(saved["network"])
            resume_optimizer(optimizer, saved["optimizer"])
            record.update({key: saved[key] for key in record if key in saved and key != "commands"})
        walkers = Walkers(model_entry, config.policy_batch // 2, walker_cap, generator)
        slots.append(PolicySlot(model_entry, group.index_of(model_id), policy, optimizer, walkers, record))
    if resume is not None:
        value.load_state_dict(resume["value"])
        resume_optimizer(value_optimizer, resume["value_optimizer"])
        state.update({key: resume[key] for key in ("step", "since_sync", "syncs")})
        log(f"resumed the {n}-qubit value network at step {state['step']}")
    lagging = copy.deepcopy(value)
    max_scramble = max(1, int(config.max_scramble_factor * n2))

    def snapshot() -> Dict[str, Any]:
        models = {slot.model_entry.model_id: {**slot.record, "network": slot.policy.state_dict(),
                                              "optimizer": slot.optimizer.state_dict()} for slot in slots}
        return {**state, "models": models, "value": value.state_dict(), "value_optimizer": value_optimizer.state_dict()}

    timer = CheckpointTimer(config.checkpoint_seconds)
    started = time.monotonic()
    progress = Progress(f"{n} qubits", total=config.steps)
    progress.resume_at(state["step"])
    while state["step"] < config.steps:
        slot = slots[state["step"] % len(slots)]
        # Value: scrambles (their length bounds the distance), uniform targets and visited states.
        visited_count = int(config.batch * config.visited_share)
        half = (config.batch - visited_count) // 2
        scrambled, scrambled_trees, bound = group_scrambles(half, group, max_scramble, generator)
        uniform_trees = torch.randint(0, len(group.models), (config.batch - visited_count - half,), generator=generator)
        uniform = random_invertible(uniform_trees.shape[0], n, generator)
        visitor = slots[int(torch.randint(0, len(slots), (1,), generator=generator))]
        visited = visitor.walkers.rows[:visited_count]
        rows = torch.cat([scrambled, uniform, visited])
        trees = torch.cat([scrambled_trees, uniform_trees, torch.full((visited.shape[0],), visitor.tree)])
        bounds = torch.cat([bound, torch.full((rows.shape[0] - half,), float("inf"))])
        keep = ~is_identity(rows)
        rows, trees, bounds = rows[keep], trees[keep], bounds[keep]
        with torch.no_grad():
            target = (1.0 + shared_successor_values(lagging, rows, trees, group).min(dim=1).values).minimum(bounds)
        estimate = mixed_forward(value.network, value.inputs(rows, group.topology[trees])).squeeze(1)
        value_loss = nn.functional.smooth_l1_loss(estimate, target)
        value_optimizer.zero_grad()
        value_loss.backward()
        value_optimizer.step()

        warming = state["step"] < config.value_warmup
        if warming:
            # The policies still walk, so the value network learns their states.
            with torch.no_grad():
                slot.walkers.advance(slot.policy)
            policy_loss = 0.0
        else:
            policy_loss = distil(slot, value, group, config, generator)

        state["step"] += 1
        if warming:
            if state["step"] == config.value_warmup:
                log(f"{n} qubits: value warm-up over at step {state['step']}, distillation starts")
        else:
            slot.record["step"] += 1
        follow_when_fitted(state, lagging, value, value_loss.item(), config)
        progress.update(1, note=f"value {value_loss.item():.3f} policy {policy_loss:.3f} syncs {state['syncs']}")
        if not warming and slot.record["step"] % config.eval_every == 0:
            validate(slot, config, on_best)
            log(f"{n} qubits step {state['step']}: value loss {value_loss.item():.3f}, syncs {state['syncs']}")
            save_checkpoint(checkpoint, snapshot())
        elif timer.due():
            save_checkpoint(checkpoint, snapshot())
        if config.time_budget is not None and time.monotonic() - started > config.time_budget:
            log(f"{n} qubits: time budget reached at step {state['step']}")
            break
    progress.close()
    save_checkpoint(checkpoint, snapshot())
    return snapshot()


def distil(slot: PolicySlot, value: SharedValue, group: SizeGroup, config: SharedConfig,
           generator: torch.Generator) -> float:
    """One step of the set-valued loss on the policy's own states and on short scrambles."""
    model_entry = slot.model_entry
    slot.walkers.advance(slot.policy)
    visited = slot.walkers.rows
    near, _, _ = group_scrambles(config.policy_batch - visited.shape[0], group, max(1, group.qubits ** 2 // 2),
                                 generator, slot.tree)
    states = torch.cat([visited, near])
    states = states[~is_identity(states)]
    trees = torch.full((states.shape[0],), slot.tree)
    with torch.no_grad():
        costs = shared_successor_values(value, states, trees, group)
    good_edges = costs <= costs.min(dim=1, keepdim=True).values + config.margin
    good = torch.cat([good_edges, torch.zeros(states.shape[0], 1, dtype=torch.bool)], dim=1)
    loss = set_valued_loss(mixed_forward(slot.policy, observation(states, model_entry.qubits)), good)
    slot.optimizer.zero_grad()
    loss.backward()
    slot.optimizer.step()
    return float(loss.item())


def softened(policy: nn.Module, scale: float) -> nn.Module:
    """The policy with its logits multiplied by `scale`: the module samples from the
    softmax of the logits, so a scale below 1 samples at a higher temperature."""
    copied = copy.deepcopy(policy)
    with torch.no_grad():
        copied[4].weight.mul_(scale)
        copied[4].bias.mul_(scale)
    return copied


def candidate_key(success: float, wandering: float, score: float, max_wandering: float) -> tuple:
    """Solving more targets first; then wandering rarely enough; then short results
    (among rare wanderers) or less wandering (among the others)."""
    rare = wandering <= max_wandering
    return (success, rare, -score if rare else -wandering)


def validate(slot: PolicySlot, config: SharedConfig, on_best: Optional[Callable[[int, nn.Module], None]]) -> None:
    """Best-of-K on the validation targets and the share of attempts that wander past
    the cap, for the policy at each logit scale of `config.logit_scales`.

    A sampled policy can be caught between two states one CNOT apart, each sending it
    to the other with high probability; the module has no step limit, so one such
    attempt makes its `run` call take seconds. Sampling at a higher temperature (a
    scale below 1 on the last layer, so the file keeps its shapes) lets attempts leave
    such a pair much sooner, at the price of slightly longer results; the candidate is
    the best policy at its best scale."""
    model_entry, record = slot.model_entry, slot.record
    cap = max(1, int(config.wander_cap_factor * model_entry.observation_length))
    slot.policy.eval()
    targets = seeded_targets(model_entry, config.eval_targets, VALIDATION_SEED + model_entry.model_id)
    options = []
    for scale in config.logit_scales:
        scaled = softened(slot.policy, scale)
        result = rollout(scaled, model_entry, targets, config.eval_attempts, cap,
                         torch.Generator().manual_seed(VALIDATION_SEED))
        wandering = float((result.lengths < 0).float().mean())
        options.append((candidate_key(result.success_rate(), wandering, result.mean_best(), config.max_wandering),
                        scale, result.success_rate(), wandering, result.mean_best(), scaled))
    slot.policy.train()
    key, scale, success, wandering, score, scaled = max(options, key=lambda option: option[0])
    record["history"].append((record["step"], scale, score, success, wandering))
    best_key = candidate_key(record["best_success"], record["best_wandering"], record["best_score"], config.max_wandering)
    if key > best_key:
        record.update(best_success=success, best_wandering=wandering, best_score=score, best_scale=scale,
                      best_state=copy.deepcopy(scaled.state_dict()))
        if on_best is not None:
            on_best(model_entry.model_id, scaled)
    log(f"model {model_entry.model_id} policy step {record['step']}: success {success:.2f}, best-of-"
        f"{config.eval_attempts} {score:.2f}, wandering {wandering:.3f} at logit scale {scale} (best "
        f"{record['best_score']:.2f}, wandering {record['best_wandering']:.3f})")
