"""Self-imitation of the linear-function policies: the tidying of a path keeps
its matrix (checked against a numpy GF(2) product), and a short run of the
trainer on the engine resumes and exports."""

import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

torch = pytest.importorskip("torch")

from training.checkpoints import load_checkpoint  # noqa: E402
from training.linear_function import __main__ as entry_point  # noqa: E402
from training.linear_function.environment import model_spec, random_invertible  # noqa: E402
from training.linear_function.self_imitation import cancel_pairs, path_samples  # noqa: E402


def gf2_matrix(gates, n):
    """The matrix of a CNOT circuit as row additions (row t += row c), mod 2."""
    matrix = np.eye(n, dtype=np.uint8)
    for control, target in gates:
        step = np.eye(n, dtype=np.uint8)
        step[target, control] = 1
        matrix = (step @ matrix) % 2
    return matrix


@pytest.mark.parametrize("gates, tidied", [
    ([(0, 1), (0, 1)], []),
    ([(0, 1), (2, 3), (0, 1)], [(2, 3)]),
    ([(0, 1), (2, 1), (0, 2), (0, 1)], [(2, 1), (0, 2)]),  # same target, same control: both commute
    ([(0, 1), (1, 2), (0, 1)], [(0, 1), (1, 2), (0, 1)]),  # the target of one is the control of the other
    ([(0, 1), (2, 0), (0, 1)], [(0, 1), (2, 0), (0, 1)]),
    ([(0, 1), (1, 2), (1, 2), (0, 1)], []),  # cancelling the inner pair frees the outer one
])
def test_cancel_pairs_takes_out_exactly_the_pairs_that_meet(gates, tidied):
    assert cancel_pairs(gates) == tidied


def test_tidied_paths_keep_the_matrix_and_reach_the_identity():
    rng = np.random.default_rng(7)
    model_entry = model_spec(13)
    n = model_entry.qubits
    for _ in range(200):
        # few distinct edges, so that pairs are common
        edges = [model_entry.edges[i] for i in rng.choice(len(model_entry.edges), 4, replace=False)]
        gates = [edges[i] for i in rng.integers(0, 4, 30)]
        tidied = cancel_pairs(gates)
        assert len(tidied) <= len(gates) and (len(gates) - len(tidied)) % 2 == 0
        assert np.array_equal(gf2_matrix(tidied, n), gf2_matrix(gates, n))
    # the inverse circuit of a random path, as a target: its tidied path's samples end at the identity
    gates = [model_entry.edges[i] for i in rng.integers(0, len(model_entry.edges), 40)]
    start = torch.tensor([int("".join(str(b) for b in row[::-1]), 2) for row in gf2_matrix(gates[::-1], n)])
    states, actions = path_samples(start, cancel_pairs(gates), model_entry)
    assert states.shape[0] == actions.shape[0] == len(cancel_pairs(gates))
    with pytest.raises(ValueError):
        path_samples(start, gates[1:], model_entry)


def test_smoke_self_imitation_resumes_and_exports(tmp_path):
    pytest.importorskip("_linear_function_probe")
    arguments = ["--checkpoints", str(tmp_path), "train-imitate", "--ids", "5", "--attempts", "4",
                 "--targets-per-round", "2", "--steps-per-round", "2", "--eval-every", "1", "--eval-targets", "2",
                 "--eval-attempts", "3"]
    entry_point.main(arguments + ["--rounds", "1"])
    entry_point.main(arguments + ["--rounds", "2"])
    checkpoint = load_checkpoint(tmp_path / "linear_function" / "linear_function_05.imitation.pt")
    assert checkpoint["round"] == 2 and checkpoint["step"] == 4
    # each run validates at its start, the second one the first run's end
    assert [entry[0] for entry in checkpoint["history"]] == [0, 1, 1, 2]
    # each validation tries the logit scale and its neighbours; training then samples at the best
    assert all(1.0 <= entry[2] <= 4.0 for entry in checkpoint["history"]) and checkpoint["scale"] >= 1.0
    assert len(checkpoint["commands"]) == 3  # where it started, then both runs


def test_run_many_bounds_each_attempt_when_asked():
    probe = pytest.importorskip("_linear_function_probe")
    from training.catalogue import family_entries
    from training.linear_function.environment import apply_gates, is_identity
    from training.linear_function.self_imitation import engine_best

    model_entry = model_spec(5)
    blob = family_entries("linear_function")[5].committed_path().read_bytes()
    targets = random_invertible(6, model_entry.qubits, torch.Generator().manual_seed(2))
    solved = engine_best(probe, blob, model_entry, targets, 4, 1, 10**6)
    for target, gates in zip(targets, solved):
        assert bool(is_identity(apply_gates(target, gates).unsqueeze(0)).all())
    # one step cannot reduce a uniformly random 6-qubit matrix: every target is given up
    assert engine_best(probe, blob, model_entry, targets, 4, 1, 1) == [None] * 6


def test_stuck_states_are_where_unfinished_attempts_stand():
    from training.catalogue import family_entries
    from training.linear_function.self_imitation import stuck_states
    from training.policy import policy_for_entry

    model_entry = model_spec(5)
    network = policy_for_entry(family_entries("linear_function")[5])
    with torch.no_grad():  # a policy that only ever takes the no-op
        network[4].weight.zero_()
        network[4].bias.fill_(-50.0)
        network[4].bias[model_entry.noop] = 50.0
    targets = random_invertible(5, model_entry.qubits, torch.Generator().manual_seed(4))
    stuck = stuck_states(network, model_entry, targets, 7, torch.Generator().manual_seed(0))
    assert torch.equal(stuck, targets)


@pytest.mark.parametrize("mine, theirs, better", [
    ((1.0, 0.0, 60.0), (1.0, 0.0, 61.0), True),
    ((1.0, 0.02, 50.0), (1.0, 0.0, 61.0), False),   # shorter, but a wanderer
    ((1.0, 0.004, 62.0), (1.0, 0.03, 50.0), True),   # rarely wandering beats wandering
    ((1.0, 0.02, 50.0), (1.0, 0.03, 51.0), True),    # both wander: CNOTs decide
    ((0.99, 0.0, 40.0), (1.0, 0.5, 90.0), False),    # solving more comes first
])
def test_promote_prefers_files_that_do_not_wander(mine, theirs, better):
    from training.linear_function.evaluation import Figures

    def figures(success, wandering, cnots):
        return Figures(model_id=13, targets=100, attempts=100, target_seed=1, success_rate=success,
                       mean_cnots=cnots, mean_attempt_steps=None, max_attempt_steps=None, wandering_share=wandering)

    assert figures(*mine).better_than(figures(*theirs)) is better

