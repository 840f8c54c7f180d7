"""The Clifford trainer: its environment against Qiskit's tableaux and against
the engine's own attempt (through the probe extension of training/native),
the lookahead labels, and a few seconds of training end to end.

Skipped where torch is not installed; the engine comparison also needs the
probe (see training/README.md)."""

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
    identity_codes,
    inverse_of,
    is_identity,
    model_spec,
    random_cliffords,
)
from training.clifford.expert import ExpertRollouts, expert_value, leaf_elimination_cnots  # noqa: E402
from training.clifford.network import greedy_outputs, logits_of, policy_for_entry  # noqa: E402
from training.clifford.supervised import good_outputs  # noqa: E402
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


@pytest.mark.parametrize("model_id", [1, 2, 5])
def test_leaf_elimination_reduces_random_cliffords_on_the_tree(model_id):
    model = model_spec(model_id)
    targets = random_cliffords(model.qubits, 20, 60 + model_id)
    cnots, circuits = leaf_elimination_cnots(model, targets, with_circuits=True)
    for target, count, actions in zip(targets, cnots, circuits):
        assert circuit_codes(model, actions).tolist() == target.tolist()
        assert sum(model.kinds[a] == 2 for a in actions) == count
    assert np.all(cnots > 0) and np.all(cnots <= 3 * model.qubits * model.qubits)


def test_attempts_out_of_steps_restart_from_their_target_as_often_as_allowed():
    model = model_spec(0)

    class NoOp(torch.nn.Module):
        # Always the no-op output: an attempt driven by it never ends before the step limit.
        def forward(self, planes):
            logits = torch.zeros(len(planes), model.outputs)
            logits[:, -1] = 1.0
            return logits

    rollouts = ExpertRollouts(model, NoOp(), pool=4, own_from=0, own_share=1.0, reuse=1.0, start_step=0,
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


def test_training_runs_resumes_and_exports_the_catalogued_tensors(tmp_path):
    base = ["--checkpoints", str(tmp_path), "train", "--ids", "4", "--method", "expert", "--eval-every", "10",
            "--eval-targets", "4", "--batch", "32", "--expert-states", "64"]
    entry_point.main(base + ["--steps", "10"])
    name = family_entries("clifford")[4].name
    assert load_checkpoint(tmp_path / "clifford" / f"{name}.pt")["step"] == 10
    entry_point.main(base + ["--steps", "15"])
    state = load_checkpoint(tmp_path / "clifford" / f"{name}.pt")
    assert state["step"] == 15 and state["best_figures"] is not None
    tensors = decode_safetensors((tmp_path / "clifford" / f"{name}.safetensors").read_bytes())
    assert {key: tuple(value.shape) for key, value in tensors.items()} == dict(family_entries("clifford")[4].tensors)
