"""CircuitRouting through the host: result shapes, failures, and equivalence of
routed circuits with their input, checked with numpy.

The module's routing policy is untrained for now and never finishes a circuit
that needs swaps, so every routed call here uses circuits that can run without
any (gates on coupled pairs, or a fully coupled map); the swap-inserting paths
are covered by the engine's own C++ tests with a stand-in policy.
"""

import itertools
import random
from typing import Dict, List, Sequence, Tuple

import numpy as np
import pytest

import korvex

CX, SWAP, CZ, FENCE = 0, 1, 2, 6
MAX_DIST = 2147483647

Gate = Tuple[int, Tuple[int, int]]


def distances(edges: Sequence[Tuple[int, int]], n: int) -> List[List[int]]:
    """Breadth-first distances; unreachable pairs get the largest int32."""
    neighbours: Dict[int, List[int]] = {q: [] for q in range(n)}
    for a, b in edges:
        neighbours[a].append(b)
        neighbours[b].append(a)
    table = [[MAX_DIST] * n for _ in range(n)]
    for source in range(n):
        table[source][source] = 0
        frontier = [source]
        while frontier:
            following = []
            for here in frontier:
                for there in neighbours[here]:
                    if table[source][there] == MAX_DIST:
                        table[source][there] = table[source][here] + 1
                        following.append(there)
            frontier = following
    return table


def complete_map(n: int) -> List[Tuple[int, int]]:
    return list(itertools.combinations(range(n), 2))


def route(circuit, edges, n, runs=2, metrics=("n_cnots",), err_map=None):
    return korvex.CircuitRouting().route(circuit, runs, edges, distances(edges, n), err_map or {}, list(metrics), n)


def transpile(circuit, edges, n, layouts, runs=2, inner_its=2, its=1, max_seconds=1000, metrics=("n_cnots",)):
    return korvex.CircuitRouting().transpile(
        circuit, runs, inner_its, its, len(layouts), layouts, edges, distances(edges, n), {}, list(metrics), n,
        max_seconds,
    )


def test_dists_max_value_on_class_and_instance():
    assert korvex.CircuitRouting.get_dists_max_value() == MAX_DIST
    assert korvex.CircuitRouting().get_dists_max_value() == MAX_DIST


def test_result_shape_and_codes():
    edges = [(0, 1), (1, 2)]
    circuit = [(CX, (1, 0)), (12, (1, 2)), (SWAP, (0, 1)), (FENCE, (2, 2))]
    result = route(circuit, edges, 3)
    assert type(result) is tuple and len(result) == 2
    gates, layouts = result
    assert type(gates) is list and type(layouts) is tuple and len(layouts) == 3
    assert all(type(layout) is list for layout in layouts)
    assert gates == [(0, (1, 0)), (12, (1, 2)), (1, (0, 1)), (6, (2, 2))]
    assert all(type(code) is int and type(pair) is tuple for code, pair in gates)
    assert layouts == ([0, 1, 2], [0, 1, 2], [0, 1, 2])


def test_no_runs_and_cancelling_circuits_give_the_empty_result():
    edges = [(0, 1), (1, 2)]
    assert route([(CX, (0, 1))], edges, 3, runs=0) == ([], ([0, 1, 2], [0, 1, 2], [0, 1, 2]))
    assert route([(CZ, (0, 1)), (CZ, (1, 0))], edges, 3) == ([], ([0, 1, 2], [0, 1, 2], [0, 1, 2]))
    assert transpile([(CX, (0, 1))], edges, 3, [[0, 1, 2]], inner_its=0) == ([], ([0, 1, 2], [0, 1, 2], [0, 1, 2]))


@pytest.mark.parametrize(
    "edges, n, circuit, named",
    [
        ([(0, 1), (2, 3)], 4, [(CX, (0, 1)), (CX, (0, 3))], r"gate 1 \(code 0 on qubits \(0, 3\)\)"),
        ([(0, 1)], 3, [(11, (2, 1))], r"gate 0 \(code 11 on qubits \(2, 1\)\)"),
        ([], 2, [(SWAP, (0, 1))], r"gate 0 \(code 1 on qubits \(0, 1\)\)"),
    ],
)
def test_unroutable_circuits_fail_at_once_naming_the_gate(edges, n, circuit, named):
    with pytest.raises(RuntimeError, match=r"^Cannot route " + named):
        route(circuit, edges, n)
    with pytest.raises(RuntimeError, match=named):
        transpile(circuit, edges, n, [list(range(n))])


def test_faults_are_internal_faults_not_exceptions(capfd):
    edges = [(0, 1)]
    for call in (
        lambda: route([(7, (0, 1))], edges, 2),
        lambda: route([(CX, (0, 1))], edges, 2, metrics=("n_cnots", "depth")),
        # Two shots but one layout.
        lambda: korvex.CircuitRouting().transpile(
            [(CX, (0, 1))], 1, 1, 1, 2, [[0, 1]], edges, distances(edges, 2), {}, [], 2, 100),
    ):
        with pytest.raises(BaseException) as caught:
            call()
        assert not isinstance(caught.value, Exception)
    with pytest.raises(BaseException, match="Thread panicked"):
        route([(CX, (0, 1))], edges, 2, runs=3, metrics=("Noise", "nosie"))
    assert "This should be impossible" in capfd.readouterr().err


# --- equivalence, checked with numpy ------------------------------------------


def gf2_map(gates: Sequence[Gate], start_rows: np.ndarray) -> np.ndarray:
    """Applies Cx and Swap gates to rows of parities over GF(2)."""
    rows = start_rows.copy()
    for code, (a, b) in gates:
        if code == CX:
            rows[b] ^= rows[a]
        elif code == SWAP:
            rows[[a, b]] = rows[[b, a]]
        else:
            raise AssertionError(f"not a linear gate: {code}")
    return rows


def unitary_for(code: int) -> np.ndarray:
    """Cx, Swap, Cz, or a fixed random unitary for any other code (basis 2*q0 + q1)."""
    if code == CX:
        return np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex)
    if code == SWAP:
        return np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=complex)
    if code == CZ:
        return np.diag([1, 1, 1, -1]).astype(complex)
    generator = np.random.default_rng(code)
    q, r = np.linalg.qr(generator.normal(size=(4, 4)) + 1j * generator.normal(size=(4, 4)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def apply_gates(state: np.ndarray, gates: Sequence[Gate]) -> np.ndarray:
    """State tensor of shape (2,) * n; axis i is qubit i."""
    for code, (a, b) in gates:
        matrix = unitary_for(code).reshape(2, 2, 2, 2)
        state = np.tensordot(matrix, state, axes=([2, 3], [a, b]))
        state = np.moveaxis(state, [0, 1], [a, b])
    return state


def check_layouts(result, edges, n):
    gates, (start, phys_to_log, log_to_phys) = result
    for layout in (start, phys_to_log, log_to_phys):
        assert sorted(layout) == list(range(n))
    assert [phys_to_log[p] for p in log_to_phys] == list(range(n))
    coupled = {frozenset(edge) for edge in edges}
    for _, (a, b) in gates:
        assert frozenset((a, b)) in coupled
    return gates, start, log_to_phys


def random_circuit(rng: random.Random, n: int, length: int, codes: Sequence[int]) -> List[Gate]:
    circuit = []
    for _ in range(length):
        a, b = rng.sample(range(n), 2)
        circuit.append((rng.choice(codes), (a, b)))
        if rng.random() < 0.2:
            circuit.append(circuit[-1])
    return circuit


def random_call(rng: random.Random, circuit, edges, n):
    if rng.random() < 0.3:
        return route(circuit, edges, n, runs=rng.randint(1, 3))
    layouts = [rng.sample(range(n), n) for _ in range(rng.randint(1, 3))]
    return transpile(circuit, edges, n, layouts, runs=rng.randint(1, 3), inner_its=rng.randint(1, 4),
                     its=rng.randint(1, 2), metrics=rng.choice([("n_cnots",), ("layers", "n_gates"), ()]))


@pytest.mark.parametrize("seed", range(40))
def test_linear_circuits_keep_their_gf2_map(seed):
    rng = random.Random(seed)
    n = rng.randint(3, 7)
    edges = complete_map(n)
    circuit = random_circuit(rng, n, rng.randint(1, 25), [CX, CX, SWAP])
    gates, start, log_to_phys = check_layouts(random_call(rng, circuit, edges, n), edges, n)
    identity = np.eye(n, dtype=np.uint8)
    expected = gf2_map(circuit, identity)
    # Physical qubit p starts with circuit qubit start[p].
    actual = gf2_map(gates, identity[start])
    assert np.array_equal(actual[log_to_phys], expected)


@pytest.mark.parametrize("seed", range(20))
def test_mixed_circuits_keep_their_state_vector_action(seed):
    rng = random.Random(1000 + seed)
    n = rng.randint(3, 6)
    edges = complete_map(n)
    circuit = random_circuit(rng, n, rng.randint(1, 20), [CX, CZ, SWAP, 10, 11])
    gates, start, log_to_phys = check_layouts(random_call(rng, circuit, edges, n), edges, n)
    generator = np.random.default_rng(seed)
    state = generator.normal(size=(2,) * n) + 1j * generator.normal(size=(2,) * n)
    expected = apply_gates(state, circuit)
    # Axis p of the physical state is the circuit qubit start[p].
    actual = apply_gates(np.transpose(state, start), gates)
    # Circuit qubit i ends on physical axis log_to_phys[i].
    assert np.allclose(np.transpose(actual, log_to_phys), expected, atol=1e-9)
