"""The largest inputs users reach: a 10,000-gate circuit on 127 qubits through
`route` and `transpile`, `num_runs` of 10,000 on a synthesis `run`, and 64
parallel routing runs; each finishes with a valid result or fails cleanly.
Sizes far beyond them (a Clifford model of 50,000 qubits, a device of 2^31
qubits, a Pauli horizon of 2^30) are refused before anything is sized by them.

CI uses a tenth of the circuit and a hundredth of the attempts; `KORVEX_LIMITS_FULL=1` runs
the full sizes and prints their timings.

The routing policy is untrained for now, so the circuits keep every gate on a
coupled pair: a swap-inserting run would go on to its step cap.
"""

import contextlib
import os
import random
import resource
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


# --- absurd configuration values ---------------------------------------------


@contextlib.contextmanager
def address_space_capped(headroom=2 << 30):
    """Caps the address space a little above its current size, so that a value
    that still reaches a huge allocation fails at once instead of swapping.
    Not under AddressSanitizer, whose shadow memory needs terabytes of it."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        yield
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + headroom, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def configured(family, **model_info):
    model = korvex_zoo.default_zoo().models(family)[0]
    arguments = korvex_zoo.default_zoo().constructor_arguments(family, [model.name])
    arguments["model_info"][0].update(model_info)
    return model, arguments


def clifford_with_qubits(qubits):
    _, arguments = configured("clifford", qubits=qubits)
    return korvex.CliffordSynthesis(**arguments)


def pauli_synthesize_with_horizon(horizon):
    model, arguments = configured("pauli_network", horizon=horizon)
    n = model.qubits
    identity = [int(r == k) for r in range(2 * n) for k in range(2 * n)]
    return korvex.PauliSynthesis(**arguments).synthesize(model.name, identity, ["Z" * n])


def route_on(num_qubits, runs=1):
    return korvex.CircuitRouting().route([(0, (0, 1))], runs, [(0, 1)], [[0, 1], [1, 0]], {}, ["n_cnots"],
                                         num_qubits)


def transpile_on(num_qubits):
    return korvex.CircuitRouting().transpile([(0, (0, 1))], 1, 1, 1, 1, [[0, 1]], [(0, 1)], [[0, 1], [1, 0]], {},
                                             ["n_cnots"], num_qubits, 10)


@pytest.mark.parametrize("call, value, message", [
    # A Clifford model's n x n tables: 50,000 qubits would take 20 GB.
    (clifford_with_qubits, "50000", "qubit count 50000 too large for a Clifford model"),
    (clifford_with_qubits, "1025", "qubit count 1025 too large for a Clifford model"),
    (clifford_with_qubits, str(2**32), "too large for a Clifford model"),
    # A Pauli observation row wider than the 4-qubit network's 112 inputs: 2^30 would take 8 GB per step.
    (pauli_synthesize_with_horizon, str(2**30), "horizon too large for the network's inputs"),
    (pauli_synthesize_with_horizon, "105", "horizon too large for the network's inputs"),
    # Per-run layouts and tables: 2^31 qubits would take tens of GB per run, even with no runs.
    (route_on, 2**31, "num_qubits 2147483648 exceeds the largest device routed"),
    (route_on, 2**20 + 1, "num_qubits 1048577 exceeds the largest device routed"),
    (lambda n: route_on(n, runs=0), 2**31, "exceeds the largest device routed"),
    (transpile_on, 2**31, "exceeds the largest device routed"),
])
def test_an_absurd_size_is_refused_before_it_is_allocated(call, value, message):
    with address_space_capped(), pytest.raises(BaseException) as caught:
        call(value)
    assert not isinstance(caught.value, Exception)  # the internal fault
    assert message in str(caught.value)


def test_sizes_below_the_limits_still_work():
    model, arguments = configured("pauli_network", horizon="104", qubits=str(2**31))
    n = model.qubits
    identity = [int(r == k) for r in range(2 * n) for k in range(2 * n)]
    with address_space_capped():
        # The cost of a run's result is sized by its gates, not by the configured qubit count.
        assert korvex.PauliSynthesis(**arguments).run(model.name, 2, identity, []) == []
        assert route_on(2)[0] == [(0, (0, 1))]
        clifford_with_qubits("1024")
