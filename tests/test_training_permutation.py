"""The permutation trainer: its environment against the engine's own attempt
(through the probe extension of training/native), the relabelling frame, the
teacher, and a few seconds of training end to end.

Skipped where torch is not installed; the engine comparison also needs the
probe (see training/README.md)."""

import hashlib
import json
import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

torch = pytest.importorskip("torch")

from training import cli  # noqa: E402
from training.catalogue import family_entries  # noqa: E402
from training.checkpoints import load_checkpoint  # noqa: E402
from training.permutation import __main__ as entry_point  # noqa: E402
from training.permutation.environment import (  # noqa: E402
    Batch,
    apply_swaps,
    model_spec,
    observation,
    ones_of,
    random_permutations,
    solved,
)
from training.permutation.expert import good_actions  # noqa: E402
from training.permutation.rollout import best_of, teacher_chooser  # noqa: E402
from training.policy import exportable_tensors, policy_for_entry  # noqa: E402
from training.weights import decode_safetensors, encode_safetensors  # noqa: E402


def int64_bytes(values) -> bytes:
    return np.asarray(values, dtype="<i8").tobytes()


@pytest.mark.parametrize("model_id", [0, 1, 2, 3])
def test_environment_follows_the_engine_step_by_step(model_id):
    probe = pytest.importorskip("_permutation_probe")
    model = model_spec(model_id)
    entry = family_entries("permutation")[model_id]
    torch.manual_seed(model_id)
    network = policy_for_entry(entry).eval()
    blob = encode_safetensors(entry, exportable_tensors(network))
    step_limit = 25
    targets = random_permutations(model.qubits, 4, 500 + model_id)
    # One swap from home: with any policy the engine may finish, so the results are compared too.
    near = np.arange(model.qubits)
    a, b = model.edges[0]
    near[[a, b]] = near[[b, a]]
    for case, target in enumerate(list(targets) + [near, np.arange(model.qubits)]):
        seed = 1_000 * model_id + case
        swaps, trace = probe.attempt(blob, int64_bytes(model.edges.reshape(-1)), int64_bytes(model.valid_perms.reshape(-1)),
                                     model.qubits, step_limit, int64_bytes(target), seed)
        draws = probe.draws(seed, len(model.valid_perms), len(trace))
        batch = Batch(model, target[None, :])
        rows = np.array([0])
        for (ones, action), (k, coin) in zip(trace, draws):
            assert not solved(batch.state, model.qubits)[0]
            relabelled = batch.draw_with(rows, np.array([k]), np.array([coin]))
            assert ones_of(relabelled)[0].tolist() == ones
            with torch.no_grad():
                mine = int(network(torch.from_numpy(observation(relabelled))).argmax(dim=1)[0])
            assert mine == action
            batch.apply(rows, np.array([action]))
        if swaps is None:
            assert len(trace) == step_limit + 1 and not solved(batch.state, model.qubits)[0]
        else:
            assert solved(batch.state, model.qubits)[0]
            assert [tuple(s) for s in swaps] == batch.result(0)
            assert apply_swaps(model.qubits, swaps) == target.tolist()


def test_the_chosen_edge_acts_where_the_policy_saw_it_under_a_ring_rotation():
    model = model_spec(1)
    rotations = [k for k, V in enumerate(model.valid_perms)
                 if not np.array_equal(V[V], np.arange(model.qubits))]
    assert rotations, "the ring's symmetries include rotations"
    target = random_permutations(model.qubits, 1, 3)
    for k in rotations:
        batch = Batch(model, target)
        rows = np.array([0])
        before = batch.draw_with(rows, np.array([k]), np.array([False]))[0]
        for action, (x, y) in enumerate(model.edges.tolist()):
            probe = Batch(model, target)
            probe.draw_with(rows, np.array([k]), np.array([False]))
            probe.apply(rows, np.array([action]))
            # Seen again through the same symmetry, the state differs exactly at x and y.
            after = probe.draw_with(rows, np.array([k]), np.array([False]))[0]
            expected = before.copy()
            expected[[x, y]] = expected[[y, x]]
            assert after.tolist() == expected.tolist()
        noop = Batch(model, target)
        noop.draw_with(rows, np.array([k]), np.array([False]))
        noop.apply(rows, np.array([model.edge_count]))
        assert noop.state.tolist() == target.tolist() and noop.result(0) == [] and noop.steps[0] == 1


def test_the_inverse_step_records_swaps_at_the_front():
    model = model_spec(0)
    target = np.array([[1, 0, 2, 3, 5, 4, 6, 7]])
    batch = Batch(model, target)
    rows = np.array([0])
    identity = 0 if np.array_equal(model.valid_perms[0], np.arange(8)) else 1
    batch.draw_with(rows, np.array([identity]), np.array([True]))
    batch.apply(rows, np.array([0]))  # edge (0, 1) while inverted
    batch.draw_with(rows, np.array([identity]), np.array([True]))
    batch.apply(rows, np.array([4]))  # edge (4, 5), back to the permutation itself
    assert solved(batch.state, 8)[0]
    assert batch.front[0] == [(0, 1)] and batch.back[0] == [(4, 5)]
    assert apply_swaps(8, batch.result(0)) == target[0].tolist()


def test_the_teacher_sorts_a_line_with_the_fewest_swaps():
    model = model_spec(0)
    targets = random_permutations(model.qubits, 30, 11)
    random = np.random.default_rng(2)
    best = best_of(model, targets, 3, teacher_chooser(model, random), random)
    for target, key in zip(targets.tolist(), best):
        inversions = sum(1 for i in range(8) for j in range(i + 1, 8) if target[i] > target[j])
        assert key is not None and key[1] == inversions
    # Solved states get the no-op only; others never do.
    good = good_actions(model, np.stack([np.arange(8), targets[0]]))
    assert good[0].tolist() == [False] * model.edge_count + [True]
    assert not good[1, -1] and good[1, :-1].any()


def test_training_runs_resumes_and_exports_the_catalogued_tensors(tmp_path):
    base = ["--checkpoints", str(tmp_path), "train", "--ids", "0", "--eval-every", "20", "--eval-targets", "5",
            "--batch", "64"]
    entry_point.main(base + ["--steps", "20"])
    name = family_entries("permutation")[0].name
    state = load_checkpoint(tmp_path / "permutation" / f"{name}.pt")
    assert state["step"] == 20 and state["best_figures"] is not None
    entry_point.main(base + ["--steps", "30"])
    assert load_checkpoint(tmp_path / "permutation" / f"{name}.pt")["step"] == 30
    tensors = decode_safetensors((tmp_path / "permutation" / f"{name}.safetensors").read_bytes())
    assert {key: tuple(value.shape) for key, value in tensors.items()} == dict(family_entries("permutation")[0].tensors)


def test_the_line_table_holds_the_shallowest_sortings_by_inverted_pairs():
    from functools import lru_cache

    from training.permutation.line_table import LineTable, line_matchings

    n = 6
    table = LineTable(n)

    @lru_cache(maxsize=None)
    def shallowest(state):
        if list(state) == sorted(state):
            return 0
        best = n * n
        for matching in line_matchings(n):
            if all(state[e] > state[e + 1] for e in matching):
                after = list(state)
                for e in matching:
                    after[e], after[e + 1] = after[e + 1], after[e]
                best = min(best, 1 + shallowest(tuple(after)))
        return best

    depths = [shallowest(tuple(p)) for p in table.perms.tolist()]
    assert table.depth.tolist() == depths and max(depths) <= n
    # Good swaps are inverted pairs from which a shallowest sorting goes on; the identity gets the no-op.
    rows = np.arange(len(table.perms))
    assert table.good[0].tolist() == [False] * (n - 1) + [True]
    assert table.good[1:].any(axis=1).all() and not table.good[1:, -1].any()
    for row, state in zip(rows[1:].tolist(), table.perms[1:].tolist()):
        for e in np.nonzero(table.good[row, :-1])[0].tolist():
            assert state[e] > state[e + 1]
            after = list(state)
            after[e], after[e + 1] = after[e + 1], after[e]
            assert shallowest(tuple(after)) in (depths[row] - 1, depths[row])


@pytest.mark.parametrize("model_id", [0, 1, 2, 3])
def test_plans_sort_on_the_coupling_map_and_following_them_keeps_their_depth(model_id):
    import random

    from training.permutation.planner import PlanTeacher, planner_for, swap_depth

    model = model_spec(model_id)
    edges = {frozenset(edge) for edge in model.edges.tolist()}
    targets = random_permutations(model.qubits, 3, 40 + model_id)
    planner = planner_for(model, 0.3)
    for target in targets:
        plan = planner.best_plan(target, 2, random.Random(1))
        assert all(frozenset(swap) in edges for swap in plan)
        # Exchanging positions in plan order sorts the state, so the reversed plan builds it.
        assert apply_swaps(model.qubits, plan[::-1]) == target.tolist()
    # The teacher's first-layer swaps, taken one at a time under random symmetries and
    # inverse steps, rebuild each target no deeper and with no more swaps than its plan.
    teacher = PlanTeacher(model, len(targets), 2, 1, 3, 0.3)
    batch, rows, random_state = Batch(model, targets), np.arange(len(targets)), np.random.default_rng(4)
    planned = []
    for row in rows.tolist():
        teacher.reset(row, batch.state[row])
        planned.append((swap_depth(teacher.plans[row], model.qubits), len(teacher.plans[row])))
    for _ in range(model.step_limit + 1):
        alive = rows[~solved(batch.state, model.qubits)]
        if len(alive) == 0:
            break
        k = random_state.integers(0, len(model.valid_perms), size=len(alive))
        coin = random_state.random(len(alive)) < 0.5
        batch.draw_with(alive, k, coin)
        teacher.flip(alive[coin].tolist())
        good = teacher.good(alive.tolist(), batch.W)
        assert good[:, :-1].any(axis=1).all()
        actions = np.where(good, random_state.random(good.shape), -1.0).argmax(axis=1)
        batch.apply(alive, actions)
        teacher.follow(alive.tolist(), actions.tolist(), batch.W, batch.state)
    for row, key in enumerate(planned):
        swaps = batch.result(row)
        assert apply_swaps(model.qubits, swaps) == targets[row].tolist()
        assert (swap_depth(swaps, model.qubits), len(swaps)) <= key


@pytest.mark.parametrize("swaps, kept", [
    ([(0, 1), (1, 0)], []),
    ([(0, 1), (2, 3), (1, 0), (2, 3)], []),
    ([(0, 1), (1, 2), (2, 1), (1, 0)], []),  # the inner pair hides the outer one
    ([(0, 1), (1, 2), (0, 1)], [(0, 1), (1, 2), (0, 1)]),  # a swap between them touches qubit 1
    ([(1, 2), (0, 1), (3, 4), (0, 1), (1, 2)], [(3, 4)]),
])
def test_equal_swaps_with_nothing_between_them_cancel(swaps, kept):
    from training.permutation.planner import cancel_pairs

    assert cancel_pairs(swaps) == kept
    assert apply_swaps(5, cancel_pairs(swaps)) == apply_swaps(5, swaps)


def test_a_depth_cap_ranks_candidates_by_swaps_within_it():
    from training.permutation.cloning import candidate_key

    def key(success, depth, swaps, cap):
        return candidate_key({"success_rate": success, "mean_depth": depth, "mean_swaps": swaps}, cap)

    assert key(1.0, 32.0, 140.0, None) < key(1.0, 33.0, 130.0, None)
    assert key(1.0, 34.0, 130.0, 35.0) < key(1.0, 32.0, 140.0, 35.0)
    assert key(1.0, 35.5, 120.0, 35.0) > key(1.0, 34.9, 140.0, 35.0)
    assert key(1.0, 34.0, 140.0, 35.0) < key(0.98, 30.0, 100.0, 35.0)
    assert key(0.0, None, None, 35.0) > key(0.5, 40.0, 200.0, 35.0)


@pytest.mark.parametrize("keys, slack, chosen", [
    ([(30, 140), (28, 150), None, (28, 146)], None, 3),  # as the engine keeps them
    ([(30, 140), (28, 150), None, (28, 146)], 2, 0),
    ([(31, 130), (28, 150), (30, 140)], 2, 2),  # the fewest swaps within the slack only
    ([(29, 140), (28, 150), (30, 140)], 2, 0),  # equal swaps: the shallower
    ([None, None], 2, None),
])
def test_the_search_imitates_the_fewest_swaps_within_its_depth_slack(keys, slack, chosen):
    from training.permutation.search import imitated_attempt

    assert imitated_attempt(keys, slack) == chosen


def test_planned_search_attempts_finish_and_label_every_swap_they_took():
    import torch

    from training.permutation.search import SearchConfig, sampled_attempts

    model = model_spec(3)
    torch.manual_seed(0)
    network = policy_for_entry(family_entries("permutation")[3]).eval()
    config = SearchConfig(attempts=2, teacher_attempts=1, teacher="planner", depth_slack=2)
    targets = random_permutations(model.qubits, 3, 5)
    keys, labels = sampled_attempts(network, model, targets, config, np.random.default_rng(0))
    assert all(key is not None for key in keys) and len(labels) == len(targets)
    for key, (states, actions) in zip(keys, labels):
        # Every recorded step is one swap of the imitated attempt, seen in its own frame.
        assert len(states) == len(actions) == key[1]
        assert (actions < model.edge_count).all()


def test_the_ring_plans_use_no_more_swaps_than_the_token_swapper():
    import random

    sys.path.insert(0, str(REPOSITORY / "python"))
    pytest.importorskip("qiskit")
    from benchmarks.permutation import token_swapper
    from training.permutation.planner import RingPlanner

    model = model_spec(1)
    planner = RingPlanner(model)
    edges = [tuple(edge) for edge in model.edges.tolist()]
    for target in random_permutations(model.qubits, 15, 8):
        # The fewest crossings over all directions is the fewest swaps on a ring.
        plan = planner.best_plan(target, 1, random.Random(2))
        assert len(plan) <= len(token_swapper(target.tolist(), model.qubits, edges, 2026, 10))


@pytest.mark.parametrize("extra", [["--teacher", "table"],
                                   ["--method", "search", "--rounds", "2", "--search-targets", "4", "--attempts", "4"],
                                   ["--method", "search", "--rounds", "2", "--search-targets", "4", "--attempts", "4",
                                    "--depth-slack", "2", "--select-depth", "6", "--teacher-attempts", "0"]])
def test_the_table_teacher_and_the_search_train_and_export(tmp_path, extra):
    base = ["--checkpoints", str(tmp_path), "train", "--ids", "0", "--eval-every", "20", "--eval-targets", "5",
            "--batch", "64", "--steps", "20"]
    entry_point.main(base + extra)
    name = family_entries("permutation")[0].name
    assert (tmp_path / "permutation" / f"{name}.safetensors").exists()
    assert load_checkpoint(tmp_path / "permutation" / f"{name}.pt")["best_figures"] is not None


def test_evaluate_prints_the_figures_of_the_weights_it_names(capsys):
    entry_point.main(["evaluate", "--ids", "0", "--which", "baseline", "--targets", "3", "--attempts", "2"])
    record = json.loads(capsys.readouterr().out.strip().splitlines()[-1])
    assert record["model"] == family_entries("permutation")[0].name
    assert record["which"] == "baseline" and record["targets"] == 3 and record["model_id"] == 0


def test_promote_commits_the_bytes_it_judged_though_the_trainer_rewrites_the_candidate(tmp_path, monkeypatch):
    entry = family_entries("permutation")[0]
    models = tmp_path / "models"
    monkeypatch.setattr(cli, "MODELS", models)
    entry.committed_path(models).parent.mkdir(parents=True)
    entry.committed_path(models).write_bytes(b"embedded today")
    candidate = tmp_path / "permutation" / f"{entry.name}.safetensors"
    candidate.parent.mkdir()
    candidate.write_bytes(b"judged")

    class Judged:
        success_rate = 1.0

        def __init__(self, blob):
            self.blob = blob

        def better_than(self, other):
            return self.blob == b"judged"

        def record(self):
            return {"blob": self.blob.decode()}

    def figures_of(entry, model_id, blob, args):
        # A running trainer writes its next best while the candidate is judged.
        candidate.write_bytes(b"never judged")
        return Judged(blob)

    monkeypatch.setattr(entry_point, "figures_of", figures_of)
    entry_point.main(["--checkpoints", str(tmp_path), "promote", "--ids", "0"])
    assert entry.committed_path(models).read_bytes() == b"judged"
    record = json.loads((models / "manifest.json").read_text())["files"][entry.relative_path]
    assert record["sha256"] == hashlib.sha256(b"judged").hexdigest()
    assert record["figures"] == {"blob": "judged"} and record["replaced"] == {"blob": "embedded today"}


@pytest.mark.parametrize("new_success, new_cx, old_success, allow_unsolved, committed", [
    (1.0, 30.0, 1.0, False, True),      # better and complete
    (1.0, 31.0, 1.0, False, False),     # complete but longer
    (1.0, 40.0, 0.99, False, True),     # solves what the embedded one missed
    (0.999, 30.0, 0.0, False, False),   # leaves a target unsolved: refused by default
    (0.999, 30.0, 0.0, True, True),     # ... unless the engine's step limit makes that a clear error
    (0.99, 20.0, 0.999, True, False),   # shorter, but solves fewer
])
def test_promote_embeds_only_better_candidates_and_unsolved_ones_only_when_allowed(
        tmp_path, monkeypatch, new_success, new_cx, old_success, allow_unsolved, committed):
    from training.pauli.rollout import Figures

    entry = family_entries("permutation")[0]
    monkeypatch.setattr(cli, "MODELS", tmp_path / "models")
    candidate = tmp_path / "candidate.safetensors"
    candidate.write_bytes(b"candidate")
    figures = {b"candidate": Figures(10, new_success, new_cx)}

    def judge(new, old):
        return figures[new], Figures(10, old_success, 30.5)

    digest = cli.promote_candidate(entry, candidate, entry.name, "permutation", judge, lambda: {},
                                   allow_unsolved=allow_unsolved)
    assert (digest is not None) == committed
    assert (entry.committed_path(tmp_path / "models").exists()) == committed


@pytest.mark.parametrize("new_success, committed", [(0.4, True), (0.0, False)])
def test_promote_does_not_judge_untrained_weights_when_told_they_solve_nothing(
        tmp_path, monkeypatch, new_success, committed):
    from training.pauli.rollout import Figures

    entry = family_entries("permutation")[0]
    models = tmp_path / "models"
    monkeypatch.setattr(cli, "MODELS", models)
    candidate = tmp_path / "candidate.safetensors"
    candidate.write_bytes(b"candidate")
    judged = []

    def judge(new, old):
        judged.append(old)
        return Figures(10, new_success, 30.0), None

    digest = cli.promote_candidate(entry, candidate, entry.name, "permutation", judge, lambda: {},
                                   allow_unsolved=True, untrained_solves_nothing=True)
    assert judged == [None]
    assert (digest is not None) == committed
    if committed:
        record = json.loads((models / "manifest.json").read_text())["files"][entry.relative_path]
        assert record["replaced"] == "untrained weights"


@pytest.mark.parametrize("state, steps", [
    # the run went on past its best: the manifest gets the step of the weights it embeds
    ({"step": 62570, "best_figures": {"cx": 74.5},
      "history": [(48000, 1.1, {"cx": 75.0}), (49000, 1.0, {"cx": 74.5}), (62000, 1.2, {"cx": 75.3})]}, 49000),
    ({"step": 800, "best_figures": None, "history": []}, 800),  # never validated: its last network
    ({}, None),
])
def test_promote_records_the_step_of_the_candidate_it_embeds(tmp_path, monkeypatch, state, steps):
    from training.pauli.rollout import Figures

    entry = family_entries("permutation")[0]
    models = tmp_path / "models"
    monkeypatch.setattr(cli, "MODELS", models)
    candidate = tmp_path / "candidate.safetensors"
    candidate.write_bytes(b"candidate")
    judge = lambda new, old: (Figures(10, 1.0, 20.0), Figures(10, 1.0, 30.0))  # noqa: E731
    assert cli.promote_candidate(entry, candidate, entry.name, "permutation", judge, lambda: state) is not None
    record = json.loads((models / "manifest.json").read_text())["files"][entry.relative_path]
    assert record["training_steps"] == steps


def test_promote_records_the_step_of_the_bytes_it_judged_not_of_a_later_best(tmp_path, monkeypatch):
    from training.pauli.rollout import Figures

    entry = family_entries("permutation")[0]
    models = tmp_path / "models"
    monkeypatch.setattr(cli, "MODELS", models)
    candidate = tmp_path / "candidate.safetensors"
    candidate.write_bytes(b"step 19500")
    state = {"step": 19800, "best_figures": {"cx": 81.1}, "history": [(19500, 1.0, {"cx": 81.1})]}

    def judge(new, old):
        # The run validates a newer best while the snapshot is judged.
        state.update(step=20700, best_figures={"cx": 78.0})
        state["history"].append((20500, 1.0, {"cx": 78.0}))
        candidate.write_bytes(b"step 20500")
        return Figures(10, 1.0, 20.0), Figures(10, 1.0, 30.0)

    snapshot = lambda: json.loads(json.dumps(state))  # noqa: E731  (a checkpoint read is a copy)
    assert cli.promote_candidate(entry, candidate, entry.name, "permutation", judge, snapshot) is not None
    record = json.loads((models / "manifest.json").read_text())["files"][entry.relative_path]
    assert entry.committed_path(models).read_bytes() == b"step 19500" and record["training_steps"] == 19500
