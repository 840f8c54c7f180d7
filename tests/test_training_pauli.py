"""The Pauli-network trainer: its step loop against the engine's own attempt
(through the probe extension of training/native), the expert's circuits
checked as exact operators by Qiskit, the symmetry mapping of its labels, and
a few seconds of training end to end.

Skipped where torch or the probe is missing (see training/README.md)."""

import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

torch = pytest.importorskip("torch")
probe = pytest.importorskip("_pauli_probe")

from training.catalogue import family_entries  # noqa: E402
from training.checkpoints import load_checkpoint  # noqa: E402
from training.pauli import __main__ as entry_point  # noqa: E402
from training.pauli.environment import (  # noqa: E402
    FAMILY,
    Networks,
    model_spec,
    observation_tensor,
    random_labels,
    random_problem,
    random_tableau,
)
from training.policy import exportable_tensors, policy_for_entry  # noqa: E402
from training.weights import decode_safetensors, encode_safetensors  # noqa: E402


def identity_tableau(n):
    return [int(r == c) for r in range(2 * n) for c in range(2 * n)]


def engine_attempt(model, blob, problem, seed, step_limit):
    tableau, labels = problem
    return probe.attempt(blob, *model.gate_tables(), model.qubits, step_limit, model.horizon,
                         bytes(bytearray(tableau)), labels, seed)


def problems_for(model, seed):
    rng = np.random.default_rng(seed)
    n = model.qubits
    # Single-qubit rotations on the identity still need a CNOT before they are placed.
    single = ["I" * (n - 1) + "Z", "-" + "I" * (n - 2) + "XI", "Y" + "I" * (n - 1)]
    problems = [random_problem(n, rng, 4, 10) for _ in range(3)]
    return problems + [(identity_tableau(n), single), (identity_tableau(n), [])]


@pytest.mark.parametrize("model_id", [0, 1, 3, 6])
def test_trainer_observes_and_chooses_as_the_engine_attempt(model_id):
    """A random policy in the engine and in the trainer: the same draws, observations and outputs."""
    model = model_spec(model_id)
    entry = family_entries(FAMILY)[model_id]
    torch.manual_seed(model_id)
    network = policy_for_entry(entry, torch.nn.ReLU).eval()
    # Sharper weights make the random policy's choice depend on what it sees.
    with torch.no_grad():
        for layer in (network[0], network[2], network[4]):
            layer.weight.mul_(4.0)
    blob = encode_safetensors(entry, exportable_tensors(network))
    step_limit = 40
    chosen = set()
    for case, problem in enumerate(problems_for(model, 100 + model_id)):
        seed = 1_000 * model_id + case
        records, trace = engine_attempt(model, blob, problem, seed, step_limit)
        assert [k for k, _, _ in trace] == probe.draws(seed, len(model.valid_perms), len(trace))
        networks = Networks(model, 1)
        networks.reset(0, problem)
        for k, ones, output in trace:
            assert networks.status()[0, 0] == 0
            observation = networks.observe(np.array([k]))
            assert np.flatnonzero(observation[0]).tolist() == ones
            with torch.no_grad():
                mine = int(network(observation_tensor(observation)).argmax(dim=1)[0])
            assert mine == output
            chosen.add(output)
            networks.step(np.array([output]))
        assert bool(networks.status()[0, 0]) == (records is not None)
        if records is None:
            assert len(trace) == step_limit + 1
    assert len(chosen) >= 3


@pytest.mark.parametrize("model_id", [0, 1, 2, 5])
def test_trainer_circuits_are_the_engine_circuits(model_id):
    """The expert solves problems in the trainer's environment on the engine's draws; the engine's
    attempt, given the same outputs, emits the same gates and rotations in the same order."""
    model = model_spec(model_id)
    rng = np.random.default_rng(200 + model_id)
    for case, problem in enumerate(problems_for(model, 300 + model_id)):
        seed = 2_000 * model_id + case
        draws = probe.draws(seed, len(model.valid_perms), model.step_limit + 1)
        networks = Networks(model, 1)
        networks.reset(0, problem)
        outputs, observed = [], []
        for k in draws:
            if networks.status()[0, 0]:
                break
            observed.append(np.flatnonzero(networks.observe(np.array([k]))[0]).tolist())
            good = networks.good_outputs(networks.expert_scores(2, case), np.array([k]))[0]
            outputs.append(int(rng.choice(np.flatnonzero(good))))
            networks.step(np.array([outputs[-1]]))
        assert networks.status()[0, 0] == 1
        tableau, labels = problem
        records, trace = probe.scripted_attempt(*model.gate_tables(), model.qubits, model.step_limit, model.horizon,
                                                bytes(bytearray(tableau)), labels, seed,
                                                np.array(outputs, dtype="<i8").tobytes())
        assert [ones for _, ones, _ in trace] == observed
        assert records == networks.records(0)
        assert sorted(index for name, _, (index, _) in records if name.startswith("r")) == list(range(len(labels)))


def expert_rollout(model, problems, completions=4, seed=0, window=0):
    rng = np.random.default_rng(seed)
    networks = Networks(model, len(problems))
    for row, problem in enumerate(problems):
        networks.reset(row, problem)
    for _ in range(model.step_limit):
        alive = networks.status()[:, 0] == 0
        if not alive.any():
            break
        ks = networks.draw(rng)
        networks.observe(ks)
        good = networks.good_outputs(networks.expert_scores(completions, int(rng.integers(2**62)), False, window), ks)
        outputs = np.where(good, rng.random(good.shape), -1.0).argmax(axis=1)
        networks.step(np.where(alive, outputs, -1))
    return networks


@pytest.mark.parametrize("model_id, window", [(1, 0), (4, 0), (4, 6)])
def test_expert_circuits_implement_the_network_exactly(model_id, window):
    from qiskit.quantum_info import Operator

    from benchmarks.pauli import random_network

    sys.path.insert(0, str(REPOSITORY / "python"))
    from korvex_zoo import convert

    model = model_spec(model_id)
    rng = np.random.default_rng(7)
    networks = [random_network(model.qubits, rotations, rng) for rotations in (1, 5, 12)]
    problems = [convert.pauli_network_input(network.labels, network.clifford) for network in networks]
    rollout = expert_rollout(model, problems, window=window)
    status = rollout.status()
    assert status[:, 0].tolist() == [1] * len(problems)
    edges = {tuple(edge) for edge in model.edges} | {tuple(reversed(edge)) for edge in model.edges}
    for row, network in enumerate(networks):
        records = rollout.records(row)
        assert all(tuple(qubits) in edges for name, qubits, _ in records if name == "cx")
        assert sum(1 for name, _, _ in records if name == "cx") == status[row, 3]
        circuit = convert.pauli_network_circuit(records, network.angles, network.clifford)
        assert Operator(circuit).equiv(network.operator())


@pytest.mark.parametrize("model_id", [0, 2, 4])
def test_recorded_policy_attempts_outlast_the_expert(model_id):
    """The policy's attempts are cut after a budget; one the expert itself needs
    (or nearly) leaves the policy no room to reach the tableau's reduction at all."""
    from training.pauli.cloning import CloningConfig

    model = model_spec(model_id)
    rng = np.random.default_rng(3)
    problems = [(random_tableau(model.qubits, rng), random_labels(model.qubits, 16, rng)) for _ in range(2)]
    status = expert_rollout(model, problems).status()
    assert status[:, 0].tolist() == [1, 1]
    assert 1.25 * status[:, 1].max() <= CloningConfig().record_budget(model.qubits, 16)


def always_s_policy(model):
    """A network whose greedy choice is always output s on qubit 0, so its attempts loop."""
    network = policy_for_entry(family_entries(FAMILY)[0], torch.nn.ReLU)
    s0 = model.act_gates.index(("s", (0,)))
    with torch.no_grad():
        network[-1].weight.zero_()
        network[-1].bias.copy_(torch.nn.functional.one_hot(torch.tensor(s0), model.outputs).float())
    return network


@pytest.mark.parametrize("break_loops, expert_rows", [(False, 0), (True, 0), (False, 2)])
def test_a_looping_policy_is_labelled_once_per_state(tmp_path, break_loops, expert_rows):
    """A policy whose only output is s on qubit 0 (s on qubit 3 under the mirror draw) walks
    between at most four states (s twice is the identity on the tableau without signs). With
    loops broken, each revisit is left unlabelled and the expert takes it to a new state. Rows
    the expert keeps driving label every step into the expert's own buffer, never the policy's."""
    from training.pauli.cloning import CloningConfig, train_cloning

    model = model_spec(0)
    network = always_s_policy(model)
    config = CloningConfig(steps=12, batch=8, pool=4, learning_rate=0.0, completions=1, clone_steps=0,
                           teacher_share=0.0, warmup_samples=4, eval_every=1000, eval_problems=1,
                           eval_attempts=1, break_loops=break_loops, expert_rows=expert_rows)
    state = train_cloning(network, model, config, tmp_path / "looping.pt")
    warmup = 4 * (2 * config.batch // config.pool)
    policy_rows = 4 - expert_rows
    assert state["labelled_expert"] == warmup + expert_rows * 12
    if break_loops:
        assert state["labelled"] < policy_rows * 12
    else:
        assert state["labelled"] == policy_rows * 12


def test_loop_states_can_be_recorded_again(tmp_path):
    """The same always-s policy: each revisit recorded a second time adds labels, never more
    than one per policy step."""
    from training.pauli.cloning import CloningConfig, train_cloning

    model = model_spec(0)
    labelled = []
    for loop_records in (1, 2):
        network = always_s_policy(model)
        config = CloningConfig(steps=12, batch=8, pool=4, learning_rate=0.0, completions=1, clone_steps=0,
                               teacher_share=0.0, warmup_samples=4, eval_every=1000, eval_problems=1,
                               eval_attempts=1, break_loops=True, loop_records=loop_records)
        labelled.append(train_cloning(network, model, config, tmp_path / f"loop{loop_records}.pt")["labelled"])
    assert labelled[0] < labelled[1] <= 4 * 12


@pytest.mark.parametrize("own_count, expert_count, share, expected", [
    (0, 50, 0.25, 20),   # before the policy has states, every row is the expert's
    (50, 0, 0.25, 0),
    (50, 50, 0.0, 0),
    (50, 50, 0.25, 5),
    (50, 50, 1.0, 20),
])
def test_batches_draw_a_fixed_share_of_expert_states(own_count, expert_count, share, expected):
    from training.pauli.cloning import Replay, mixed_batch

    own, expert = Replay(100, 3, 2), Replay(100, 3, 2)
    own.add(np.zeros((own_count, 3), dtype=np.uint8), np.zeros((own_count, 2), dtype=bool))
    expert.add(np.ones((expert_count, 3), dtype=np.uint8), np.ones((expert_count, 2), dtype=bool))
    observations, good = mixed_batch(own, expert, 20, share, np.random.default_rng(0))
    assert observations.shape == (20, 3) and good.shape == (20, 2)
    assert int(observations[:, 0].sum()) == int(good[:, 0].sum()) == expected


@pytest.mark.parametrize("own_count, success_count, expert_share, success_share, expected", [
    (50, 0, 0.25, 0.5, (5, 0)),     # no success kept yet: the policy's states fill the rest
    (50, 50, 0.25, 0.5, (5, 10)),
    (0, 50, 0.25, 0.5, (20, 0)),    # nor before the policy has states of its own
    (50, 50, 0.75, 0.5, (15, 5)),   # the expert's share comes first
])
def test_batches_draw_a_share_of_the_policys_successes(own_count, success_count, expert_share, success_share,
                                                        expected):
    from training.pauli.cloning import Replay, mixed_batch

    own, expert, successes = Replay(100, 3, 2), Replay(100, 3, 2), Replay(100, 3, 2)
    own.add(np.zeros((own_count, 3), dtype=np.uint8), np.zeros((own_count, 2), dtype=bool))
    expert.add(np.ones((50, 3), dtype=np.uint8), np.ones((50, 2), dtype=bool))
    successes.add(np.full((success_count, 3), 2, dtype=np.uint8), np.ones((success_count, 2), dtype=bool))
    observations, _ = mixed_batch(own, expert, 20, expert_share, np.random.default_rng(0), successes, success_share)
    assert observations.shape == (20, 3)
    assert (int((observations[:, 0] == 1).sum()), int((observations[:, 0] == 2).sum())) == expected


def test_only_attempts_within_the_experts_estimate_are_kept_as_successes():
    """Each state of a kept attempt is labelled with the output taken there; an attempt that
    failed, or needed more CNOTs than the expert estimated at its start, leaves nothing."""
    from training.pauli.cloning import Replay
    from training.successes import Successes

    successes = Successes(3, 4, Replay(10, 2, 4), margin=1.0)
    for row in range(3):
        successes.begin(row)
        # The estimate comes from the attempt's first step (cost units, 100 per CNOT).
        successes.step(row, 1_203, np.array([row, 0], dtype=np.uint8), 2)
        successes.step(row, 5_000, np.array([row, 1], dtype=np.uint8), 0)
    successes.finish(0, solved=True, cx_count=12)
    successes.finish(1, solved=True, cx_count=13)
    successes.finish(2, solved=False, cx_count=5)
    buffer = successes.buffer
    assert successes.kept == 1 and buffer.count == 2
    assert buffer.observations[:2].tolist() == [[0, 0], [0, 1]]
    assert buffer.good[:2].tolist() == [[False, False, True, False], [True, False, False, False]]


def test_only_the_best_of_a_problems_attempts_is_kept():
    """Three attempts of one problem: the row is given it again until the third has ended, and
    only the solved attempt with the fewest CNOTs within the margin is kept."""
    from training.pauli.cloning import Replay
    from training.successes import Successes

    successes = Successes(1, 4, Replay(10, 2, 4), margin=1.0, best_of=3)
    again = []
    for attempt, (solved, cx_count, output) in enumerate([(True, 12, 1), (True, 11, 2), (False, 5, 3)]):
        successes.begin(0)
        successes.step(0, 1_203, np.array([attempt, 0], dtype=np.uint8), output)
        again.append(successes.finish(0, solved, cx_count))
    assert again == [True, True, False]
    assert successes.kept == 1 and successes.buffer.count == 1
    assert successes.buffer.observations[0].tolist() == [1, 0] and successes.buffer.good[0].tolist() == [
        False, False, True, False]
    # An expert-driven row records nothing, so it never asks for its problem again.
    assert successes.finish(0, True, 1) is False and successes.kept == 1


@pytest.mark.parametrize("temperature, expected", [(0.01, 1.0), (1.0, np.e / (np.e + 3)), (100.0, 0.25)])
def test_drawn_outputs_follow_the_softmax_at_the_temperature(temperature, expected):
    from training.pauli.rollout import sampling_chooser

    network = torch.nn.Linear(1, 4)
    with torch.no_grad():
        network.weight.zero_()
        network.bias.copy_(torch.tensor([0.0, 1.0, 0.0, 0.0]))  # output 1 is the best
    chosen = sampling_chooser(network, temperature, np.random.default_rng(0))(np.zeros((4000, 1), dtype=np.uint8))
    assert abs(float((chosen == 1).mean()) - expected) < 0.03


def test_a_wrapped_buffer_restores_its_newest_rows_in_order():
    from training.pauli.cloning import Replay

    source = Replay(5, 1, 2)
    source.add(np.arange(7, dtype=np.uint8)[:, None], np.eye(2, dtype=bool)[np.arange(7) % 2])
    observations, good = source.rows()
    assert observations[:, 0].tolist() == [2, 3, 4, 5, 6] and good[:, 1].tolist() == [0, 1, 0, 1, 0]
    smaller = Replay(3, 1, 2)
    smaller.restore(observations, good)
    smaller.add(np.array([[9]], dtype=np.uint8), np.ones((1, 2), dtype=bool))
    # The oldest restored row is the one the next addition overwrites.
    assert smaller.rows()[0][:, 0].tolist() == [5, 6, 9]


@pytest.mark.parametrize("reduction_count, success_share, reduction_share, expected", [
    (0, 0.25, 0.5, (5, 0)),     # no reduction state yet: the policy's other states fill the rest
    (50, 0.25, 0.5, (5, 10)),
    (50, 0.75, 0.5, (15, 5)),   # the successes' share comes first
])
def test_batches_draw_a_share_of_the_policys_reduction_states(reduction_count, success_share, reduction_share,
                                                              expected):
    from training.pauli.cloning import Replay, mixed_batch

    own, expert, successes, reduction = (Replay(100, 3, 2) for _ in range(4))
    own.add(np.zeros((50, 3), dtype=np.uint8), np.zeros((50, 2), dtype=bool))
    expert.add(np.ones((50, 3), dtype=np.uint8), np.ones((50, 2), dtype=bool))
    successes.add(np.full((50, 3), 2, dtype=np.uint8), np.ones((50, 2), dtype=bool))
    reduction.add(np.full((reduction_count, 3), 3, dtype=np.uint8), np.ones((reduction_count, 2), dtype=bool))
    observations, _ = mixed_batch(own, expert, 20, 0.0, np.random.default_rng(0), successes, success_share,
                                  reduction, reduction_share)
    assert observations.shape == (20, 3)
    assert (int((observations[:, 0] == 2).sum()), int((observations[:, 0] == 3).sum())) == expected


def test_only_states_with_every_rotation_placed_are_reduction_states(tmp_path):
    """On Cliffords alone every state of the policy's is in the tableau's reduction; with
    rotations pending from the start, the buffer holds fewer than the policy's states. A run
    resumed with the option from buffers written without it restores those and starts the
    reduction buffer empty."""
    from training.pauli.cloning import CloningConfig, buffers_path, train_cloning

    model = model_spec(0)

    def run(steps, checkpoint, resume=None, **options):
        config = CloningConfig(steps=steps, batch=8, pool=4, completions=1, clone_steps=0, warmup_samples=4,
                               eval_every=1000, eval_problems=1, eval_attempts=1, teacher_share=0.0, **options)
        return train_cloning(always_s_policy(model), model, config, checkpoint, resume=resume)

    for share, expect_all in ((1.0, True), (0.0, False)):
        checkpoint = tmp_path / f"cliffords{share}.pt"
        state = run(6, checkpoint, clifford_share=share, min_rotations=8, max_rotations=8, reduction_share=0.5,
                    reduction_updates=1)
        with np.load(buffers_path(checkpoint)) as saved:
            held = len(saved["reduction_observations"])
            shown = saved["reduction_observations"].reshape(held, 2 * model.qubits, 2 * model.qubits + model.horizon)
            shown = shown[:, :, 2 * model.qubits:]
        assert not shown.any()
        assert (held == state["labelled"] > 0) if expect_all else held < state["labelled"]

    checkpoint = tmp_path / "added.pt"
    first = run(4, checkpoint, clifford_share=1.0)
    with np.load(buffers_path(checkpoint)) as saved:
        assert "reduction_observations" not in saved.files
    resumed = run(7, checkpoint, load_checkpoint(checkpoint), clifford_share=1.0, reduction_share=0.5)
    assert resumed["labelled_expert"] == first["labelled_expert"]  # restored: no second warm-up
    with np.load(buffers_path(checkpoint)) as saved:
        assert len(saved["own_observations"]) == resumed["labelled"]
        assert len(saved["reduction_observations"]) == resumed["labelled"] - first["labelled"]


def test_a_resumed_run_keeps_its_buffers_and_a_fresh_run_does_not(tmp_path):
    """Resuming restores the three buffers as the last run left them and skips the expert's
    warm-up; a fresh run of the same name starts them empty."""
    from training.pauli.cloning import CloningConfig, buffers_path, train_cloning

    model = model_spec(0)
    checkpoint = tmp_path / "model.pt"

    def run(steps, resume):
        config = CloningConfig(steps=steps, batch=8, pool=4, completions=1, clone_steps=0, warmup_samples=4,
                               eval_every=1000, eval_problems=1, eval_attempts=1, expert_rows=1)
        return train_cloning(always_s_policy(model), model, config, checkpoint, resume=resume)

    first = run(6, None)
    with np.load(buffers_path(checkpoint)) as saved:
        assert len(saved["own_observations"]) == first["labelled"] > 0
    warmup = 4 * (2 * 8 // 4)
    resumed = run(9, load_checkpoint(checkpoint))
    assert resumed["run"] == first["run"]
    assert resumed["labelled_expert"] == first["labelled_expert"] + 3  # one expert row, no second warm-up
    with np.load(buffers_path(checkpoint)) as saved:
        assert len(saved["own_observations"]) == resumed["labelled"]
        assert len(saved["expert_observations"]) == resumed["labelled_expert"] == warmup + 9
    fresh = run(2, None)
    assert fresh["run"] != first["run"] and fresh["labelled_expert"] == warmup + 2


@pytest.mark.parametrize("share, expected_cliffords", [(0.0, (0, 0)), (0.5, (25, 55)), (1.0, (80, 80))])
def test_a_share_of_problems_is_a_clifford_alone(share, expected_cliffords):
    from training.pauli.cloning import CloningConfig, draw_problem

    model = model_spec(0)
    rng = np.random.default_rng(5)
    counts = [len(draw_problem(model, CloningConfig(clifford_share=share), rng)[1]) for _ in range(80)]
    cliffords = counts.count(0)
    assert expected_cliffords[0] <= cliffords <= expected_cliffords[1]
    assert all(4 <= count <= 32 for count in counts if count)


def test_labels_follow_the_drawn_symmetry():
    """On the mirrored line the engine's cx(0, 1) is the policy's output for cx(3, 2)."""
    model = model_spec(0)
    networks = Networks(model, 2)
    scores = np.full((2, model.actions), 500, dtype=np.int64)
    cx01 = [i for i, (name, qubits) in enumerate(model.act_gates) if name == "cx" and qubits == (0, 1)][0]
    cx32 = [i for i, (name, qubits) in enumerate(model.act_gates) if name == "cx" and qubits == (3, 2)][0]
    scores[:, cx01] = 100
    good = networks.good_outputs(scores, np.array([0, 1]))
    assert np.flatnonzero(good[0]).tolist() == [cx01]
    assert np.flatnonzero(good[1]).tolist() == [cx32]
    assert not good[:, model.actions:].any()


@pytest.mark.parametrize("single_qubit_slack, expected", [(None, ["cx01", "cx12", "h0", "s1"]),
                                                            (0, ["cx01", "cx12", "s1"])])
def test_single_qubit_gates_can_be_held_to_the_best_score(single_qubit_slack, expected):
    """A completion absorbs one single-qubit gate more into the gates it spends on that qubit's
    frame anyway, so such a gate scores best + 1; within the slack it would be labelled good,
    also the one that undoes the previous step."""
    model = model_spec(0)
    names = [name + "".join(map(str, qubits)) for name, qubits in model.act_gates]
    scores = np.full((1, model.actions), 900, dtype=np.int64)
    for name, score in (("cx01", 300), ("cx12", 301), ("h0", 301), ("s1", 300), ("sx2", 302)):
        scores[0, names.index(name)] = score
    good = Networks(model, 1).good_outputs(scores, np.array([0]), 1, single_qubit_slack)[0]
    assert sorted(names[i] for i in np.flatnonzero(good)) == sorted(expected)


def test_expert_values_single_qubit_frames_exactly():
    """Each qubit's frame of a product of single-qubit Cliffords, up to Paulis, is one of six:
    the identity needs no gate, the three involutions one of h, s or sx, the two elements of
    order three two gates. The expert's best score is their sum."""
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Clifford

    from training.pauli.environment import _zoo

    model = model_spec(0)
    networks = Networks(model, 1)
    words = [[], ["h"], ["s"], ["sx"], ["h", "s"], ["s", "h"]]
    rng = np.random.default_rng(11)
    for _ in range(8):
        chosen = rng.integers(0, len(words), size=4)
        circuit = QuantumCircuit(4)
        for qubit, word in enumerate(chosen):
            for gate in words[word]:
                getattr(circuit, gate)(qubit)
        symplectic = Clifford(circuit).symplectic_matrix.astype(int)
        expected = 0
        for qubit in range(4):
            block = symplectic[np.ix_([qubit, 4 + qubit], [qubit, 4 + qubit])]
            order = next(k for k in (1, 2, 3) if (np.linalg.matrix_power(block, k) % 2 == np.eye(2)).all())
            expected += {1: 0, 2: 1, 3: 2}[order]
        networks.reset(0, (_zoo().convert.pauli_tableau(Clifford(circuit)), []))
        scores = networks.expert_scores(4, 0)[0]
        # A solved network scores zeros.
        assert scores.min() == expected, [words[w] for w in chosen]


@pytest.mark.parametrize("model_id", [0, 2])
def test_expert_lookahead_scores_plans_it_can_keep(model_id):
    """Through a single-qubit gate after each action the expert scores no action higher than
    without, and, following its best action every step, spends no more than its first best
    score: the plans it finds that way are real circuits."""
    model = model_spec(model_id)
    problems = random_problems_for_lookahead(model)
    plain, ahead = Networks(model, len(problems)), Networks(model, len(problems))
    for row, problem in enumerate(problems):
        plain.reset(row, problem)
        ahead.reset(row, problem)
    zeros = np.zeros(len(problems), dtype=np.int64)
    first = ahead.expert_scores(4, 9, True)
    assert (first <= plain.expert_scores(4, 9)).all()
    scores = first
    for _ in range(model.step_limit):
        alive = ahead.status()[:, 0] == 0
        if not alive.any():
            break
        ahead.observe(zeros)
        ahead.step(np.where(alive, scores.argmin(axis=1), -1))
        scores = ahead.expert_scores(4, 9, True)
    assert ahead.status()[:, 0].all()
    for row in range(len(problems)):
        spent = sum(100 if name == "cx" else 1 for name, _, _ in ahead.records(row) if name in ("cx", "h", "s", "sx"))
        assert spent <= first[row].min()


@pytest.mark.parametrize("model_id", [0, 5])
def test_a_windowed_expert_scores_only_the_rotations_the_policy_sees(model_id):
    """Networks that differ only past the policy's horizon look the same to the policy; the
    windowed expert scores them the same, the expert with every rotation in view does not.
    With no rotation past the horizon both experts agree."""
    model = model_spec(model_id)
    n, horizon = model.qubits, model.horizon
    rng = np.random.default_rng(5)
    seen = [(random_tableau(n, rng), random_labels(n, 12, rng)) for _ in range(6)]
    problems = seen + [(tableau, labels[:horizon] + random_labels(n, 6, rng)) for tableau, labels in seen]
    problems += [random_problem(n, rng, 1, horizon) for _ in range(4)]
    networks = Networks(model, len(problems))
    for row, problem in enumerate(problems):
        networks.reset(row, problem)
    observations = networks.observe(np.zeros(len(problems), dtype=np.int64))
    assert (observations[:6] == observations[6:12]).all()
    windowed = networks.expert_scores(4, 3, True, horizon)
    whole = networks.expert_scores(4, 3, True)
    assert (windowed[:6] == windowed[6:12]).all()
    assert (whole[:6] != whole[6:12]).any()
    assert (windowed[12:] == whole[12:]).all()


def random_problems_for_lookahead(model):
    rng = np.random.default_rng(21)
    return [random_problem(model.qubits, rng, 4, 12) for _ in range(4)] + [random_problem(model.qubits, rng, 0, 0)]


def test_expert_scores_count_cnots_and_single_gates():
    """One Z rotation on qubit 0 of an identity: a cx with control 0 places it and leaves a
    one-CNOT tableau to undo, so the best score is two CNOTs; no single-qubit gate helps."""
    model = model_spec(0)
    networks = Networks(model, 1)
    networks.reset(0, (identity_tableau(4), ["IIIZ"]))
    scores = networks.expert_scores(4, 0)[0]
    cx01 = [i for i, (name, qubits) in enumerate(model.act_gates) if name == "cx" and qubits == (0, 1)][0]
    assert scores[cx01] == scores.min() == 200


@pytest.mark.parametrize("source_id, target_id", [(2, 4), (3, 5), (2, 6)])
def test_a_smaller_policy_embeds_on_its_own_qubits(source_id, target_id):
    """On networks whose last qubit is idle, the embedded policy scores the smaller model's actions as it
    does, on the engine's own observations of both networks."""
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Clifford, random_clifford

    from training.pauli.environment import _zoo
    from training.pauli.transfer import embed_policy

    source, target = model_spec(source_id), model_spec(target_id)
    torch.manual_seed(source_id)
    small = policy_for_entry(family_entries(FAMILY)[source_id], torch.nn.ReLU)
    large = policy_for_entry(family_entries(FAMILY)[target_id], torch.nn.ReLU)
    large.load_state_dict(embed_policy(small.state_dict(), source, target, large.state_dict()))

    rng = np.random.default_rng(target_id)
    count = 4
    small_networks, large_networks = Networks(source, count), Networks(target, count)
    for row in range(count):
        clifford = random_clifford(source.qubits, seed=int(rng.integers(2**31)))
        labels = random_labels(source.qubits, 3 + row, rng)
        wider = Clifford(QuantumCircuit(1)).tensor(clifford)  # the new qubit is the highest
        small_networks.reset(row, (_zoo().convert.pauli_tableau(clifford), labels))
        large_networks.reset(row, (_zoo().convert.pauli_tableau(wider),
                                   [label[:-source.qubits] + "I" + label[-source.qubits:] for label in labels]))
    identity = np.zeros(count, dtype=np.int64)
    with torch.no_grad():
        small_scores = small(observation_tensor(small_networks.observe(identity)))
        large_scores = large(observation_tensor(large_networks.observe(identity)))
    same_gate = [target.act_gates.index(gate) for gate in source.act_gates] + [target.outputs - 1]
    torch.testing.assert_close(large_scores[:, same_gate], small_scores)


def test_a_policy_embeds_only_where_its_gates_exist():
    from training.pauli.transfer import embed_policy

    source, target = model_spec(3), model_spec(4)  # the 5-qubit T's cx(1, 3) is not on the 6-qubit line
    state = policy_for_entry(family_entries(FAMILY)[3], torch.nn.ReLU).state_dict()
    fresh = policy_for_entry(family_entries(FAMILY)[4], torch.nn.ReLU).state_dict()
    with pytest.raises(ValueError, match="does not embed"):
        embed_policy(state, source, target, fresh)


def test_the_weight_average_follows_each_update_and_survives_a_resume(tmp_path):
    """With decay d every update moves the average to d * average + (1 - d) * weights; both are
    validated, and the average's record is marked as such."""
    from training.pauli.cloning import CloningConfig, train_cloning

    model = model_spec(0)
    checkpoint = tmp_path / "model.pt"
    network = policy_for_entry(family_entries(FAMILY)[0], torch.nn.ReLU)
    start = {name: value.clone() for name, value in network.state_dict().items()}

    def run(steps, resume):
        config = CloningConfig(steps=steps, batch=8, pool=4, completions=1, clone_steps=0, warmup_samples=8,
                               eval_every=1, eval_problems=1, eval_attempts=1, average_decay=0.25)
        return train_cloning(network, model, config, checkpoint, resume=resume)

    first = run(1, None)
    after_one = {name: value.clone() for name, value in network.state_dict().items()}
    second = run(2, load_checkpoint(checkpoint))
    for name, value in network.state_dict().items():
        assert not torch.equal(after_one[name], start[name]), name
        average_one = 0.25 * start[name] + 0.75 * after_one[name]
        torch.testing.assert_close(first["average"][name], average_one)
        torch.testing.assert_close(second["average"][name], 0.25 * average_one + 0.75 * value)
    assert [(step, record.get("weights")) for step, _, record in second["history"]] == [
        (1, None), (1, "average"), (2, None), (2, "average")]


def test_training_runs_resumes_and_exports_the_catalogued_tensors(tmp_path):
    base = ["--checkpoints", str(tmp_path), "train", "--ids", "0", "--eval-every", "10", "--eval-problems", "1",
            "--eval-attempts", "1", "--batch", "32", "--pool", "4", "--completions", "2", "--clone-steps", "5",
            "--warmup-samples", "8"]
    entry_point.main(base + ["--steps", "10", "--fresh"])
    entry = family_entries(FAMILY)[0]
    state = load_checkpoint(tmp_path / "pauli" / f"{entry.name}.pt")
    assert state["step"] == 10 and state["best_figures"] is not None
    entry_point.main(base + ["--steps", "20", "--validate-with-engine", "--updates-per-step", "2",
                             "--retry-failed", "2", "--success-share", "0.3", "--success-best-of", "2",
                             "--policy-temperature", "0.3", "--expert-window", "6"])
    resumed = load_checkpoint(tmp_path / "pauli" / f"{entry.name}.pt")
    assert resumed["step"] == 20 and len(resumed["commands"]) == 2
    # The resumed run validated through the engine's run, on every rotation count.
    assert [step for step, _, _ in resumed["history"]] == [10, 20]
    assert resumed["history"][-1][2]["by_rotations"].keys() == {"4", "8", "16"}
    blob = (tmp_path / "pauli" / f"{entry.name}.safetensors").read_bytes()
    tensors = decode_safetensors(blob)
    assert [(name, tuple(value.shape)) for name, value in tensors.items()] == list(entry.tensors)
    assert b"__metadata__" not in blob

    # A neighbour of the same size starts from that candidate (learning rate 0 keeps it as loaded).
    entry_point.main(base[:4] + ["1", "--init-from", "0", "--learning-rate", "0"] + base[5:] + ["--steps", "2"])
    neighbour = family_entries(FAMILY)[1]
    started = load_checkpoint(tmp_path / "pauli" / f"{neighbour.name}.pt")
    assert started["commands"][0] == f"(started from the weights of {entry.name})"
    for name, value in decode_safetensors(blob).items():
        assert torch.equal(started["network"][name], value), name


def test_calibration_moves_only_the_single_qubit_gates_biases(tmp_path):
    entry = family_entries(FAMILY)[1]
    out = tmp_path / "calibrated"
    entry_point.main(["--checkpoints", str(out), "calibrate", "--ids", "1", "--targets", "2", "--attempts", "2",
                      "--step", "0.5", "--max-points", "7"])
    before = decode_safetensors(entry.committed_path().read_bytes())
    after = decode_safetensors((out / "pauli" / f"{entry.name}.safetensors").read_bytes())
    bias = [name for name, _ in entry.tensors if name.endswith(".bias")][-1]
    for name in before:
        if name != bias:
            assert torch.equal(before[name], after[name])
    shift = (after[bias] - before[bias]).numpy()
    n = 4  # outputs: h, s and sx on each qubit, the tree's CNOTs, the no-op
    offsets = load_checkpoint(out / "pauli" / f"{entry.name}.pt")["calibration"]["offsets"]
    for kind, first in (("h", 0), ("s", n), ("sx", 2 * n)):
        assert np.allclose(shift[first:first + n], offsets[kind])
    assert np.allclose(shift[3 * n:], 0.0)


def test_repair_keeps_the_policy_from_undoing_its_steps():
    """The always-s policy (s twice is the identity on the sign-free tableau) undoes its step
    whenever the draw repeats. Its first repair round sees exactly the states below; after
    the repair it undoes none of them."""
    from training.pauli.repair import RepairConfig, draw_problems, greedy_states, repair_policy

    model = model_spec(0)
    network = always_s_policy(model)
    config = RepairConfig(rounds=2, problems=12, updates=200, batch=64, learning_rate=3e-3, margin=1.0)
    rng = np.random.default_rng(config.seed)
    observations, undo, looped = greedy_states(network, model, draw_problems(model, config, rng), rng)
    assert looped == 12
    # Every step was an s, which never places a rotation: only each attempt's first state has
    # no step to undo, and the undo output names s on qubit 0 or on qubit 3.
    s_outputs = {model.act_gates.index(("s", (0,))), model.act_gates.index(("s", (3,)))}
    assert (undo < 0).sum() == 12 and set(undo[undo >= 0].tolist()) <= s_outputs
    chosen = network(observation_tensor(observations)).argmax(dim=1).numpy()
    assert (chosen[undo >= 0] == undo[undo >= 0]).mean() > 0.3
    history = repair_policy(network, model, config)
    assert [record["round"] for record in history] == [1, 2] and history[0]["looped_attempts"] == 12
    chosen = network(observation_tensor(observations)).argmax(dim=1).numpy()
    assert (chosen[undo >= 0] == undo[undo >= 0]).sum() == 0


@pytest.mark.parametrize("logits, undo, margin, expected", [
    ([[5.0, 1.0, 0.0], [0.0, 4.0, 1.0]], [0, 1], 1.0, 4.5),  # the undo output is the best: pushed below
    ([[0.0, 3.0, 0.0]], [0], 1.0, 0.0),  # already more than the margin below the best other
    ([[0.0, 0.5, 0.0]], [0], 1.0, 0.5),  # below, but within the margin
])
def test_undo_hinge(logits, undo, margin, expected):
    from training.pauli.repair import undo_hinge

    value = undo_hinge(torch.tensor(logits), torch.tensor(undo), margin)
    assert value.item() == pytest.approx(expected)


def test_distillation_leaves_out_only_the_undo_output():
    from training.losses import distillation
    from training.pauli.repair import undo_mask

    teacher = torch.tensor([[2.0, 1.0, 0.0], [2.0, 1.0, 0.0]])
    no_undo = undo_mask(torch.tensor([-1, -1]), 3)
    assert not no_undo.any()
    assert distillation(teacher, teacher, no_undo).item() == pytest.approx(0.0, abs=1e-6)
    # With output 0 as the undo, the target is the teacher's preference among outputs 1 and 2.
    first = undo_mask(torch.tensor([0, 0]), 3)
    without_first = torch.tensor([[-30.0, 1.0, 0.0], [-30.0, 1.0, 0.0]])
    assert distillation(without_first, teacher, first).item() == pytest.approx(0.0, abs=1e-6)
    assert distillation(teacher, teacher, first).item() > 0.3


def test_repair_writes_a_candidate_with_the_sources_lineage(tmp_path):
    entry = family_entries(FAMILY)[0]
    out = tmp_path / "repaired"
    entry_point.main(["--checkpoints", str(out), "repair", "--ids", "0", "--rounds", "1", "--problems", "4",
                      "--updates", "2", "--batch", "8"])
    state = load_checkpoint(out / "pauli" / f"{entry.name}.pt")
    assert state["commands"][-1].startswith("python -m training.pauli")
    assert len(state["repair"]) == 1 and state["repair"][0]["attempts"] == 4
    tensors = decode_safetensors((out / "pauli" / f"{entry.name}.safetensors").read_bytes())
    assert [(name, tuple(value.shape)) for name, value in tensors.items()] == list(entry.tensors)
    with pytest.raises(SystemExit, match="overwrite"):
        entry_point.main(["--checkpoints", str(out), "repair", "--ids", "0", "--source", "candidate",
                          "--source-checkpoints", str(out)])
