"""PermutationSynthesis: swaps on a coupling map that undo a permutation.

Every result is checked on its own terms: the swaps, applied in order as
exchanges of list entries to [0, ..., n-1], give the target, and every swap is
a coupling edge carried through the symmetry the policy was shown.
"""

import random
import re

import pytest

import korvex

PATH = "/models/permutation-ai-models"
NAME = "permutation_sb3_8qL_v1"
N = 8
LINE = [(i, i + 1) for i in range(N - 1)]
IDENTITY = list(range(N))
REVERSAL = IDENTITY[::-1]


def synthesis(qubits="8", steps="30", valid_perms=(IDENTITY, REVERSAL), cmap=LINE):
    info = [{"model_name": NAME, "qubits": qubits, "coupling_map_hash": "line8", "default_n_steps": steps}]
    return korvex.PermutationSynthesis(info, {NAME: list(cmap)}, {NAME: [list(p) for p in valid_perms]}, PATH)


def apply_swaps(n, swaps):
    values = list(range(n))
    for s, t in swaps:
        values[s], values[t] = values[t], values[s]
    return values


def swapped(*pairs):
    values = list(IDENTITY)
    for a, b in pairs:
        values[a], values[b] = values[b], values[a]
    return values


def attempts(engine, data, tries):
    """The results of the successful attempts among `tries`."""
    results = []
    for _ in range(tries):
        try:
            results.append(engine.synthesize(NAME, data))
        except RuntimeError as error:
            assert str(error) == "Solution not found in permutation synthesis"
    return results


def test_the_identity_needs_no_swaps():
    engine = synthesis()
    assert engine.synthesize(NAME, IDENTITY) == []
    assert engine.run(NAME, 3, IDENTITY) == []


def test_run_without_attempts_finds_nothing():
    with pytest.raises(RuntimeError, match=r"^No solution found in 0 permutation synthesis runs\.$"):
        synthesis().run(NAME, 0, IDENTITY)


def test_an_unknown_model_fails_after_the_data_converts():
    engine = synthesis()
    with pytest.raises(RuntimeError, match="^Model nope not found$"):
        engine.synthesize("nope", [1, 0])
    with pytest.raises(RuntimeError, match="^Model nope not found$"):
        engine.run("nope", 4, [1, 0])
    with pytest.raises(TypeError):
        engine.run("nope", 4, "10")


def test_successful_attempts_reproduce_the_target_with_line_swaps():
    rng = random.Random(5)
    targets = [swapped(edge) for edge in LINE]
    targets += [swapped(rng.choice(LINE), rng.choice(LINE)) for _ in range(6)]
    engine = synthesis()
    solved = 0
    for data in targets:
        results = attempts(engine, data, 3)
        try:
            results.append(engine.run(NAME, 3, data))
        except RuntimeError as error:
            assert str(error) == "No solution found in 3 permutation synthesis runs."
        for swaps in results:
            solved += 1
            assert all(isinstance(pair, tuple) and len(pair) == 2 for pair in swaps)
            assert apply_swaps(N, swaps) == data
            # Identity and reversal both carry line edges to line edges.
            assert all(abs(s - t) == 1 and max(s, t) < N for s, t in swaps), swaps
    assert solved > 0


def test_swaps_follow_a_symmetry_that_is_not_its_own_inverse():
    # With the rotation i -> i + 1 as the only symmetry, the policy's edge
    # (x, y) is the real pair (x - 1, y - 1): position j of what the policy sees
    # is position j - 1 of the target. Carried forward it would be (x + 1, y + 1).
    rotation = [(i + 1) % N for i in range(N)]
    engine = synthesis(valid_perms=[rotation])
    solved = 0
    for edge in LINE:
        data = swapped(edge)
        for swaps in attempts(engine, data, 3):
            solved += 1
            assert apply_swaps(N, swaps) == data
            for s, t in swaps:
                assert (rotation[s], rotation[t]) in LINE, swaps
    assert solved > 0


def test_run_reports_results_that_name_qubits_beyond_the_model(capfd):
    # With 4 model qubits the target is solved once position 3 holds 3, which
    # takes a swap with position 4: every solution is refused by the metrics.
    engine = synthesis(qubits="4")
    with pytest.raises(RuntimeError, match=r"^No solution found in 3 permutation synthesis runs\.$"):
        engine.run(NAME, 3, swapped((3, 4)))
    lines = capfd.readouterr().out.splitlines()
    assert 1 <= len(lines) <= 3
    for line in lines:
        assert re.fullmatch(r"Something went wrong getting permutation metrics: Invalid qubit [4-7]", line)


@pytest.mark.parametrize(
    "data",
    [
        [0, 1, 2],  # shorter than the model's 8 qubits, first entries in place
        [8, 0, 1, 2, 3, 4, 5, 6, 7],  # a value beyond the symmetries' length, in it and its inverse
    ],
)
def test_data_that_breaks_the_model_is_an_internal_fault(data):
    with pytest.raises(BaseException) as caught:
        synthesis().synthesize(NAME, data)
    assert not isinstance(caught.value, Exception)
