"""LinearFunctionSynthesis: results checked by an independent GF(2) oracle, and
the refusals and faults of its two methods.

The built-in networks are untrained until their trained weight files are
committed (listed in models/manifest.json); untrained, only the 3- and 4-qubit
models reach the identity quickly, so the larger ones are exercised on
identity input and refusals until then.
"""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvex

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Every row of the built-in model table: qubit count and its directed edges,
# written as digit pairs in action order ("02 12" is (0, 2), (1, 2)).
TABLE = [
    (3, "02 12 20 21"),
    (4, "01 03 10 23 30 32"),
    (4, "03 13 23 30 31 32"),
    (5, "01 10 12 21 23 32 34 43"),
    (5, "02 12 20 21 23 32 34 43"),
    (6, "01 10 12 21 23 32 34 43 45 54"),
    (6, "02 12 20 21 23 32 34 43 45 54"),
    (6, "01 10 13 23 31 32 34 43 45 54"),
    (7, "01 10 13 23 31 32 34 43 45 54 56 65"),
    (7, "02 12 20 21 23 32 34 43 45 46 54 64"),
    (7, "01 10 12 21 24 36 42 45 54 56 63 65"),
    (7, "02 12 20 21 23 32 34 43 45 54 56 65"),
    (7, "01 10 12 21 23 25 32 34 43 52 56 65"),
    (8, "01 10 13 23 31 32 34 43 45 54 56 65 67 76"),
    (8, "02 12 20 21 23 32 34 43 45 46 54 64 67 76"),
    (8, "01 10 13 24 31 35 42 47 53 56 65 67 74 76"),
    (8, "02 12 20 21 23 32 35 47 53 56 65 67 74 76"),
    (8, "01 10 12 21 23 32 34 36 43 45 54 63 67 76"),
    (8, "01 10 12 21 24 36 42 45 47 54 56 63 65 74"),
    (9, "01 10 13 24 31 35 42 47 53 56 65 67 74 76 78 87"),
    (9, "01 10 13 24 31 35 42 47 53 56 58 65 67 74 76 85"),
    (9, "02 12 20 21 23 32 35 47 53 56 65 67 74 76 78 87"),
    (9, "01 10 13 23 31 32 34 43 45 54 56 57 65 75 78 87"),
    (9, "02 12 20 21 23 32 34 43 45 47 54 56 65 74 78 87"),
    (9, "02 12 20 21 23 32 35 47 53 56 58 65 67 74 76 85"),
    (9, "01 10 14 23 25 32 41 46 52 58 64 67 76 78 85 87"),
    (9, "02 12 20 21 24 35 42 46 53 58 64 67 76 78 85 87"),
    (9, "02 13 20 24 31 36 42 45 47 54 56 63 65 74 78 87"),
    (9, "01 10 12 21 24 36 42 45 47 54 56 63 65 74 78 87"),
]
MODELS = {
    model_id: (n, [(int(pair[0]), int(pair[1])) for pair in edges.split()])
    for model_id, (n, edges) in enumerate(TABLE)
}


@pytest.fixture(scope="module")
def engine():
    return korvex.LinearFunctionSynthesis()


def trained(model_id):
    manifest = json.loads((ROOT / "models" / "manifest.json").read_text(encoding="utf-8"))
    return "linear-function-ai-models/linear_function_%02d.safetensors" % model_id in manifest.get("files", {})


def gf2_rank(matrix):
    rows = np.array(matrix, dtype=np.uint8) % 2
    rank = 0
    for column in range(rows.shape[1]):
        pivots = np.nonzero(rows[rank:, column])[0]
        if len(pivots) == 0:
            continue
        pivot = rank + pivots[0]
        rows[[rank, pivot]] = rows[[pivot, rank]]
        others = np.nonzero(rows[:, column])[0]
        rows[others[others != rank]] ^= rows[rank]
        rank += 1
    return rank


def random_invertible(n, rng):
    while True:
        matrix = rng.integers(0, 2, size=(n, n), dtype=np.uint8)
        if gf2_rank(matrix) == n and not np.array_equal(matrix, np.eye(n, dtype=np.uint8)):
            return matrix


def assert_solves(matrix, pairs, edges):
    """Applying the pairs in order (row q2 ^= row q1) must give the identity."""
    assert isinstance(pairs, list)
    rows = np.array(matrix, dtype=np.uint8)
    for pair in pairs:
        assert type(pair) is tuple and len(pair) == 2 and all(type(q) is int for q in pair)
        assert pair in edges, pair
        rows[pair[1]] ^= rows[pair[0]]
    assert np.array_equal(rows, np.eye(len(rows), dtype=np.uint8)), pairs


def checked_models():
    """(model id, matrices): every trained model, and the 3-qubit one untrained
    (the C++ tests cover the untrained 4-qubit models, which take seconds)."""
    cases = []
    for model_id, (n, _) in MODELS.items():
        if trained(model_id):
            cases.append((model_id, 10))
        elif n == 3:
            cases.append((model_id, 4))
    return cases


@pytest.mark.parametrize("model_id, count", checked_models())
def test_results_reduce_the_input_to_the_identity_along_edges(engine, model_id, count):
    n, edges = MODELS[model_id]
    rng = np.random.default_rng(model_id)
    for _ in range(count):
        matrix = random_invertible(n, rng)
        data = [float(v) for v in matrix.flatten()]
        pairs = engine.synthesize(model_id, data)
        assert pairs and (0, 0) not in pairs
        assert_solves(matrix, pairs, edges)
        assert_solves(matrix, engine.run(model_id, 3, data), edges)


def test_integer_entries_are_read_as_reals(engine):
    matrix = [[1, 0, 0], [1, 1, 0], [0, 0, 1]]
    assert_solves(matrix, engine.synthesize(0, [v for row in matrix for v in row]), MODELS[0][1])


@pytest.mark.parametrize("model_id", [0, 5, 19, 28])
def test_identity_input_returns_an_empty_list(engine, model_id):
    identity = [float(v) for v in np.eye(MODELS[model_id][0]).flatten()]
    assert engine.synthesize(model_id, identity) == []
    for num_runs in (0, 1, 5):
        assert engine.run(model_id, num_runs, identity) == []


def test_run_without_attempts_returns_an_empty_list(engine):
    assert engine.run(0, 0, [0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]) == []


def test_identity_with_extra_entries_returns_an_empty_list(engine):
    assert engine.synthesize(0, [1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 7]) == []


def assert_internal_fault(call):
    with pytest.raises(BaseException) as caught:
        call()
    assert not isinstance(caught.value, Exception), caught.value


@pytest.mark.parametrize("model_id", [29, 1000, 2**64 - 1])
def test_unknown_model_is_an_internal_fault_even_for_the_identity(engine, model_id):
    identity = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
    assert_internal_fault(lambda: engine.synthesize(model_id, identity))
    assert_internal_fault(lambda: engine.run(model_id, 1, identity))


@pytest.mark.parametrize(
    "data",
    [[1, 0, 0, 0, 1, 0, 0, 0], [0, 1, 0, 1, 0, 0, 0, 0, 1, 0], [], [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
    ids=["short identity prefix", "long invertible", "empty", "long singular"],
)
def test_data_of_the_wrong_length_is_an_internal_fault(engine, data):
    assert_internal_fault(lambda: engine.synthesize(0, data))


def test_string_data_is_a_type_error_even_of_digits(engine):
    with pytest.raises(TypeError):
        engine.synthesize(0, "100010001")
    with pytest.raises(TypeError):
        engine.run(0, 1, "100010001")


REFUSALS = [
    ("two on the diagonal", 0, [1, 0, 0, 0, 2, 0, 0, 0, 1], "0 or 1"),
    ("one half", 0, [1, 0.5, 0, 0, 1, 0, 0, 0, 1], "0 or 1"),
    ("minus one", 0, [1, 0, 0, -1, 1, 0, 0, 0, 1], "0 or 1"),
    ("NaN", 0, [1, 0, 0, 0, float("nan"), 0, 0, 0, 1], "0 or 1"),
    ("infinity", 0, [1, 0, float("inf"), 0, 1, 0, 0, 0, 1], "0 or 1"),
    ("zero matrix", 0, [0] * 9, "singular"),
    ("equal rows", 0, [1, 1, 0, 1, 1, 0, 0, 0, 1], "singular"),
    ("row sum of two others", 0, [1, 0, 1, 0, 1, 1, 1, 1, 0], "singular"),
    ("all ones, 9 qubits", 19, [1] * 81, "singular"),
    ("a two, 9 qubits", 28, [float(v) for v in (2 * np.eye(9)).flatten()], "0 or 1"),
]


def test_unreachable_input_is_refused_at_once():
    """Runs in a child process with a timeout: an input that is not refused
    would otherwise be rolled out for ever."""
    script = textwrap.dedent(
        """
        import json, sys
        import korvex
        cases = json.loads(sys.stdin.read())
        engine = korvex.LinearFunctionSynthesis()
        outcomes = []
        for name, model_id, data, _ in cases:
            for call in (lambda: engine.synthesize(model_id, data), lambda: engine.run(model_id, 3, data)):
                try:
                    call()
                    outcomes.append([name, "returned", ""])
                except RuntimeError as error:
                    outcomes.append([name, "RuntimeError", str(error)])
        print(json.dumps(outcomes))
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script],
        input=json.dumps(REFUSALS),
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, PYTHONPATH=str(pathlib.Path(korvex.__file__).parent)),
    )
    assert result.returncode == 0, result.stderr
    outcomes = json.loads(result.stdout)
    reasons = {name: reason for name, _, _, reason in REFUSALS}
    assert len(outcomes) == 2 * len(REFUSALS)
    for name, kind, message in outcomes:
        assert kind == "RuntimeError", name
        assert reasons[name] in message, (name, message)
