"""The Clifford trainer: its environment against Qiskit's tableaux and against
the engine's own attempt (through the probe extension of training/native),
the lookahead labels, and a few seconds of training end to end.

Skipped where torch is not installed; the engine comparison also needs the
probe (see training/README.md)."""

import json
import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))
sys.path.insert(0, str(REPOSITORY / "python"))

torch = pytest.importorskip("torch")
qiskit = pytest.importorskip("qiskit")

from korvex_zoo import convert  # noqa: E402
from training.catalogue import family_entries  # noqa: E402
from training.checkpoints import load_checkpoint  # noqa: E402
from training.clifford import __main__ as entry_point  # noqa: E402
from training.clifford.environment import (  # noqa: E402
    Batch,
    apply_actions,
    circuit_codes,
    circuits_codes,
    identity_codes,
    inverse_of,
    is_identity,
    model_spec,
    random_cliffords,
    shown,
)
from training.clifford.expert import (  # noqa: E402
    ExpertRollouts,
    canonical_view,
    expert_attempts,
    expert_value,
    policy_agreement,
    leaf_elimination_cnots,
    leaf_elimination_cost,
    numpy_leaf_elimination_cost,
)
from training.clifford.network import greedy_outputs, logits_of, policy_for_entry  # noqa: E402
from training.clifford.supervised import good_outputs, labelled_loss, output_regrets  # noqa: E402
from training.policy import exportable_tensors  # noqa: E402
from training.weights import decode_safetensors, encode_safetensors  # noqa: E402

# 3-qubit line, 4-qubit T with six symmetries, 7-qubit H with eight.
MODELS = [0, 5, 3]


def int64_bytes(values) -> bytes:
    return np.asarray(values, dtype="<i8").reshape(-1).tobytes()


def qiskit_circuit(model, actions):
    circuit = qiskit.QuantumCircuit(model.qubits)
    for action in actions:
        name, (q0, q1) = model.gate(action)
        if name == "cx":
            circuit.cx(q0, q1)
        else:
            getattr(circuit, name)(q0)
    return circuit


def probe_tables(model):
    actions = np.stack([model.kinds, model.first, model.second], axis=1)
    return int64_bytes(actions), int64_bytes(model.valid_perms), int64_bytes(model.act_perms)


@pytest.mark.parametrize("model_id", MODELS)
def test_gates_act_on_the_tableau_as_qiskit_composes_them(model_id):
    model = model_spec(model_id)
    random = np.random.default_rng(model_id)
    # Circuits of different lengths (the empty one included) checked in one batch, as validation does.
    circuits = [random.integers(0, model.action_count, size=length) for length in (0, 1, 3 * model.qubits, 7)]
    expected = [convert.clifford_codes(qiskit_circuit(model, actions)) for actions in circuits]
    assert circuits_codes(model, circuits).tolist() == expected
    for _ in range(5):
        actions = random.integers(0, model.action_count, size=3 * model.qubits)
        target = np.array(convert.clifford_codes(qiskit_circuit(model, actions)), dtype=np.uint8)
        assert circuit_codes(model, actions).tolist() == target.tolist()
        # Undoing the circuit from its end on the row side, or from its start on the column side, or half
        # and half, reaches the identity: the two sides are the two ends of the circuit.
        split = len(actions) // 2
        codes = target[None, :].copy()
        for action in actions[split:][::-1]:
            apply_actions(model, codes, np.array([action]), row_side=True)
        for action in actions[:split]:
            apply_actions(model, codes, np.array([action]), row_side=False)
        assert is_identity(codes, model.qubits)[0]
    targets = random_cliffords(model.qubits, 3, model_id)
    for codes, inverse in zip(targets, inverse_of(model, targets)):
        adjoint = convert.codes_clifford(codes.tolist()).adjoint()
        assert convert.clifford_codes(adjoint) == inverse.tolist()


@pytest.mark.parametrize("model_id", MODELS)
def test_environment_follows_the_engine_step_by_step(model_id):
    probe = pytest.importorskip("_clifford_probe")
    model = model_spec(model_id)
    entry = family_entries("clifford")[model_id]
    torch.manual_seed(model_id)
    network = policy_for_entry(entry).eval()
    blobs = [encode_safetensors(entry, exportable_tensors(network))]
    # A network that always picks the output meaning h on the qubit every symmetry fixes or swaps: one
    # step solves a single h there, so a whole successful attempt is compared too.
    fixed = next(t for t in range(model.action_count) if model.kinds[t] == 0
                 and set(model.act_perms[:, t].tolist()) <= {t} | set(np.flatnonzero(model.kinds == 0).tolist()))
    constant = {name: torch.zeros_like(value) for name, value in exportable_tensors(network).items()}
    constant["7.bias"][fixed] = 1.0
    blobs.append(encode_safetensors(entry, constant))
    step_limit = 12
    near = identity_codes(model.qubits)
    apply_actions(model, near, model.act_perms[:, fixed][:1], row_side=False)
    targets = list(random_cliffords(model.qubits, 3, 500 + model_id)) + [near[0], identity_codes(model.qubits)[0]]
    actions, perms, act_perms = probe_tables(model)
    solved_by_engine = 0
    for which, blob in enumerate(blobs):
        chooser = policy_for_entry(entry).eval()
        chooser.load_state_dict(decode_safetensors(blob))
        for case, target in enumerate(targets):
            seed = 1_000 * model_id + 100 * which + case
            gates, trace = probe.attempt(blob, actions, perms, act_perms, model.qubits, step_limit,
                                         int64_bytes(target), seed)
            batch = Batch(model, target[None, :])
            rows = np.array([0])
            for step, (observation, k, inverse_side, output) in enumerate(trace):
                assert not is_identity(batch.codes, model.qubits)[0]
                shown = batch.draw_with(rows, np.array([k]), np.array([inverse_side]))
                assert shown[0].tolist() == observation
                if step < 3:
                    engine_logits = probe.logits(blob, model.qubits, int64_bytes(observation))
                    mine = logits_of(chooser, shown, model.qubits)[0].detach().numpy()
                    np.testing.assert_allclose(mine, engine_logits, rtol=1e-4, atol=1e-5)
                assert greedy_outputs(chooser, shown, model.qubits)[0] == output
                batch.apply(rows, np.array([output]))
            if gates is None:
                assert len(trace) == step_limit + 1 and not is_identity(batch.codes, model.qubits)[0]
                continue
            solved_by_engine += 1
            assert is_identity(batch.codes, model.qubits)[0]
            assert [(name, tuple(qubits)) for name, qubits in gates] == [model.gate(a) for a in batch.result(0)]
            assert circuit_codes(model, batch.result(0)).tolist() == target.tolist()
    assert solved_by_engine >= 3  # the identity twice, and the single h under the constant network


def test_lookahead_labels_every_action_that_undoes_the_last_gate_cheapest():
    model = model_spec(0)
    random = np.random.default_rng(5)
    # A tableau one CNOT from the identity: under any draw, the good outputs are exactly those whose action
    # is that CNOT, when the value is the CNOT count of a circuit undoing it.
    cx = int(np.flatnonzero(model.kinds == 2)[0])
    codes = identity_codes(model.qubits)
    apply_actions(model, codes, np.array([cx]), row_side=False)
    for _ in range(8):
        k = random.integers(0, len(model.valid_perms), size=1)
        side = random.random(1) < 0.5
        good = good_outputs(model, codes, k, side, lambda c: 100 * (~is_identity(c, model.qubits)))
        assert np.flatnonzero(good[0]).tolist() == [int(np.flatnonzero(model.act_perms[k[0]] == cx)[0])]


@pytest.mark.parametrize("word", ["", "h", "s", "hs", "sh", "hsh"])
def test_the_expert_values_single_qubit_gates_exactly_and_labels_a_shortest_way_out(word):
    # Modulo Paulis the six single-qubit Cliffords need 0, 1, 1, 2, 2 and 3 of h and s, each as many as
    # its shortest word here. A greedy policy follows the labels, so from every such state they must
    # lead one gate closer, under any draw.
    model = model_spec(4)
    gate = {name: int(np.flatnonzero((model.kinds == kind) & (model.first == 1))[0])
            for kind, name in ((0, "h"), (1, "s"))}
    codes = identity_codes(model.qubits)
    for g in word:
        apply_actions(model, codes, np.array([gate[g]]), row_side=False)
    assert expert_value(model, codes).tolist() == [len(word)]
    random = np.random.default_rng(len(word))
    for _ in range(6 if word else 0):
        k = random.integers(0, len(model.valid_perms), size=1)
        side = random.random(1) < 0.5
        good = good_outputs(model, codes, k, side, lambda c: expert_value(model, c))[0]
        for output in np.flatnonzero(good):
            after = codes.copy()
            apply_actions(model, after, model.act_perms[k, [output]], row_side=bool(side[0]))
            assert expert_value(model, after).tolist() == [max(0, len(word) - 1)]


@pytest.mark.parametrize("model_id", [5, 3])
def test_the_canonical_expert_gives_every_view_and_the_inverse_one_value(model_id):
    # Labels under different draws of one tableau must not contradict each other, with fewer views as
    # with all of them; the canonical minimum is over a subset of the full one, never below it.
    model = model_spec(model_id)
    codes = random_cliffords(model.qubits, 24, 70 + model_id)
    canonical = canonical_view(model, codes)
    full = expert_value(model, codes)
    one, two = expert_value(model, codes, views=1), expert_value(model, codes, views=2)
    for perm in model.valid_perms:
        view = codes[:, perm]
        assert (canonical_view(model, view) == canonical).all()
        assert (expert_value(model, view, views=1) == one).all()
        assert (expert_value(model, view, views=2) == two).all()
    inverse = inverse_of(model, codes)
    assert (expert_value(model, inverse, views=1) == one).all()
    assert (expert_value(model, inverse, views=2) == two).all()
    assert (one >= two).all() and (two >= full).all() and (one > full).any()
    assert (expert_value(model, codes, views=len(model.valid_perms)) == full).all()


@pytest.mark.parametrize("model_id", [1, 2, 5])
def test_leaf_elimination_reduces_random_cliffords_on_the_tree(model_id):
    model = model_spec(model_id)
    targets = random_cliffords(model.qubits, 20, 60 + model_id)
    cnots, circuits = leaf_elimination_cnots(model, targets, with_circuits=True)
    for target, count, actions in zip(targets, cnots, circuits):
        assert circuit_codes(model, actions).tolist() == target.tolist()
        assert sum(model.kinds[a] == 2 for a in actions) == count
    assert np.all(cnots > 0) and np.all(cnots <= 3 * model.qubits * model.qubits)


# 5-qubit line, 4-qubit T, 6-qubit Y, 7-qubit H, 9-qubit H3.
@pytest.mark.parametrize("model_id", [1, 5, 12, 3, 7])
def test_compiled_leaf_elimination_costs_what_the_numpy_reduction_costs(model_id):
    pytest.importorskip("_clifford_probe")
    model = model_spec(model_id)
    targets = random_cliffords(model.qubits, 40, 80 + model_id)
    # Near-identity tableaux too: the expert labels every successor along an attempt's way out.
    near = identity_codes(model.qubits).repeat(40, axis=0)
    apply_actions(model, near, np.arange(40) % model.action_count, row_side=True)
    codes = np.concatenate([targets, inverse_of(model, targets), near])
    assert leaf_elimination_cost(model, codes).tolist() == numpy_leaf_elimination_cost(model, codes).tolist()


@pytest.mark.parametrize("model_id, dressed", [(5, False), (5, True), (10, True), (7, True)])
def test_leaf_elimination_circuits_undo_their_tableau_and_cost_what_they_count(model_id, dressed):
    probe = pytest.importorskip("_clifford_probe")
    model = model_spec(model_id)
    action = {(int(k), int(a), int(b)): t for t, (k, a, b) in enumerate(zip(model.kinds, model.first, model.second))}
    targets = random_cliffords(model.qubits, 12, 90 + model_id)
    costs = probe.leaf_elimination_costs(targets.astype(np.uint8).tobytes(), model.qubits, int64_bytes(model.edges),
                                         100, dressed)
    for target, cost in zip(targets, np.frombuffer(costs, dtype=np.int64)):
        gates = probe.leaf_elimination_circuit(target.astype(np.uint8).tobytes(), model.qubits,
                                               int64_bytes(model.edges), dressed)
        codes = target[None, :].copy()
        for column_side, kind, first, second in gates:
            assert dressed or not column_side
            apply_actions(model, codes, np.array([action[(kind, first, second if kind == 2 else first)]]),
                          row_side=not column_side)
        assert is_identity(codes, model.qubits)[0]
        assert 100 * sum(kind == 2 for _, kind, _, _ in gates) + sum(kind != 2 for _, kind, _, _ in gates) == cost


def test_dressing_each_leaf_saves_cnots_on_uniform_cliffords():
    pytest.importorskip("_clifford_probe")
    model = model_spec(10)
    targets = random_cliffords(model.qubits, 200, 7)
    plain = leaf_elimination_cost(model, targets) // 100
    dressed = leaf_elimination_cost(model, targets, dressed=True) // 100
    assert dressed.mean() < 0.95 * plain.mean()


@pytest.mark.parametrize("dressed", [False, True])
def test_the_expert_driving_its_own_attempts_solves_and_beats_leaf_elimination(dressed):
    if dressed:
        pytest.importorskip("_clifford_probe")
    model = model_spec(5)
    targets = random_cliffords(model.qubits, 24, 31)
    solved, cnots, steps = expert_attempts(model, targets, dressed, np.random.default_rng(2))
    assert solved.all() and np.all(steps <= model.step_limit + 1)
    assert cnots.mean() < leaf_elimination_cnots(model, targets).mean()


def test_policy_agreement_sorts_every_choice_and_never_counts_the_no_op_as_good():
    model = model_spec(5)
    targets = random_cliffords(model.qubits, 6, 33)
    no_op = policy_agreement(model, lambda obs: np.full(len(obs), model.action_count), targets, False, False, 20,
                             np.random.default_rng(4))
    assert no_op["states"] > 0 and no_op["agreement"] == 0 and no_op["no_op"] == 1
    first = policy_agreement(model, lambda obs: np.zeros(len(obs), dtype=np.int64), targets, False, True, 20,
                             np.random.default_rng(4))
    assert first["states"] == 6 * 20  # the policy driving output 0 never solves a uniform target
    assert first["agreement"] + first["wrong_single"] + first["wrong_cx"] == pytest.approx(1.0, abs=1e-3)


def test_compiled_leaf_elimination_rejects_what_is_not_a_tableau_on_the_tree():
    probe = pytest.importorskip("_clifford_probe")
    model = model_spec(5)
    edges = int64_bytes(model.edges)
    with pytest.raises(ValueError, match="edge outside"):
        probe.leaf_elimination_costs(bytes(16), 4, int64_bytes([[0, 7]]), 100)
    with pytest.raises(RuntimeError, match="identity"):
        probe.leaf_elimination_costs(bytes(16), 4, edges, 100)  # all-zero codes: not symplectic
    with pytest.raises(RuntimeError, match="do not fit"):
        probe.leaf_elimination_costs(bytes(15), 4, edges, 100)


class NoOp(torch.nn.Module):
    # Always the no-op output: an attempt it drives stands still until the step limit.
    def __init__(self, model):
        super().__init__()
        self.outputs = model.outputs

    def forward(self, planes):
        logits = torch.zeros(len(planes), self.outputs)
        logits[:, -1] = 1.0
        return logits


def test_attempts_out_of_steps_restart_from_their_target_as_often_as_allowed():
    model = model_spec(0)
    rollouts = ExpertRollouts(model, NoOp(model), pool=4, own_from=0, own_share=1.0, reuse=1.0, start_step=0,
                              seed=3, buffer=64, retry_failed=2)
    first = rollouts.pool.codes.copy()
    # No drawn targets left over: restarts that need no fresh target must not draw from an empty stock.
    rollouts.targets = []
    random = np.random.default_rng(1)
    targets_seen = []
    for _ in range(3 * (model.step_limit + 1) + 1):
        rollouts.advance(random)
        if rollouts.pool.steps[0] == 1:
            targets_seen.append(rollouts.start[0].copy())
    # Two restarts from the first target, then a new one.
    assert [t.tolist() == first[0].tolist() for t in targets_seen] == [True, True, True, False]
    assert rollouts.describe() == "attempts out of steps 12/12"


def test_attempt_steps_ends_a_standing_attempt_early_on_a_fresh_target():
    model = model_spec(0)
    rollouts = ExpertRollouts(model, NoOp(model), pool=4, own_from=0, own_share=1.0, reuse=1.0, start_step=0,
                              seed=3, buffer=64, attempt_steps=5)
    first = rollouts.pool.codes.copy()
    random = np.random.default_rng(1)
    for _ in range(6):
        rollouts.advance(random)
    assert np.all(rollouts.pool.steps == 6) and rollouts.describe() == "attempts out of steps 0/0"
    rollouts.advance(random)
    assert rollouts.describe() == "attempts out of steps 4/4"
    assert np.all(rollouts.pool.steps == 1) and not np.array_equal(rollouts.start, first)


def test_states_an_attempt_comes_back_to_are_recorded_again_and_the_expert_breaks_the_loop():
    model = model_spec(0)
    random = np.random.default_rng(4)
    # The policy stands still: from its second step every attempt is back on the state it started from.
    kept = ExpertRollouts(model, NoOp(model), pool=4, own_from=0, own_share=1.0, reuse=1.0, start_step=0,
                          seed=5, buffer=256, loop_records=3)
    kept.advance(random)
    assert kept.replay.count == 4
    kept.advance(random)
    assert kept.replay.count == 4 + 4 + 3 * 4
    assert (kept.pool.steps == 2).all() and kept.describe().endswith("returns to a visited state 4")
    # The records are views of the stand-still states, each with the expert's labels for its view.
    views = {}
    for row in range(4):
        for k in range(len(model.valid_perms)):
            for side in (False, True):
                codes, ks, sides = kept.start[row : row + 1], np.array([k]), np.array([side])
                label = good_outputs(model, codes, ks, sides, lambda after: expert_value(model, after))[0]
                views.setdefault(shown(model, codes, ks, sides)[0].tobytes(), []).append(label.tolist())
    for index in range(8, 20):
        assert kept.replay.labels[index].tolist() in views[kept.replay.shown[index].tobytes()]

    broken = ExpertRollouts(model, NoOp(model), pool=4, own_from=0, own_share=1.0, reuse=1.0, start_step=0,
                            seed=5, buffer=4096, break_loops=True)
    for _ in range(3 * (model.step_limit + 1)):
        broken.advance(random)
    # Every other step is the expert's, so attempts finish instead of running out of steps.
    assert broken.finished > 0 and broken.failed == 0


def test_regrets_are_zero_exactly_on_the_good_outputs_and_weigh_a_wasted_cnot():
    model = model_spec(4)
    codes = random_cliffords(model.qubits, 30, 11)
    k = np.arange(30) % len(model.valid_perms)
    side = np.arange(30) % 2 == 1
    value = lambda after: expert_value(model, after)  # noqa: E731
    regrets = output_regrets(model, codes, k, side, value)
    assert ((regrets == 0) == good_outputs(model, codes, k, side, value)).all()
    assert (regrets[:, -1] == 100).all() and (regrets >= 0).all()
    # All probability on one output: the set loss is the same for every wrong output, the regret term is its
    # regret in CNOTs.
    row = int(np.argmax(regrets.max(axis=1)))
    worst = int(np.argmax(regrets[row]))
    logits = torch.full((1, model.outputs), -50.0)
    logits[0, worst] = 50.0
    plain = labelled_loss(logits, regrets[row : row + 1], 0.0)
    weighted = labelled_loss(logits, regrets[row : row + 1], 2.0)
    assert float(weighted - plain) == pytest.approx(2.0 * regrets[row, worst] / 100, rel=1e-5)


def test_the_single_qubit_penalty_weighs_only_wrong_single_qubit_gates():
    model = model_spec(4)
    singles = np.append(model.kinds < 2, False)
    good = np.zeros((1, model.outputs), dtype=bool)
    good[0, np.flatnonzero(model.kinds == 2)[0]] = True  # a CNOT is the one good output

    def extra(output: int) -> float:
        logits = torch.full((1, model.outputs), -50.0)
        logits[0, output] = 50.0
        return float(labelled_loss(logits, good, 0.0, singles, 2.0) - labelled_loss(logits, good, 0.0))

    wrong_cnot = int(np.flatnonzero(model.kinds == 2)[1])
    assert extra(0) == pytest.approx(2.0)
    for unpenalised in (wrong_cnot, model.outputs - 1):  # a wrong CNOT, the no-op
        assert extra(unpenalised) == pytest.approx(0.0, abs=1e-9)
    # A single-qubit gate in the good set is not penalised.
    good[0, 0] = True
    assert extra(0) == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("labels", [[], ["--regret-weight", "1"], ["--single-penalty", "1"],
                                    ["--average-decay", "0.9"]])
def test_training_runs_resumes_and_exports_the_catalogued_tensors(tmp_path, labels):
    base = ["--checkpoints", str(tmp_path), "train", "--ids", "4", "--method", "expert", "--eval-every", "10",
            "--eval-targets", "4", "--batch", "32", "--expert-states", "64"] + labels
    entry_point.main(base + ["--steps", "10"])
    name = family_entries("clifford")[4].name
    assert load_checkpoint(tmp_path / "clifford" / f"{name}.pt")["step"] == 10
    entry_point.main(base + ["--steps", "15"])
    state = load_checkpoint(tmp_path / "clifford" / f"{name}.pt")
    assert state["step"] == 15 and state["best_figures"] is not None
    # With an average, both weights are validated each time and the average is checkpointed.
    averaged = "--average-decay" in labels
    assert [(step, record.get("weights")) for step, _, record in state["history"]] == (
        [(10, None), (10, "average"), (15, None), (15, "average")] if averaged else [(10, None), (15, None)])
    assert (state["average"] is not None) == averaged
    tensors = decode_safetensors((tmp_path / "clifford" / f"{name}.safetensors").read_bytes())
    assert {key: tuple(value.shape) for key, value in tensors.items()} == dict(family_entries("clifford")[4].tensors)


def test_a_run_stopped_while_judging_the_average_keeps_the_best_weights(tmp_path, monkeypatch):
    # Validation takes minutes on the large trees; a session that ends between judging the weights and the
    # average must not lose a best found by the first.
    from training.clifford import supervised

    judged = []

    def validate_then_stop(*args, **kwargs):
        if judged:
            raise KeyboardInterrupt
        judged.append(real_validate(*args, **kwargs))
        return judged[-1]

    real_validate = supervised.validate
    monkeypatch.setattr(supervised, "validate", validate_then_stop)
    base = ["--checkpoints", str(tmp_path), "train", "--ids", "4", "--method", "expert", "--eval-every", "10",
            "--eval-targets", "4", "--batch", "32", "--expert-states", "64", "--average-decay", "0.9"]
    with pytest.raises(KeyboardInterrupt):
        entry_point.main(base + ["--steps", "20"])
    state = load_checkpoint(tmp_path / "clifford" / f"{family_entries('clifford')[4].name}.pt")
    assert state["step"] == 10 and state["best_state"] is not None
    assert state["best_figures"]["success_rate"] == judged[0].success_rate


def constant_value(qubits, level):
    """A value network that says `level` CNOTs everywhere but at products of single-qubit gates."""
    from training.clifford.value import CliffordValue

    value = CliffordValue(qubits, hidden=(8, 8))
    with torch.no_grad():
        for parameter in value.parameters():
            parameter.zero_()
        value.network[4].bias.fill_(level)
    return value.eval()


def move_gates(model, cx, control_word, target_word):
    from training.clifford.value import LOCAL_WORDS

    single = {(int(k), int(q)): a for a, (k, q) in enumerate(zip(model.kinds, model.first)) if k != 2}
    control, target = int(model.first[cx]), int(model.second[cx])
    return ([single[(kind, control)] for kind in LOCAL_WORDS[control_word]]
            + [single[(kind, target)] for kind in LOCAL_WORDS[target_word]] + [cx])


def test_moves_cover_every_local_pair_before_a_cnot_up_to_gates_that_commute_with_it():
    # The backup over moves is exact only if skipping the other 27 of the 36 local pairs loses nothing: each
    # pair's move must equal a kept move followed by local gates, which can wait for the next move.
    from itertools import product

    from training.clifford.expert import single_qubit_product_costs
    from training.clifford.value import CONTROL_WORDS, LOCAL_WORDS, TARGET_WORDS

    model = model_spec(0)
    for cx in np.flatnonzero(model.kinds == 2).tolist():
        for a, b in product(range(len(LOCAL_WORDS)), repeat=2):
            full = move_gates(model, cx, a, b)
            # move . kept^-1 as a circuit: the kept move undone (gates reversed), then the full one.
            local = [single_qubit_product_costs(3, circuit_codes(model, move_gates(model, cx, c, t)[::-1] + full)[None])[0]
                     for c, t in product(CONTROL_WORDS, TARGET_WORDS)]
            assert max(local) >= 0, (cx, LOCAL_WORDS[a], LOCAL_WORDS[b])


@pytest.mark.parametrize("double_estimate", [False, True])
def test_value_targets_are_the_best_move_cost_plus_value_found_gate_by_gate(double_estimate):
    # Without a chooser: the least cost plus lagging value over the moves. With one (double estimation):
    # the lagging value of the move the chooser rates best.
    from training.clifford.expert import single_qubit_product_costs
    from training.clifford.value import (
        SINGLE_QUBIT_COST,
        CliffordValue,
        clifford_size_group,
        model_moves,
        value_targets,
    )

    model = model_spec(5)
    torch.manual_seed(3)
    lagging, chooser = (CliffordValue(model.qubits, hidden=(32, 16)).eval() for _ in range(2))
    with torch.no_grad():
        lagging.network[4].bias.fill_(4.0)
        chooser.network[4].bias.fill_(4.0)
    features = clifford_size_group(model.qubits, [model.model_id]).topology[:1]
    codes = random_cliffords(model.qubits, 6, 11)
    codes[0] = identity_codes(model.qubits)[0]
    apply_actions(model, codes[:1], np.array([int(np.flatnonzero(model.kinds == 2)[0])]), row_side=True)
    row_side = np.array([True, False, True, False, True, False])
    moves = model_moves(model)
    targets, _, _ = value_targets(lagging, model, moves, features, codes, row_side,
                                  chooser if double_estimate else None)

    def brute_value(network, tableau):
        exact = single_qubit_product_costs(model.qubits, tableau[None])[0]
        if exact >= 0:
            return SINGLE_QUBIT_COST * exact
        with torch.no_grad():
            return max(0.0, float(network(tableau[None], features)[0]))

    for row, side in enumerate(row_side.tolist()):
        options = []
        for cx, a, b, cost in zip(moves.cx, moves.control_word, moves.target_word, moves.costs):
            after = codes[row:row + 1].copy()
            for action in move_gates(model, int(cx), int(a), int(b)):
                apply_actions(model, after, np.array([action]), row_side=side)
            options.append((cost + brute_value(chooser, after[0]), cost + brute_value(lagging, after[0])))
        best = min(options, key=lambda option: option[0])[1] if double_estimate else min(o[1] for o in options)
        # The successors are valued with bfloat16 hidden layers.
        assert targets[row] == pytest.approx(best, abs=0.05)
    assert targets[0] == 1.0  # one CNOT from the identity: undoing it reaches the exact 0


@pytest.mark.parametrize("word", ["", "h", "s", "hs", "sh", "hsh"])
def test_value_is_exact_at_products_of_single_qubit_gates(word):
    from training.clifford.value import clifford_size_group, estimated_costs, model_moves, value_targets

    model = model_spec(5)
    gate = {name: int(np.flatnonzero((model.kinds == kind) & (model.first == 2))[0]) for kind, name in ((0, "h"), (1, "s"))}
    codes = identity_codes(model.qubits)
    for g in word:
        apply_actions(model, codes, np.array([gate[g]]), row_side=False)
    value = constant_value(model.qubits, 7.0)
    features = clifford_size_group(model.qubits, [model.model_id]).topology[:1]
    assert estimated_costs(value, codes, features).tolist() == [len(word) / 100]
    for side in (False, True):
        targets, _, _ = value_targets(value, model, model_moves(model), features, codes, np.array([side]))
        assert targets.tolist() == [len(word) / 100]


def test_a_tableau_and_its_inverse_get_the_same_value_and_target():
    from training.clifford.value import CliffordValue, clifford_size_group, estimated_costs, model_moves, value_targets

    model = model_spec(11)
    torch.manual_seed(4)
    value = CliffordValue(model.qubits, hidden=(32, 16)).eval()
    features = clifford_size_group(model.qubits, [model.model_id]).topology[:1]
    codes = random_cliffords(model.qubits, 8, 12)
    inverse = inverse_of(model, codes)
    with torch.no_grad():
        np.testing.assert_allclose(value(codes, features).numpy(), value(inverse, features).numpy(), atol=1e-6)
    np.testing.assert_allclose(estimated_costs(value, codes, features), estimated_costs(value, inverse, features),
                               atol=1e-6)
    # A move on one side of X is the inverse of the same move on the other side of X^-1.
    moves = model_moves(model)
    for side in (False, True):
        forward, _, _ = value_targets(value, model, moves, features, codes, np.full(8, side))
        backward, _, _ = value_targets(value, model, moves, features, inverse, np.full(8, not side))
        np.testing.assert_allclose(forward, backward, atol=1e-6)


def test_value_labels_are_the_first_gates_of_the_moves_that_reach_the_identity():
    from training.clifford.value import MoveLabeller, clifford_size_group

    model = model_spec(4)
    features = clifford_size_group(model.qubits, [model.model_id]).topology[:1]
    labeller = MoveLabeller(constant_value(model.qubits, 5.0), model, features, margin=0.005)
    single = {(int(k), int(q)): a for a, (k, q) in enumerate(zip(model.kinds, model.first)) if k != 2}
    cx = int(np.flatnonzero(model.kinds == 2)[1])
    h_control = single[(0, int(model.first[cx]))]
    # h on the control, then the CNOT. After the gates (row side) the CNOT undoes the CNOT and leaves the h;
    # before them (column side) the h and then the CNOT undo both. Any other move leaves a state worth 5.
    codes = identity_codes(model.qubits)
    for action in (h_control, cx):
        apply_actions(model, codes, np.array([action]), row_side=True)
    random = np.random.default_rng(9)
    for _ in range(8):
        k = random.integers(0, len(model.valid_perms), size=1)
        side = random.random(1) < 0.5
        good = labeller(codes, k, side)[0]
        assert [int(model.act_perms[k[0], t]) for t in np.flatnonzero(good)] == [cx if side[0] else h_control]


def test_value_training_resumes_and_labels_a_policy_run(tmp_path, capfd):
    common = ["--checkpoints", str(tmp_path)]
    value = ["train-value", "--qubits", "4", "--ids", "4", "--batch", "32", "--eval-every", "3", "--eval-targets", "4",
             "--uniform-pool", "16"]
    entry_point.main(common + value + ["--steps", "3"])
    path = tmp_path / "clifford" / "value_4q_4.pt"
    assert load_checkpoint(path)["step"] == 3
    entry_point.main(common + value + ["--steps", "5"])
    assert load_checkpoint(path)["step"] == 5 and len(load_checkpoint(path)["history"]) == 2
    entry_point.main(common + ["train", "--ids", "4", "--method", "expert", "--expert", "value",
                               "--value-checkpoint", str(path), "--steps", "3", "--eval-every", "3",
                               "--eval-targets", "4", "--batch", "32", "--expert-states", "16"])
    name = family_entries("clifford")[4].name
    assert load_checkpoint(tmp_path / "clifford" / f"{name}.pt")["step"] == 3
    # Value iteration on the states the new candidate policy's own attempts reach.
    assert (tmp_path / "clifford" / f"{name}.safetensors").exists()
    entry_point.main(common + value + ["--steps", "7", "--policy-walkers"])
    assert load_checkpoint(path)["step"] == 7
    entry_point.main(common + ["value-report", "--ids", "4", "--targets", "4", "--move-limit", "3",
                               "--value-checkpoint", str(path)])
    assert '"descent_solved"' in capfd.readouterr().out


@pytest.mark.parametrize("small_name, large_name", [("vec_4qL_v1", "vec_ft_6qL_v1"), ("vec_4qT_v1", "vec_ft_6qT_v1"),
                                                    ("vec_4qT_v1", "vec_ft_9qH_v1")])
def test_a_smaller_tree_policy_scores_its_gates_on_its_qubits_of_the_larger_tree(small_name, large_name):
    from training.clifford.environment import identity_codes, model_names, model_spec
    from training.clifford.transfer import embed_policy, tree_embedding

    names = model_names()
    small, large = model_spec(names.index(small_name)), model_spec(names.index(large_name))
    embedding = tree_embedding(small, large)
    assert embedding is not None
    small_edges = {tuple(sorted(edge)) for edge in small.edges.tolist()}
    large_edges = {tuple(sorted(edge)) for edge in large.edges.tolist()}
    assert {tuple(sorted((embedding[a], embedding[b]))) for a, b in small_edges} <= large_edges
    entries = family_entries("clifford")
    torch.manual_seed(3)
    small_network, large_network = (policy_for_entry(entries[names.index(name)]) for name in (small_name, large_name))
    large_network.load_state_dict(embed_policy(small_network.state_dict(), small, large,
                                               large_network.state_dict(), embedding))
    # Any codes on the placed qubits' cells, the identity elsewhere: a tableau of those qubits alone.
    rng = np.random.default_rng(5)
    small_codes = rng.integers(0, 16, size=(6, small.cells)).astype(np.uint8)
    large_codes = identity_codes(large.qubits, 6)
    for i in range(small.qubits):
        for j in range(small.qubits):
            large_codes[:, embedding[i] * large.qubits + embedding[j]] = small_codes[:, i * small.qubits + j]
    with torch.no_grad():
        expected = logits_of(small_network, small_codes, small.qubits)
        found = logits_of(large_network, large_codes, large.qubits)
    where = {(int(large.kinds[a]), int(large.first[a]), int(large.second[a])): a for a in range(large.action_count)}
    for action in range(small.action_count):
        key = (int(small.kinds[action]), embedding[int(small.first[action])], embedding[int(small.second[action])])
        assert torch.allclose(found[:, where[key]], expected[:, action], atol=1e-5)
    assert torch.allclose(found[:, -1], expected[:, -1], atol=1e-5)


def test_pattern_search_walks_to_the_best_offsets_judging_each_point_once():
    from training.calibration import pattern_search

    class Judged:
        def __init__(self, point):
            self.point = point

        def key(self):
            # Solved share first, as promote ranks: everything within 0.6 of the optimum solves.
            distance = abs(self.point[0] - 0.25) + abs(self.point[1] + 0.5)
            return (0.0 if distance < 0.6 else 1.0, distance)

    seen = []
    search = pattern_search(lambda point: seen.append(point) or Judged(point), kinds=2, max_points=40)
    assert search.best == (0.25, -0.5)
    assert len(seen) == len(set(seen)) == len(search.judged)
    assert pattern_search(lambda point: Judged(point), kinds=2, max_points=5).judged.__len__() == 5


@pytest.mark.parametrize("split", [False, True])
def test_calibration_moves_only_the_h_and_s_biases_and_keeps_the_run_record(tmp_path, split):
    entry = family_entries("clifford")[5]
    out = tmp_path / "calibrated"
    entry_point.main(["--checkpoints", str(out), "calibrate", "--ids", "5", "--targets", "6", "--attempts", "2",
                      "--step", "0.5", "--max-points", "5"] + (["--split-leaves"] if split else []))
    before = decode_safetensors(entry.committed_path().read_bytes())
    after = decode_safetensors((out / "clifford" / f"{entry.name}.safetensors").read_bytes())
    assert set(before) == set(after)
    for name in before:
        if name != "7.bias":
            assert torch.equal(before[name], after[name])
    shift = (after["7.bias"] - before["7.bias"]).numpy()
    n = 4  # outputs: h on each qubit, s on each qubit, the tree's CNOTs, the no-op
    classes = ([0, 2, 3], [1]) if split else ([0, 1, 2, 3],)  # the T's centre is qubit 1
    for first in (0, n):
        for qubits in classes:
            assert np.allclose(shift[[first + q for q in qubits]], shift[first + qubits[0]])
    assert np.allclose(shift[2 * n:], 0.0)
    state = load_checkpoint(out / "clifford" / f"{entry.name}.pt")
    record = json.loads((REPOSITORY / "models" / "manifest.json").read_text())["files"][entry.relative_path]
    assert state["commands"][:-1] == record["training_commands"]
    assert state["step"] == record["training_steps"]
    if not split:
        assert state["calibration"]["offsets"] == {"h": float(shift[0]), "s": float(shift[n])}
    with pytest.raises(SystemExit, match="overwrite"):
        entry_point.main(["--checkpoints", str(out), "calibrate", "--ids", "5", "--source", "candidate",
                          "--source-checkpoints", str(out)])


class TrailBuffer:
    """Keeps each kept trail apart, with the estimate of the target it solved."""

    def __init__(self, attempts):
        self.attempts, self.row, self.trails = attempts, None, []
        finish = attempts.successes.finish

        def finishing(row, solved, cx_count):
            self.row = row
            return finish(row, solved, cx_count)

        attempts.successes.finish = finishing

    def add(self, observations, good):
        self.trails.append((observations.copy(), good.copy(), self.attempts.estimates[self.row]))


def test_the_policys_kept_successes_are_its_own_choices_within_the_estimate():
    """The committed 3-qubit line's arg-max attempts, judged against plain leaf elimination: every kept
    trail labels each state it showed with the output the network chose there, and spends no more CNOTs
    than leaf elimination estimated for its target; with no margin at all nothing is kept."""
    from training.clifford.successes import PolicySuccesses

    entry, model = family_entries("clifford")[0], model_spec(0)
    network = policy_for_entry(entry)
    network.load_state_dict(decode_safetensors(entry.committed_path().read_bytes()))
    network.eval()
    kept = {}
    for margin in (1.0, 0.0):
        attempts = PolicySuccesses(model, network, rows=16, buffer=10, margin=margin, best_of=2, temperature=0.0,
                                   estimate=lambda codes: leaf_elimination_cnots(model, codes) * 100.0, seed=3)
        attempts.successes.buffer = TrailBuffer(attempts)
        random = np.random.default_rng(0)
        for _ in range(80):
            attempts.advance(random)
        kept[margin] = attempts.successes.buffer.trails
    assert len(kept[1.0]) >= 8 and kept[0.0] == []
    for observations, good, estimate in kept[1.0]:
        assert (good.sum(axis=1) == 1).all()
        outputs = good.argmax(axis=1)
        assert (greedy_outputs(network, observations, model.qubits) == outputs).all()
        # Every action permutation keeps a gate's kind, so an output's kind holds in every view.
        cnots = int((model.kinds[outputs[outputs < model.action_count]] == 2).sum())
        assert 0 < cnots <= estimate


@pytest.mark.parametrize("kept_rows, share, expected_own", [(0, 0.25, 0), (63, 0.25, 0), (64, 0.25, 16),
                                                            (500, 0.5, 32), (500, 1.0, 64)])
def test_batches_take_the_success_share_once_a_batch_is_kept(kept_rows, share, expected_own):
    from training.clifford.successes import WithSuccesses

    class Source:
        def batch(self, size, random):
            return np.zeros((size, 9), dtype=np.uint8), np.zeros((size, 10), dtype=bool)

    class Attempts:
        network = torch.nn.Linear(1, 1)
        advanced = 0

        def __init__(self):
            from training.clifford.expert import Replay

            self.buffer = Replay(1000, 9, 10)
            if kept_rows:
                self.buffer.add(np.ones((kept_rows, 9), dtype=np.uint8), np.ones((kept_rows, 10), dtype=bool))

        def advance(self, random):
            self.advanced += 1

    attempts = Attempts()
    shown_rows, labels = WithSuccesses(Source(), attempts, share, advances=3).batch(64, np.random.default_rng(0))
    assert shown_rows.shape == (64, 9) and labels.shape == (64, 10)
    assert int(shown_rows[:, 0].sum()) == expected_own and int(labels[:, 0].sum()) == expected_own
    assert attempts.advanced == 3


@pytest.mark.parametrize("model_id", [4, 5])
def test_commuting_actions_commute_as_operators(model_id):
    from qiskit.quantum_info import Operator
    from training.clifford.repair import commuting_actions

    model = model_spec(model_id)
    table = commuting_actions(model)
    for a in range(model.action_count):
        for b in range(model.action_count):
            if table[a, b]:
                assert Operator(qiskit_circuit(model, [a, b])).equiv(Operator(qiskit_circuit(model, [b, a]))), (a, b)
    # What the table leaves out only costs a missed cancellation, but the common cases are in it.
    assert table[action_of(model, "cx", 1, 0), action_of(model, "cx", 1, 2)]  # one control
    assert table[action_of(model, "s", 1), action_of(model, "cx", 1, 0)]  # s on the control
    assert not table[action_of(model, "s", 0), action_of(model, "cx", 1, 0)]  # s on the target


def action_of(model, name, q0, q1=0):
    return next(a for a in range(model.action_count) if model.gate(a) == (name, (q0, q1)))


@pytest.mark.parametrize("side_gates, singles, cancelled", [
    ([("cx", 1, 0)], False, [("cx", 1, 0)]),
    ([("cx", 1, 0), ("h", 3)], False, [("cx", 1, 0)]),  # through a gate on other qubits
    ([("cx", 1, 0), ("cx", 1, 2)], False, [("cx", 1, 0), ("cx", 1, 2)]),  # through a cx with the same control
    ([("cx", 1, 0), ("s", 1)], False, [("cx", 1, 0)]),  # through s on the control
    ([("cx", 1, 0), ("h", 1)], False, []),
    ([("cx", 1, 0), ("cx", 2, 1)], False, [("cx", 2, 1)]),
    ([], False, []),
    ([("h", 2), ("s", 1)], False, []),  # single-qubit gates only with singles
    ([("h", 2), ("s", 1)], True, [("h", 2), ("s", 1)]),
    ([("s", 1), ("cx", 1, 0)], True, [("s", 1), ("cx", 1, 0)]),  # s through a cx on its control
    ([("s", 0), ("cx", 1, 0)], True, [("cx", 1, 0)]),  # but not through one on its target
    ([("h", 1), ("cx", 1, 0)], True, [("cx", 1, 0)]),
])
def test_cancelling_actions(side_gates, singles, cancelled):
    from training.clifford.repair import cancelling_actions, commuting_actions

    model = model_spec(4)  # the 4-qubit line
    gates = [action_of(model, *gate) for gate in side_gates]
    found = cancelling_actions(model, commuting_actions(model), gates, singles)
    assert sorted(found) == sorted(action_of(model, *gate) for gate in cancelled)


def always_one_output_policy(entry, model, output):
    from training.clifford.network import policy_for_entry

    network = policy_for_entry(entry)
    with torch.no_grad():
        network[-1].weight.zero_()
        network[-1].bias.copy_(torch.nn.functional.one_hot(torch.tensor(output), model.outputs).float())
    return network


@pytest.mark.parametrize("gate, singles", [(("cx", 1, 0), False), (("h", 1), True)])
def test_repair_keeps_the_policy_from_cancelling_its_gates(gate, singles):
    """A policy that always takes one output cancels its previous gate whenever the draw maps
    it to the same action on the same side. Its first repair round sees exactly the states below;
    after the repair it takes none of their cancelling outputs."""
    from training.clifford.network import logits_of
    from training.clifford.repair import RepairConfig, greedy_states, repair_policy

    model, entry = model_spec(4), family_entries("clifford")[4]
    network = always_one_output_policy(entry, model, int(np.argsort(model.act_perms[0])[action_of(model, *gate)]))
    config = RepairConfig(rounds=2, targets=8, updates=200, batch=64, learning_rate=3e-3, margin=1.0, step_cap=30,
                          singles=singles)
    rng = np.random.default_rng(config.seed)
    targets = random_cliffords(model.qubits, config.targets, int(rng.integers(2**31)))
    observations, masks, cancelled, _ = greedy_states(network, model, targets, rng, config.step_cap, singles)
    assert cancelled > 20 and masks.any(axis=1).sum() >= cancelled
    history = repair_policy(network, model, config)
    assert [record["round"] for record in history] == [1, 2]
    chosen = logits_of(network, observations, model.qubits).argmax(dim=1).numpy()
    assert not masks[np.arange(len(chosen)), chosen].any()


def test_repair_writes_a_candidate_with_the_sources_lineage(tmp_path):
    entry = family_entries("clifford")[4]
    out = tmp_path / "repaired"
    entry_point.main(["--checkpoints", str(out), "repair", "--ids", "4", "--rounds", "1", "--targets", "4",
                      "--updates", "2", "--batch", "8"])
    state = load_checkpoint(out / "clifford" / f"{entry.name}.pt")
    assert state["commands"][-1].startswith("python -m training.clifford")
    assert len(state["repair"]) == 1 and state["repair"][0]["attempts"] == 4
    tensors = decode_safetensors((out / "clifford" / f"{entry.name}.safetensors").read_bytes())
    assert [(name, tuple(value.shape)) for name, value in tensors.items()] == list(entry.tensors)
    with pytest.raises(SystemExit, match="overwrite"):
        entry_point.main(["--checkpoints", str(out), "repair", "--ids", "4", "--source", "candidate",
                          "--source-checkpoints", str(out)])
