"""Every constructor and method, called thousands of times with good and bad
arguments, leaves the process's memory and its arguments' reference counts
as it found them: every path, the failing ones included, releases what it took.

The resident set size is read from /proc/self/statm after a warm-up that lets
the allocators settle; `KORVEX_MEMORY_ROUNDS` scales the number of rounds
(each round makes every call of a class once) for longer measurements.
"""

import ctypes
import gc
import itertools
import os
import sys

import pytest

import korvex

korvex_zoo = pytest.importorskip("korvex_zoo")

if not os.path.exists("/proc/self/statm"):
    pytest.skip("reads the resident set size from /proc", allow_module_level=True)

ROUNDS = int(os.environ.get("KORVEX_MEMORY_ROUNDS", "300"))
WARM_UP_ROUNDS = max(20, ROUNDS // 10)
# Growth allowed after the warm-up: allocator noise, far below what even a
# small leak per call adds up to over the rounds.
RSS_BOUND = 4 * 1024 * 1024
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
CONVERSION_AND_ENGINE_ERRORS = (TypeError, OverflowError, ValueError, RuntimeError, KeyError)


def _release_free_heap():
    """Hands glibc's freed but cached pages back, so that the resident set shows
    what is still held rather than where the allocator last peaked (constructing
    the linear-function engine alone touches tens of MiB)."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def resident_bytes():
    _release_free_heap()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def internal_fault_type():
    valid_perms = {}

    class MutatesOnIndex:
        def __index__(self):
            valid_perms["added"] = []
            return 0

    valid_perms["m"] = [[MutatesOnIndex()]]
    try:
        korvex.PermutationSynthesis([], {}, valid_perms, "")
    except BaseException as fault:  # noqa: B036
        return type(fault)
    raise AssertionError("changing a dict during its conversion must fault")


INTERNAL_FAULT = internal_fault_type()
EXPECTED = CONVERSION_AND_ENGINE_ERRORS + (INTERNAL_FAULT,)


class RaisingIndex:
    def __index__(self):
        raise KeyError("from __index__")


def mutated_dict_call(make_call, entry=lambda grows: [[grows]]):
    """A call whose dict argument grows while the module walks it; `entry`
    shapes the value that holds the growing element."""

    def call():
        table = {}

        class Grows:
            def __index__(self):
                table["added"] = []
                return 0

        table["m"] = entry(Grows())
        make_call(table)

    return call


def every(period, call):
    """`call` on one round in `period`."""
    rounds = itertools.count()

    def sometimes():
        if next(rounds) % period == 0:
            call()

    return sometimes


def exercise(calls, rounds):
    for _ in range(rounds):
        for call in calls:
            try:
                call()
            except EXPECTED:
                pass


def assert_no_growth(calls, watched, capsys):
    """Runs the calls, then checks the resident set and the watched objects' reference counts."""
    exercise(calls, WARM_UP_ROUNDS)
    gc.collect()
    references = [sys.getrefcount(value) for value in watched]
    objects = len(gc.get_objects())
    before = resident_bytes()
    exercise(calls, ROUNDS)
    gc.collect()
    after = resident_bytes()
    with capsys.disabled():
        print(f"\n  {len(calls)} calls x {ROUNDS} rounds: resident {before / 2**20:.1f} MiB -> "
              f"{after / 2**20:.1f} MiB ({(after - before) / 1024:+.0f} KiB), "
              f"tracked objects {len(gc.get_objects()) - objects:+d}")
    assert [sys.getrefcount(value) for value in watched] == references
    assert len(gc.get_objects()) - objects < 100
    assert after - before < RSS_BOUND


# --- arguments --------------------------------------------------------------

ZOO = korvex_zoo.default_zoo()
PERMUTATION_MODEL = "permutation_sb3_8qL_v1"
CLIFFORD_MODEL = "mc_ft_3qL_v2"
PAULI_MODEL = "pauli_network_4q_L_4"


def configuration(family, name):
    return ZOO.constructor_arguments(family, [name])


def identity_codes(n):
    return [9 if r == k else 0 for r in range(n) for k in range(n)]


def identity_tableau(n):
    return [int(r == k) for r in range(2 * n) for k in range(2 * n)]


def test_permutation_synthesis_releases_everything(capsys):
    config = configuration("permutation", PERMUTATION_MODEL)
    engine = korvex.PermutationSynthesis(**config)
    identity = list(range(8))
    swapped = [1, 0] + list(range(2, 8))
    calls = [
        lambda: korvex.PermutationSynthesis(**config),
        lambda: korvex.PermutationSynthesis(config["model_info"], config["cmap"], {"m": [[0, -1]]}, ""),
        mutated_dict_call(lambda table: korvex.PermutationSynthesis([], {}, table, "")),
        lambda: engine.synthesize(PERMUTATION_MODEL, identity),
        every(5, lambda: engine.run(PERMUTATION_MODEL, 2, swapped)),
        lambda: engine.synthesize("missing", identity),
        lambda: engine.synthesize(PERMUTATION_MODEL, [0, 1, 2]),
        lambda: engine.run(PERMUTATION_MODEL, RaisingIndex(), identity),
        lambda: engine.synthesize(PERMUTATION_MODEL, identity[:-1] + ["7"]),
    ]
    assert_no_growth(calls, [config["model_info"], config["cmap"], identity, swapped, engine], capsys)


def test_linear_function_synthesis_releases_everything(capsys):
    engine = korvex.LinearFunctionSynthesis()
    identity = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
    one_cx = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0]
    singular = [1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]
    calls = [
        lambda: engine.synthesize(0, identity),
        every(10, lambda: engine.run(0, 2, one_cx)),
        lambda: engine.synthesize(0, singular),
        lambda: engine.synthesize(29, identity),
        lambda: engine.synthesize(0, identity[:4]),
        lambda: engine.run(0, -1, identity),
        lambda: engine.synthesize(0, identity[:-1] + [object()]),
        # Parsing the 29 built-in networks is the heavy part: fewer constructions.
        every(20, korvex.LinearFunctionSynthesis),
    ]
    assert_no_growth(calls, [identity, one_cx, engine], capsys)


@pytest.mark.parametrize("family, model, qubits", [("clifford", CLIFFORD_MODEL, 3), ("pauli_network", PAULI_MODEL, 4)])
def test_clifford_and_pauli_synthesis_release_everything(family, model, qubits, capsys):
    config = configuration(family, model)
    cls = type(korvex_zoo.synthesis_instance(family, [model]))
    engine = cls(**config)
    if family == "clifford":
        target = [identity_codes(qubits)]
        rolled_out = [[0 if code == 9 else 9 for code in identity_codes(qubits)]]
        broken = [[16] + identity_codes(qubits)[1:]]
    else:
        target = [identity_tableau(qubits), []]
        rolled_out = [identity_tableau(qubits), ["X" + "I" * (qubits - 1), "-" + "Z" * qubits]]
        broken = [identity_tableau(qubits)[:-1], []]
    calls = [
        lambda: cls(**config),
        every(5, lambda: cls(config["model_info"], {model: [("cx", [0])]}, config["valid_perms"],
                             config["act_perms"], config["models_path"])),
        mutated_dict_call(lambda table: cls([], table, {}, {}, ""), lambda grows: [("h", [grows])]),
        lambda: engine.synthesize(model, *target),
        lambda: engine.run(model, 2, *target),
        every(25, lambda: engine.run(model, 2, *rolled_out)),
        lambda: engine.synthesize("missing", *target),
        lambda: engine.synthesize(model, *broken),
        lambda: engine.run(model, 2 ** 64, *target),
        lambda: engine.synthesize(model, "\ud800", *target[1:]) if family == "pauli_network" else engine.synthesize(
            "\ud800", *target),
    ]
    assert_no_growth(calls, [config["model_info"], config["act_gates"], target[0], rolled_out[0], engine], capsys)


def test_circuit_routing_releases_everything(capsys):
    n = 5
    edges = [(a, b) for a in range(n) for b in range(a + 1, n)]
    dists = [[int(a != b) for b in range(n)] for a in range(n)]
    circuit = [(0, (0, 1)), (2, (1, 2)), (12, (3, 4)), (1, (0, 4)), (6, (2, 2))]
    layouts = [list(range(n)), list(reversed(range(n)))]
    err_map = {(0, 1): 0.01, (1, 2): 0.02}
    router = korvex.CircuitRouting()
    calls = [
        korvex.CircuitRouting,
        korvex.CircuitRouting.get_dists_max_value,
        lambda: router.route(circuit, 2, edges, dists, err_map, ["n_cnots", "noise"], n),
        every(5, lambda: router.transpile(circuit, 2, 2, 1, 2, layouts, edges, dists, err_map, ["layers"], n, 5)),
        lambda: router.route(circuit, 2, edges, dists, err_map, ["misspelled"], n),
        lambda: router.route(circuit, 1, edges + [(0, 9)], dists, {}, [], n),
        lambda: router.transpile(circuit, 1, 1, 1, 3, layouts, edges, dists, {}, [], n, 5),
        lambda: router.route(circuit + [(0, [0, 1])], 1, edges, dists, {}, [], n),
        lambda: router.route(circuit, 1, edges, dists, {(0, 1): "x"}, [], n),
    ]
    assert_no_growth(calls, [circuit, edges, dists, err_map, layouts, router], capsys)
