"""The largest inputs users reach: a 10,000-gate circuit on 127 qubits through
`route` and `transpile`, `num_runs` of 10,000 on a synthesis `run`, and 64
parallel routing runs; each finishes with a valid result or fails cleanly.

CI uses a tenth of the circuit and a hundredth of the attempts; `KORVEX_LIMITS_FULL=1` runs
the full sizes and prints their timings.

The routing policy is untrained for now, so the circuits keep every gate on a
coupled pair: a swap-inserting run would go on to its step cap.
"""

import os
import random
import time

import pytest

import korvex

korvex_zoo = pytest.importorskip("korvex_zoo")

FULL = bool(os.environ.get("KORVEX_LIMITS_FULL"))
GATES = 10_000 if FULL else 1_000
NUM_RUNS = 10_000 if FULL else 100
QUBITS = 127
ROUTING_RUNS = 64


def grid_device(qubits, width=13):
    """A width-wide grid cut to `qubits` qubits, with breadth-first distances."""
    edges = []
    for q in range(qubits):
        if q % width + 1 < width and q + 1 < qubits:
            edges.append((q, q + 1))
        if q + width < qubits:
            edges.append((q, q + width))
    neighbours = {q: [] for q in range(qubits)}
    for a, b in edges:
        neighbours[a].append(b)
        neighbours[b].append(a)
    dists = []
    for source in range(qubits):
        row = [korvex.CircuitRouting.get_dists_max_value()] * qubits
        row[source] = 0
        frontier = [source]
        while frontier:
            following = []
            for here in frontier:
                for there in neighbours[here]:
                    if row[there] > row[here] + 1:
                        row[there] = row[here] + 1
                        following.append(there)
            frontier = following
        dists.append(row)
    return edges, dists


def coupled_circuit(edges, gates, seed=7):
    rng = random.Random(seed)
    circuit = []
    for _ in range(gates):
        a, b = rng.choice(edges)
        if rng.random() < 0.5:
            a, b = b, a
        circuit.append((rng.choice([0, 2, 3, 10, 11]), (a, b)))
    return circuit


def timed(label, call):
    began = time.perf_counter()
    result = call()
    if FULL:
        print(f"\n  {label}: {time.perf_counter() - began:.2f} s")
    return result


@pytest.fixture(scope="module")
def device():
    return grid_device(QUBITS)


def check_routed(result, circuit, edges):
    gates, (start, phys_to_log, log_to_phys) = result
    coupled = set(edges) | {(b, a) for a, b in edges}
    # No swap is needed: the output holds the input's gates, perhaps cancelled
    # or merged into blocks (code 3), each on a coupled pair.
    assert 0 < len(gates) <= len(circuit)
    assert {code for code, _ in gates} <= {code for code, _ in circuit} | {3, 4}
    assert all(pair in coupled for _, pair in gates)
    assert start == phys_to_log == log_to_phys == list(range(QUBITS))


def test_route_a_large_circuit_with_64_runs(device, capsys):
    edges, dists = device
    circuit = coupled_circuit(edges, GATES)
    with capsys.disabled():
        result = timed(f"route, {GATES} gates on {QUBITS} qubits, {ROUTING_RUNS} runs", lambda: korvex.CircuitRouting(
        ).route(circuit, ROUTING_RUNS, edges, dists, {}, ["n_cnots", "layers"], QUBITS))
    check_routed(result, circuit, edges)


def test_transpile_a_large_circuit(device, capsys):
    edges, dists = device
    circuit = coupled_circuit(edges, GATES)
    identity = list(range(QUBITS))
    with capsys.disabled():
        result = timed(f"transpile, {GATES} gates on {QUBITS} qubits, 4 runs x 2 passes", lambda: korvex.CircuitRouting(
        ).transpile(circuit, 4, 2, 1, 1, [identity], edges, dists, {}, ["n_cnots"], QUBITS, 60))
    check_routed(result, circuit, edges)


def test_a_large_circuit_with_a_bad_gate_fails_cleanly(device):
    edges, dists = device
    circuit = coupled_circuit(edges, GATES)
    circuit[GATES // 2] = (0, (0, QUBITS))  # a qubit beyond the device
    with pytest.raises(BaseException) as caught:
        korvex.CircuitRouting().route(circuit, ROUTING_RUNS, edges, dists, {}, ["n_cnots"], QUBITS)
    assert not isinstance(caught.value, Exception)  # the internal fault


def gf2_product(pairs, n):
    rows = [1 << r for r in range(n)]
    for control, target in pairs:
        rows[target] ^= rows[control]
    return rows


def test_linear_function_run_with_many_attempts(capsys):
    engine = korvex.LinearFunctionSynthesis()
    # One cx away from the identity: every attempt of the 3-qubit model ends.
    data = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0]
    with capsys.disabled():
        pairs = timed(f"LinearFunctionSynthesis.run, num_runs={NUM_RUNS}", lambda: engine.run(0, NUM_RUNS, data))
    assert gf2_product(pairs, 3) == [0b001, 0b010, 0b101]
    assert len(pairs) >= 1


@pytest.mark.parametrize("family", ["permutation", "clifford", "pauli_network"])
def test_configurable_run_with_many_attempts(family, capsys):
    model = korvex_zoo.default_zoo().models(family)[0]
    engine = korvex_zoo.synthesis_instance(family, [model.name])
    n = model.qubits
    if family == "permutation":
        # A single swap on a coupled pair: attempts often end after one step.
        a, b = model.coupling_map[0]
        target = list(range(n))
        target[a], target[b] = target[b], target[a]
        arguments = [target]
    elif family == "clifford":
        arguments = [[9 if r == k else 0 for r in range(n) for k in range(n)]]
    else:
        arguments = [[int(r == k) for r in range(2 * n) for k in range(2 * n)], ["Z" + "I" * (n - 1)]]
    with capsys.disabled():
        try:
            result = timed(f"{type(engine).__name__}.run, num_runs={NUM_RUNS}",
                           lambda: engine.run(model.name, NUM_RUNS, *arguments))
        except RuntimeError as error:
            # No attempt of an untrained policy may succeed: a clean failure.
            assert str(error).startswith("No solution found in %d " % NUM_RUNS)
        else:
            assert isinstance(result, list)
