"""The trainer's environment is the module's: same model table, same network
evaluation on an exported file, same sampled steps, and the module's answers
are solutions under the trainer's transitions.

The engine-level checks go through training/native's probe, an extension built
from the same engine sources (configure with -DKORVEX_BUILD_TRAINING_PROBE=ON
and put the build folder on PYTHONPATH); they are skipped where it is not built.
"""

import json
import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

torch = pytest.importorskip("torch")

from training.catalogue import family_entries  # noqa: E402
from training.linear_function.environment import (  # noqa: E402
    MODEL_TABLE,
    apply_actions,
    apply_gates,
    from_dense,
    is_identity,
    model_spec,
    observation,
    random_invertible,
)
from training.policy import exportable_tensors, policy_for_entry  # noqa: E402
from training.weights import encode_safetensors  # noqa: E402

ALL_IDS = range(len(MODEL_TABLE))


@pytest.fixture(scope="module")
def probe():
    return pytest.importorskip("_linear_function_probe")


def random_network(model_id, seed, spread=1.0):
    """A network with the catalogued shapes; `spread` scales the last layer to widen the logits."""
    torch.manual_seed(seed)
    entry = family_entries("linear_function")[model_id]
    network = policy_for_entry(entry)
    with torch.no_grad():
        network[4].weight.mul_(spread)
        network[4].bias.mul_(spread)
    return network, encode_safetensors(entry, exportable_tensors(network))


def float32_bytes(values):
    return np.ascontiguousarray(values, dtype=np.float32).tobytes()


def test_model_table_is_the_engines(probe):
    engine = probe.model_table()
    assert len(engine) == len(MODEL_TABLE)
    for model_id, (qubits, actions) in enumerate(engine):
        model = model_spec(model_id)
        assert (qubits, actions) == (model.qubits, model.action_pairs())


@pytest.mark.parametrize("model_id", ALL_IDS)
def test_logits_of_an_exported_file_match_the_engines(probe, model_id):
    network, blob = random_network(model_id, seed=100 + model_id)
    model = model_spec(model_id)
    rows = random_invertible(32, model.qubits, torch.Generator().manual_seed(model_id))
    inputs = observation(rows, model.qubits)
    engine = np.frombuffer(probe.logits(blob, model_id, float32_bytes(inputs.numpy())), dtype=np.float32)
    with torch.no_grad():
        expected = network(inputs).numpy()
    # Only the summation order differs (the engine adds column by column).
    np.testing.assert_allclose(engine.reshape(expected.shape), expected, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("model_id", [0, 3, 13, 27])
def test_sampled_steps_follow_the_softmax_and_the_trainers_transitions(probe, model_id):
    model = model_spec(model_id)
    network, blob = random_network(model_id, seed=200 + model_id, spread=8.0)
    start = random_invertible(1, model.qubits, torch.Generator().manual_seed(300 + model_id))
    data = observation(start, model.qubits)
    with torch.no_grad():
        probabilities = torch.softmax(network(data)[0], dim=0).numpy()
    draws = 10000
    counts = np.zeros(model.action_count)
    index_of = {edge: index for index, edge in enumerate(model.edges)}
    next_matrix = {}
    for gates, after in probe.sample_steps(blob, model_id, float32_bytes(data.numpy()), draws, 7):
        # An empty gate list is the no-op: nothing recorded, nothing changed.
        assert len(gates) <= 1
        action = index_of[tuple(gates[0])] if gates else model.noop
        counts[action] += 1
        assert next_matrix.setdefault(action, after) == after
    for action, after in next_matrix.items():
        expected = apply_actions(start, torch.tensor([action]), model)
        engine = torch.from_numpy(np.frombuffer(after, dtype=np.float32).copy())
        assert torch.equal(from_dense(engine.reshape(1, model.qubits, model.qubits)), expected)
    # Five standard deviations of a binomial count: a drift in the sampling rule shows, noise does not.
    tolerance = 5 * np.sqrt(probabilities * (1 - probabilities) / draws) + 1e-3
    assert np.all(np.abs(counts / draws - probabilities) <= tolerance), (counts / draws, probabilities)


def committed_ids():
    manifest = json.loads((REPOSITORY / "models" / "manifest.json").read_text())
    names = {entry.relative_path: index for index, entry in enumerate(family_entries("linear_function"))}
    return sorted(names[path] for path in manifest.get("files", {}) if path in names)


@pytest.mark.parametrize("model_id", committed_ids())
def test_module_results_solve_the_target_under_the_trainers_transitions(model_id):
    # Only trained models: an untrained policy need not reach the identity in any useful time.
    korvex = pytest.importorskip("korvex")
    synthesis = korvex.LinearFunctionSynthesis()
    model = model_spec(model_id)
    edges = set(model.edges)
    for rows in random_invertible(20, model.qubits, torch.Generator().manual_seed(400 + model_id)):
        data = observation(rows.unsqueeze(0), model.qubits)[0].tolist()
        gates = [tuple(gate) for gate in synthesis.run(model_id, 4, data)]
        assert set(gates) <= edges
        assert bool(is_identity(apply_gates(rows, gates).unsqueeze(0))[0])


def test_engine_evaluation_stops_wandering_calls_and_measures_the_rest(probe):
    from training.linear_function.evaluation import evaluate_with_engine

    entries = family_entries("linear_function")
    torch.manual_seed(5)
    # An untrained 6-qubit policy wanders far longer than the time limit on every target.
    untrained = encode_safetensors(entries[5], exportable_tensors(policy_for_entry(entries[5])))
    stopped = evaluate_with_engine(untrained, model_spec(5), targets=2, attempts=1, timeout=0.2)
    assert (stopped.timed_out, stopped.success_rate, stopped.median_run_seconds) == (2, 0.0, None)
    committed = entries[0].committed_path()
    if not committed.exists():
        pytest.skip("no committed weights for model 0")
    solved = evaluate_with_engine(committed.read_bytes(), model_spec(0), targets=5, attempts=2, timeout=10.0)
    assert (solved.timed_out, solved.success_rate) == (0, 1.0) and solved.median_run_seconds is not None
