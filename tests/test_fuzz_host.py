"""Arbitrary host values through every constructor and method of the five
classes: a call returns a well-formed result or raises one of the documented
exception classes, and never crashes or hangs.

Most examples start from a valid call (configurations from the zoo companion,
targets the engines accept) and change it at one point, deep inside an
argument or by swapping a whole argument for an arbitrary nested value, so
that they get past the first conversions and reach the engines.

Work that may legitimately take ages is kept small before each call: counts
(`num_runs`, `runs`, `its`, ...) and configured step limits, and linear
functions that an untrained 5-to-9-qubit model would roll out for long.

The examples are derandomized and few by default, so CI is quick and
repeatable; `KORVEX_FUZZ_EXAMPLES=20000 KORVEX_FUZZ_RANDOM=1` runs a long,
randomized search.
"""

import array
import faulthandler
import operator
import os
import random

import pytest

import korvex

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, assume, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

korvex_zoo = pytest.importorskip("korvex_zoo")

EXAMPLES = int(os.environ.get("KORVEX_FUZZ_EXAMPLES", "60"))
FUZZ_SETTINGS = settings(
    max_examples=EXAMPLES,
    derandomize=not os.environ.get("KORVEX_FUZZ_RANDOM"),
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)
# Seconds a whole test may take before the process is stopped with every
# thread's stack dumped: a hang fails loudly instead of stalling CI.
HANG_LIMIT = float(os.environ.get("KORVEX_FUZZ_HANG_LIMIT", str(max(300, EXAMPLES * 2))))

MAX_COUNT = 3  # num_runs, runs, its, inner_its, shots
MAX_STEPS = 400  # configured step limits
MAX_QUBITS = 64  # configured and routed qubit counts, which size per-call tables
MAX_HORIZON = 64


def provoke_internal_fault():
    valid_perms = {}

    class MutatesOnIndex:
        def __index__(self):
            valid_perms["added during the walk"] = []
            return 0

    valid_perms["m"] = [[MutatesOnIndex()]]
    korvex.PermutationSynthesis([], {}, valid_perms, "")


def internal_fault_type():
    try:
        provoke_internal_fault()
    except BaseException as fault:  # noqa: B036 - the point is to catch it
        return type(fault)
    raise AssertionError("changing a dict during its conversion must fault")


INTERNAL_FAULT = internal_fault_type()


class HostileError(Exception):
    """Raised by the hostile objects themselves; it must come out unchanged."""


# --- hostile host objects ---------------------------------------------------


class RaisingIndex:
    def __index__(self):
        raise HostileError("__index__")


class ReturningIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"ReturningIndex({self.value!r})"


class RaisingFloat:
    def __float__(self):
        raise HostileError("__float__")


class ReturningFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"ReturningFloat({self.value!r})"


class Sequence:
    """An old-style sequence: `__len__` as told, items until `__getitem__` stops or raises."""

    def __init__(self, items, claimed_length=None, raise_at=None, raise_in_len=False, raise_in_iter=False):
        self.items = list(items)
        self.claimed_length = len(self.items) if claimed_length is None else claimed_length
        self.raise_at = raise_at
        self.raise_in_len = raise_in_len
        self.raise_in_iter = raise_in_iter

    def __len__(self):
        if self.raise_in_len:
            raise HostileError("__len__")
        return self.claimed_length

    def __getitem__(self, index):
        if index == self.raise_at:
            raise HostileError("__getitem__")
        if index >= len(self.items):
            raise IndexError(index)
        return self.items[index]

    def __repr__(self):
        return (f"{type(self).__name__}({self.items!r}, claimed_length={self.claimed_length}, "
                f"raise_at={self.raise_at}, raise_in_len={self.raise_in_len}, raise_in_iter={self.raise_in_iter})")


class IterableSequence(Sequence):
    """The same with its own `__iter__`, which may raise at once or part way."""

    def __iter__(self):
        if self.raise_in_iter:
            raise HostileError("__iter__")
        return self._items()

    def _items(self):
        for index, item in enumerate(self.items):
            if index == self.raise_at:
                raise HostileError("iteration")
            yield item


class Mutator:
    """Changes the container it was put in, once, when the module reads it."""

    def __init__(self, how):
        self.how = how
        self.container = None
        self.done = False

    def _mutate(self):
        if self.done or self.container is None:
            return
        self.done = True
        target = self.container
        if isinstance(target, dict):
            if self.how == "add":
                target[f"added {id(self)}"] = []
            elif self.how == "clear":
                target.clear()
            else:
                for key in list(target):
                    target[key] = None
        elif isinstance(target, list):
            if self.how == "add":
                target.append(0)
            elif self.how == "clear":
                target.clear()
            else:
                target[:] = [None] * len(target)

    def __index__(self):
        self._mutate()
        return 0

    def __float__(self):
        self._mutate()
        return 0.0

    def __repr__(self):
        return f"Mutator({self.how!r})"


class TextSubclass(str):
    pass


class IntSubclass(int):
    def __index__(self):
        return 7


class TupleSubclass(tuple):
    pass


class DictSubclass(dict):
    def items(self):
        raise HostileError("items")

    def __iter__(self):
        raise HostileError("__iter__")


# --- strategies ---------------------------------------------------------------

BOUNDARY_INTS = [
    -(2**200), -(2**64), -(2**63) - 1, -(2**63), -(2**31) - 1, -(2**31), -256, -1, 0, 1, 2, 3, 15, 16, 255, 256,
    2**31 - 1, 2**31, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**200,
]
TEXT_SAMPLES = [
    "", "h", "s", "sx", "cx", "cnot", "x", "\ud800", "a\udfffb", "\x00", "é", "+8", "-1", " 8", "8 ", "99999999999999999999",
    "X", "Y", "Z", "I", "-XYZ", "+iZ", "jX", "1I", "XX", "ZZZZ", "IXYZIXYZ", "model", "/models/clifford-ai-models",
    "n_cnots", "n_swaps", "n_gates", "layers", "noise", "layers_cnots", "n_cnots_layers",
]

ints = st.integers() | st.sampled_from(BOUNDARY_INTS) | st.booleans()
floats = st.floats() | st.sampled_from([0.0, -0.0, 1.0, 0.5, 2.0, -1.0, float("nan"), float("inf"), 1e300])
texts = st.text(st.characters(exclude_categories=()), max_size=12) | st.sampled_from(TEXT_SAMPLES)
scalars = ints | floats | texts | st.binary(max_size=8) | st.none()


def hostile_objects(children):
    return st.one_of(
        st.just(RaisingIndex()).map(lambda _: RaisingIndex()),
        ints.map(ReturningIndex),
        st.sampled_from(["x", 1.5, None]).map(ReturningIndex),
        st.just(None).map(lambda _: RaisingFloat()),
        (floats | st.sampled_from(["x", 1])).map(ReturningFloat),
        st.builds(
            lambda cls, *args, **kwargs: cls(*args, **kwargs),
            st.sampled_from([Sequence, IterableSequence]),
            st.lists(children, max_size=4),
            claimed_length=st.none() | st.sampled_from([0, 1, 2**62, 2**63 - 1]),
            raise_at=st.none() | st.integers(0, 3),
            raise_in_len=st.booleans(),
            raise_in_iter=st.booleans(),
        ),
        st.sampled_from(["add", "clear", "poison"]).map(Mutator),
        texts.map(TextSubclass),
        st.integers(-5, 5).map(IntSubclass),
        st.lists(children, max_size=3).map(TupleSubclass),
        st.dictionaries(keys, children, max_size=3).map(DictSubclass),
        st.binary(max_size=6).map(bytearray),
        st.binary(max_size=6).map(memoryview),
        st.lists(st.integers(-(2**31), 2**31 - 1), max_size=4).map(lambda values: array.array("i", values)),
        st.integers(0, 6).map(range),
        st.just(None).map(lambda _: (x for x in [0, 1])),
        st.just(None).map(lambda _: {0, 1}),
    )


def containers(children):
    return st.one_of(
        st.lists(children, max_size=5),
        st.lists(children, max_size=5).map(tuple),
        st.tuples(children, children),
        st.dictionaries(keys, children, max_size=4),
    )


keys = texts | ints | floats | st.none() | st.binary(max_size=4) | st.tuples(ints, ints) | texts.map(TextSubclass)
leaves = scalars | hostile_objects(scalars)
anything = st.recursive(leaves, lambda children: containers(children) | hostile_objects(children), max_leaves=20)


def place(value, container):
    """Points a Mutator at the container that holds it."""
    if isinstance(value, Mutator):
        value.container = container
    return value


def mutate(draw, value, depth=0):
    """`value` changed at one point: a node replaced, dropped, repeated or retyped."""
    how = draw(st.integers(0, 9))
    if how == 0 or depth > 6:
        return draw(anything)
    if isinstance(value, dict) and value:
        copy = dict(value)
        key = draw(st.sampled_from(sorted(copy, key=repr)))
        if how == 1:
            del copy[key]
        elif how == 2:
            copy[draw(keys)] = copy.pop(key)
        else:
            copy[key] = mutate(draw, copy[key], depth + 1)
        for item in copy.values():
            place(item, copy)
        return copy
    if isinstance(value, (list, tuple)) and value:
        items = list(value)
        index = draw(st.integers(0, len(items) - 1))
        if how == 1:
            del items[index]
        elif how == 2:
            items.insert(index, items[index])
        elif how == 3:
            items.insert(index, draw(anything))
        else:
            items[index] = mutate(draw, items[index], depth + 1)
        if isinstance(value, tuple) and how != 4:
            result = tuple(items)
        elif how == 4:
            result = tuple(items) if isinstance(value, list) else items
        else:
            result = items
        for item in items:
            place(item, result if isinstance(result, list) else None)
        return result
    if how <= 3:
        return draw(anything)
    return value


def maybe_mutate(draw, value, weight=4):
    """Usually `value` itself; sometimes changed at one point."""
    return mutate(draw, value) if draw(st.integers(0, weight)) == 0 else value


# --- bounds on legitimate work -----------------------------------------------


def as_index(value):
    try:
        return operator.index(value)
    except BaseException:  # noqa: B036 - hostile objects raise anything
        return None


def bounded_count(value, limit=MAX_COUNT):
    """A count that would be valid and large becomes small; anything else stays."""
    number = as_index(value)
    if number is not None and limit < number < 2**64:
        return number % (limit + 1)
    return value


def bounded_text_number(value, limit):
    if isinstance(value, str) and value.lstrip("+").isdigit():
        try:
            if int(value) > limit:
                return str(int(value) % (limit + 1))
        except ValueError:
            pass
    return value


def bounded_model_info(model_info):
    if not isinstance(model_info, list):
        return model_info
    for entry in model_info:
        if type(entry) is dict:
            for key, limit in (("default_n_steps", MAX_STEPS), ("qubits", MAX_QUBITS), ("horizon", MAX_HORIZON)):
                if key in entry:
                    entry[key] = bounded_text_number(entry[key], limit)
    return model_info


def bounded_qubits(value):
    # Identity layouts and per-qubit tables are sized by num_qubits up front.
    number = as_index(value)
    if number is not None and MAX_QUBITS < number < 2**61:
        return number % (MAX_QUBITS + 1)
    return value


# --- checking one call -------------------------------------------------------


def well_formed(result):
    """Results hold only lists, tuples, ints and strs; never bools, floats, None or dicts."""
    if type(result) in (list, tuple):
        return all(well_formed(item) for item in result)
    return type(result) in (int, str)


def check_call(function, args=(), kwargs=None):
    """Calls `function`: a documented exception, an instance of the class it
    constructs, or a well-formed result."""
    try:
        result = function(*args, **(kwargs or {}))
    except NotImplementedError as error:
        pytest.fail(f"a stub was reached: {error}")
    except (TypeError, OverflowError, ValueError, RuntimeError, HostileError, INTERNAL_FAULT):
        return None
    except BaseException as error:  # noqa: B036
        pytest.fail(f"undocumented exception {type(error).__name__}: {error}")
    if isinstance(function, type):
        assert type(result) is function
    else:
        assert well_formed(result), repr(result)[:500]
    return result


def call_with(draw, function, arguments):
    """Calls by position or keyword as drawn, sometimes with a binding mistake."""
    names = list(arguments)
    positional = draw(st.integers(0, len(names)))
    args = [arguments[name] for name in names[:positional]]
    kwargs = {name: arguments[name] for name in names[positional:]}
    mistake = draw(st.integers(0, 19))
    if mistake == 0:
        args.append(draw(anything))
    elif mistake == 1 and kwargs:
        kwargs.pop(draw(st.sampled_from(sorted(kwargs))))
    elif mistake == 2:
        kwargs[draw(texts)] = draw(anything)
    return check_call(function, args, kwargs)


@pytest.fixture(autouse=True)
def hang_watchdog(request):
    # The report must reach the real standard error: the captured one is lost
    # when the watchdog ends the process.
    capture = request.config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        with capture.global_and_fixture_disabled():
            report = os.fdopen(os.dup(2), "w")
    else:
        report = os.fdopen(os.dup(2), "w")
    faulthandler.dump_traceback_later(HANG_LIMIT, exit=True, file=report)
    yield
    faulthandler.cancel_dump_traceback_later()
    report.close()


# --- configurations ----------------------------------------------------------

ZOO = korvex_zoo.default_zoo()
FAMILY_CLASSES = {
    "permutation": korvex.PermutationSynthesis,
    "clifford": korvex.CliffordSynthesis,
    "pauli_network": korvex.PauliSynthesis,
}
# Small models of each family keep every example quick.
SMALL_MODELS = {
    family: [model.name for model in ZOO.models(family) if model.qubits <= (8 if family == "permutation" else 5)]
    for family in FAMILY_CLASSES
}


def constructor_arguments(family, names):
    arguments = ZOO.constructor_arguments(family, names)
    # Keep the parameter order of the constructor.
    order = ["model_info", "cmap", "act_gates", "valid_perms", "act_perms", "models_path"]
    return {name: arguments[name] for name in order if name in arguments}


@pytest.fixture(scope="module")
def instances():
    made = {family: korvex_zoo.synthesis_instance(family, SMALL_MODELS[family]) for family in FAMILY_CLASSES}
    made["linear_function"] = korvex.LinearFunctionSynthesis()
    made["routing"] = korvex.CircuitRouting()
    return made


def random_permutation(seed, n):
    order = list(range(n))
    random.Random(seed).shuffle(order)
    return order


def random_clifford_codes(seed, n):
    from korvex_zoo.convert import clifford_codes
    from qiskit.quantum_info import random_clifford

    return clifford_codes(random_clifford(n, seed=seed))


def random_pauli_input(seed, n, rotations):
    from korvex_zoo.convert import pauli_tableau
    from qiskit.quantum_info import random_clifford

    rng = random.Random(seed)
    labels = [rng.choice(["", "-"]) + "".join(rng.choice("IXYZ") for _ in range(n)) for _ in range(rotations)]
    return pauli_tableau(random_clifford(n, seed=seed)), labels


# --- the tests ---------------------------------------------------------------


@FUZZ_SETTINGS
@given(data=st.data())
def test_configurable_constructors_take_any_arguments(data):
    draw = data.draw
    family = draw(st.sampled_from(sorted(FAMILY_CLASSES)))
    names = draw(st.lists(st.sampled_from(SMALL_MODELS[family]), max_size=2, unique=True))
    arguments = constructor_arguments(family, names)
    for name in list(arguments):
        arguments[name] = maybe_mutate(draw, arguments[name], weight=2)
    arguments["model_info"] = bounded_model_info(arguments["model_info"])
    call_with(draw, FAMILY_CLASSES[family], arguments)


@FUZZ_SETTINGS
@given(data=st.data())
def test_fixed_constructors_take_no_arguments(data):
    cls = data.draw(st.sampled_from([korvex.CircuitRouting, korvex.LinearFunctionSynthesis]))
    arguments = data.draw(st.dictionaries(texts, anything, max_size=2))
    args = data.draw(st.lists(anything, max_size=2))
    check_call(cls, args, arguments)
    check_call(korvex.CircuitRouting.get_dists_max_value, args)


@FUZZ_SETTINGS
@given(data=st.data())
def test_configurable_synthesis_methods_take_any_arguments(instances, data):
    draw = data.draw
    family = draw(st.sampled_from(sorted(FAMILY_CLASSES)))
    model = ZOO.model(draw(st.sampled_from(SMALL_MODELS[family])), family)
    seed = draw(st.integers(0, 2**16))
    n = model.qubits
    if family == "permutation":
        target = {"data": random_permutation(seed, n)}
    elif family == "clifford":
        target = {"circuit": random_clifford_codes(seed, n)}
    else:
        tableau, rotations = random_pauli_input(seed, n, draw(st.integers(0, 4)))
        target = {"tableau": tableau, "rotations": rotations}
    method = draw(st.sampled_from(["synthesize", "run"]))
    arguments = {"model_id": model.name}
    if method == "run":
        arguments["num_runs"] = draw(st.integers(0, MAX_COUNT))
    arguments.update(target)
    if method == "synthesize" and family == "pauli_network":
        arguments["clifford_tableau"] = arguments.pop("tableau")
        arguments["rotations"] = arguments.pop("rotations")
    for name in list(arguments):
        arguments[name] = maybe_mutate(draw, arguments[name])
    if "num_runs" in arguments:
        arguments["num_runs"] = bounded_count(arguments["num_runs"])
    call_with(draw, getattr(instances[family], method), arguments)


def gf2_invertible(rows, n):
    rows = list(rows)
    for column in range(n):
        bit = 1 << column
        pivot = next((r for r in range(column, n) if rows[r] & bit), None)
        if pivot is None:
            return False
        rows[column], rows[pivot] = rows[pivot], rows[column]
        for r in range(n):
            if r != column and rows[r] & bit:
                rows[r] ^= rows[column]
    return True


def rolls_out_for_long(model_id, data):
    """An invertible 0/1 matrix for a model beyond the quick 3- and 4-qubit ones."""
    model = as_index(model_id)
    if model is None or not 3 <= model < len(LINEAR_QUBITS):
        return False
    n = LINEAR_QUBITS[model]
    try:
        values = [float(value) for value in data][: n * n]
    except BaseException:  # noqa: B036
        return False
    if len(values) < n * n or any(value not in (0.0, 1.0) for value in values):
        return False
    rows = [sum(1 << k for k in range(n) if values[r * n + k] == 1.0) for r in range(n)]
    identity = all(rows[r] == 1 << r for r in range(n))
    return not identity and gf2_invertible(rows, n)


LINEAR_QUBITS = [3, 4, 4, 5, 5, 6, 6, 6, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9]


@st.composite
def linear_function_data(draw):
    model_id = draw(st.integers(0, len(LINEAR_QUBITS) - 1))
    n = LINEAR_QUBITS[model_id]
    kind = draw(st.sampled_from(["identity", "singular", "non-binary", "random"]))
    if kind == "random" and model_id > 2:
        kind = "singular"
    matrix = [[float(r == k) for k in range(n)] for r in range(n)]
    if kind == "random":
        for _ in range(draw(st.integers(0, 6))):
            a, b = draw(st.integers(0, n - 1)), draw(st.integers(0, n - 1))
            if a != b:
                matrix[b] = [float(int(x) ^ int(y)) for x, y in zip(matrix[a], matrix[b])]
    elif kind == "singular":
        matrix[draw(st.integers(0, n - 1))] = [0.0] * n
    elif kind == "non-binary":
        matrix[draw(st.integers(0, n - 1))][draw(st.integers(0, n - 1))] = draw(floats)
    return model_id, [value for row in matrix for value in row]


@FUZZ_SETTINGS
@given(data=st.data())
def test_linear_function_methods_take_any_arguments(instances, data):
    draw = data.draw
    model_id, matrix = draw(linear_function_data())
    method = draw(st.sampled_from(["synthesize", "run"]))
    arguments = {"model_id": model_id}
    if method == "run":
        arguments["num_runs"] = draw(st.integers(0, MAX_COUNT))
    arguments["data"] = matrix
    for name in list(arguments):
        arguments[name] = maybe_mutate(draw, arguments[name])
    if "num_runs" in arguments:
        arguments["num_runs"] = bounded_count(arguments["num_runs"])
    assume(not rolls_out_for_long(arguments["model_id"], arguments["data"]))
    call_with(draw, getattr(instances["linear_function"], method), arguments)


def complete_device(n):
    # The routing policy is untrained: a circuit that needs swaps would run to
    # the 200,000,000-step cap. On a complete map no gate ever needs one.
    edges = [(a, b) for a in range(n) for b in range(a + 1, n)]
    dists = [[int(a != b) for b in range(n)] for a in range(n)]
    return edges, dists


def may_need_swaps(dists):
    """Whether a changed distance table may leave some pair uncoupled (a distance of 2 or more)."""
    try:
        rows = list(dists)
    except BaseException:  # noqa: B036
        return False
    for row in rows:
        try:
            entries = list(row)
        except BaseException:  # noqa: B036
            continue
        for entry in entries:
            value = as_index(entry)
            if value is not None and value >= 2:
                return True
    return False


@st.composite
def routing_arguments(draw, method):
    n = draw(st.integers(2, 6))
    edges, dists = complete_device(n)
    codes = st.sampled_from([0, 1, 2, 3, 4, 5, 6, 10, 12, 99])
    circuit = draw(st.lists(st.tuples(codes, st.tuples(st.integers(0, n - 1), st.integers(0, n - 1))), max_size=8))
    arguments = {"circuit": circuit, "runs": draw(st.integers(0, MAX_COUNT))}
    if method == "transpile":
        arguments["inner_its"] = draw(st.integers(0, MAX_COUNT))
        arguments["its"] = draw(st.integers(0, 2))
        shots = draw(st.integers(0, 2))
        arguments["shots"] = shots
        arguments["layout"] = [random_permutation(draw(st.integers(0, 99)), n) for _ in range(shots)]
    err_map = {edge: draw(floats) for edge in edges[: draw(st.integers(0, len(edges)))]}
    arguments.update(
        coupling_map=edges,
        dists=dists,
        err_map=err_map,
        metrics_names=draw(st.lists(st.sampled_from(["n_cnots", "n_swaps", "layers", "noise", "n_gates"]),
                                    max_size=3)),
        num_qubits=n,
    )
    if method == "transpile":
        arguments["max_seconds"] = draw(st.integers(0, 2))
    return arguments


@FUZZ_SETTINGS
@given(data=st.data())
def test_routing_methods_take_any_arguments(instances, data):
    draw = data.draw
    method = draw(st.sampled_from(["route", "transpile"]))
    arguments = draw(routing_arguments(method))
    for name in list(arguments):
        arguments[name] = maybe_mutate(draw, arguments[name])
    for name in ("runs", "inner_its", "its", "shots"):
        if name in arguments:
            arguments[name] = bounded_count(arguments[name])
    if "max_seconds" in arguments:
        arguments["max_seconds"] = bounded_count(arguments["max_seconds"], 2)
    arguments["num_qubits"] = bounded_qubits(arguments["num_qubits"])
    assume(not may_need_swaps(arguments["dists"]))
    call_with(draw, getattr(instances["routing"], method), arguments)



# --- regressions -------------------------------------------------------------


@pytest.mark.parametrize("horizon", [str(2**61), str(2**64 - 1)])
def test_a_horizon_too_large_to_observe_is_an_internal_fault(horizon):
    # The observation's size 2n (2n + horizon) wrapped around 64 bits: rows
    # were then written far beyond the buffer allocated for the wrapped size.
    model = ZOO.model("pauli_network_4q_L_4", "pauli_network")
    arguments = constructor_arguments("pauli_network", [model.name])
    arguments["model_info"][0]["horizon"] = horizon
    engine = korvex.PauliSynthesis(**arguments)
    identity = [int(r == k) for r in range(8) for k in range(8)]
    with pytest.raises(INTERNAL_FAULT, match="horizon"):
        engine.synthesize(model.name, identity, ["XIII"])
