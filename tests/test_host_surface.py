"""The module's host surface: registration, types, argument binding and value conversion.

These tests only exercise what happens before and around an engine body, so
they hold whatever the engines do: a call whose arguments convert either
returns or fails with something other than a conversion error.
"""

import importlib
import subprocess
import sys
import textwrap

import pytest

import korvex

CLASS_ORDER = [
    "CircuitRouting",
    "CliffordSynthesis",
    "PermutationSynthesis",
    "LinearFunctionSynthesis",
    "PauliSynthesis",
]

CONSTRUCTOR_SIGNATURES = {
    "CircuitRouting": "()",
    "LinearFunctionSynthesis": "()",
    "PermutationSynthesis": "(model_info, cmap, valid_perms, models_path)",
    "CliffordSynthesis": "(model_info, act_gates, valid_perms, act_perms, models_path)",
    "PauliSynthesis": "(model_info, act_gates, valid_perms, act_perms, models_path)",
}

METHOD_SIGNATURES = [
    ("CircuitRouting", "get_dists_max_value", "()"),
    (
        "CircuitRouting",
        "transpile",
        "($self, circuit, runs, inner_its, its, shots, layout, coupling_map, dists, err_map, "
        "metrics_names, num_qubits, max_seconds)",
    ),
    ("CircuitRouting", "route", "($self, circuit, runs, coupling_map, dists, err_map, metrics_names, num_qubits)"),
    ("LinearFunctionSynthesis", "synthesize", "($self, model_id, data)"),
    ("LinearFunctionSynthesis", "run", "($self, model_id, num_runs, data)"),
    ("PermutationSynthesis", "synthesize", "($self, model_id, data)"),
    ("PermutationSynthesis", "run", "($self, model_id, num_runs, data)"),
    ("CliffordSynthesis", "synthesize", "($self, model_id, circuit)"),
    ("CliffordSynthesis", "run", "($self, model_id, num_runs, circuit)"),
    ("PauliSynthesis", "synthesize", "($self, model_id, clifford_tableau, rotations)"),
    ("PauliSynthesis", "run", "($self, model_id, num_runs, tableau, rotations)"),
]

CONVERSION_ERRORS = (TypeError, OverflowError, ValueError)


def provoke_internal_fault():
    """Changes a dict while the module walks it, which it treats as an internal fault."""
    valid_perms = {}
    valid_perms["m"] = [[MutatesDictOnIndex(valid_perms)]]
    korvex.PermutationSynthesis([], {}, valid_perms, "")


def internal_fault_type():
    """The module's internal-fault exception, found by provoking one."""
    with pytest.raises(BaseException) as caught:
        provoke_internal_fault()
    return type(caught.value)


class MutatesDictOnIndex:
    """An integer-like value that changes the dict being converted."""

    def __init__(self, target):
        self.target = target

    def __index__(self):
        self.target["added during the walk"] = []
        return 0


def router():
    return korvex.CircuitRouting()


def route_args(**overrides):
    args = dict(circuit=[], runs=1, coupling_map=[(0, 1)], dists=[[0, 1], [1, 0]], err_map={}, metrics_names=["n_cnots"], num_qubits=2)
    args.update(overrides)
    return args


def call_route(**overrides):
    return router().route(**route_args(**overrides))


def assert_converts(call):
    """The call's arguments convert: it returns or fails with a non-conversion error."""
    try:
        call()
    except CONVERSION_ERRORS as error:  # pragma: no cover - the failure message is the point
        pytest.fail(f"argument conversion failed: {type(error).__name__}: {error}")
    except (RuntimeError, NotImplementedError):
        pass


# --- module and types -------------------------------------------------------


def test_module_registers_the_five_classes_in_order_and_nothing_else():
    public = [name for name in vars(korvex) if not name.startswith("__")]
    assert public == CLASS_ORDER
    assert isinstance(korvex.__doc__, str) and korvex.__doc__


def test_reimport_yields_the_same_module_and_types():
    types_before = [getattr(korvex, name) for name in CLASS_ORDER]
    del sys.modules["korvex"]
    again = importlib.import_module("korvex")
    assert again is korvex
    assert [getattr(again, name) for name in CLASS_ORDER] == types_before


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_types_are_final_builtins_with_text_signatures(name):
    cls = getattr(korvex, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__text_signature__ == CONSTRUCTOR_SIGNATURES[name]
    assert not cls.__doc__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["CircuitRouting", "PermutationSynthesis"])
def test_instances_take_no_attributes(name):
    instance = korvex.CircuitRouting() if name == "CircuitRouting" else korvex.PermutationSynthesis([], {}, {}, "")
    with pytest.raises(AttributeError):
        instance.anything = 1
    assert not hasattr(instance, "__dict__")


@pytest.mark.parametrize("cls, method, signature", METHOD_SIGNATURES)
def test_methods_publish_their_text_signatures(cls, method, signature):
    function = getattr(getattr(korvex, cls), method)
    assert function.__text_signature__ == signature
    assert not function.__doc__


def test_dists_max_value_on_class_and_instance():
    assert korvex.CircuitRouting.get_dists_max_value() == 2147483647
    assert korvex.CircuitRouting().get_dists_max_value() == 2147483647


def test_internal_fault_is_a_base_exception_that_except_exception_misses(capfd):
    fault = internal_fault_type()
    assert issubclass(fault, BaseException) and not issubclass(fault, Exception)
    caught_by_exception = False
    try:
        try:
            provoke_internal_fault()
        except Exception:
            caught_by_exception = True
    except BaseException:
        pass
    assert not caught_by_exception
    assert "internal fault" in capfd.readouterr().err


def test_sub_interpreters_are_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    del interpreters
    script = textwrap.dedent(
        """
        import korvex, _xxsubinterpreters as interpreters
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import korvex")
        except Exception as error:
            print("refused:", error)
        else:
            print("imported")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert "refused:" in result.stdout, result.stdout + result.stderr
    assert "sub-interpreters" in result.stdout


# --- binding ----------------------------------------------------------------

PERMUTATION_KWARGS = dict(model_info=[], cmap={}, valid_perms={}, models_path="")


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda: korvex.CircuitRouting(1), "positional"),
        (lambda: korvex.LinearFunctionSynthesis(model=1), "unexpected keyword argument 'model'"),
        (lambda: korvex.PermutationSynthesis([], {}, {}, "", "extra"), "positional"),
        (lambda: korvex.PermutationSynthesis([], {}, {}, models_path="", cmap={}), "multiple values for argument 'cmap'"),
        (lambda: router().route([], 1, [], [], {}, [], 2, 3), "positional"),
        (lambda: router().route(**route_args(), extra=1), "unexpected keyword argument 'extra'"),
        (lambda: korvex.CircuitRouting.get_dists_max_value(1), "argument"),
    ],
)
def test_binding_errors_are_type_errors_naming_the_function(call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call()


@pytest.mark.parametrize("missing", list(PERMUTATION_KWARGS))
def test_a_missing_parameter_fails_before_any_conversion(missing):
    kwargs = dict(PERMUTATION_KWARGS, model_info="not a list", cmap=5)
    del kwargs[missing]
    with pytest.raises(TypeError, match=f"missing 1 required argument: '{missing}'"):
        korvex.PermutationSynthesis(**kwargs)


def test_all_parameters_by_keyword_are_accepted():
    assert_converts(lambda: korvex.PermutationSynthesis(**PERMUTATION_KWARGS))
    assert_converts(lambda: router().route(**route_args()))


def test_a_method_needs_an_instance_of_its_class():
    with pytest.raises(TypeError):
        korvex.CircuitRouting.route(korvex.LinearFunctionSynthesis.__new__, **route_args())


# --- conversion -------------------------------------------------------------


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 0.25


class FailingIndex:
    def __index__(self):
        raise KeyError("from __index__")


class FailingIterator:
    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index == 1:
            raise LookupError("from the iterator")
        return (0, (0, 1))


class ClaimsHugeLength:
    """A sequence whose length hint is absurd; its real items are two."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError
        return (0, (0, 1))


@pytest.mark.parametrize(
    "overrides, error, names_parameter",
    [
        ({"circuit": "00"}, TypeError, "circuit"),
        ({"circuit": {(0, (0, 1))}}, TypeError, "circuit"),
        ({"circuit": (x for x in [])}, TypeError, "circuit"),
        ({"circuit": [[0, (0, 1)]]}, TypeError, "circuit"),
        ({"circuit": [(0, (0, 1, 2))]}, ValueError, None),
        ({"circuit": [(0,)]}, ValueError, None),
        ({"circuit": [(0, [0, 1])]}, TypeError, "circuit"),
        ({"runs": 1.0}, TypeError, "runs"),
        ({"runs": "1"}, TypeError, "runs"),
        ({"runs": -1}, OverflowError, None),
        ({"runs": 2**64}, OverflowError, None),
        ({"coupling_map": [(0, -1)]}, OverflowError, None),
        ({"dists": [[2**31]]}, OverflowError, None),
        ({"dists": [[-(2**31) - 1]]}, OverflowError, None),
        ({"dists": ["01"]}, TypeError, "dists"),
        ({"err_map": [((0, 1), 0.1)]}, TypeError, "err_map"),
        ({"err_map": {(0, 1): "0.1"}}, TypeError, "err_map"),
        ({"err_map": {0: 0.1}}, TypeError, "err_map"),
        ({"metrics_names": "n_cnots"}, TypeError, "metrics_names"),
        ({"metrics_names": [b"n_cnots"]}, TypeError, "metrics_names"),
        ({"metrics_names": ["\ud800"]}, UnicodeEncodeError, None),
        ({"num_qubits": None}, TypeError, "num_qubits"),
        ({"runs": Indexable(-3)}, OverflowError, None),
        ({"runs": FailingIndex()}, KeyError, None),
        ({"circuit": FailingIterator()}, LookupError, None),
    ],
)
def test_conversion_errors_have_their_class_and_type_errors_name_the_parameter(overrides, error, names_parameter):
    with pytest.raises(error) as caught:
        call_route(**overrides)
    assert type(caught.value) is error
    message = str(caught.value)
    if names_parameter is None:
        assert "argument '" not in message
    else:
        assert message.startswith(f"argument '{names_parameter}': ")


@pytest.mark.parametrize(
    "overrides",
    [
        {"circuit": [(True, (Indexable(0), 1))]},
        {"circuit": ClaimsHugeLength()},
        {"coupling_map": ((0, 1), (1, 0))},
        {"coupling_map": range(0)},
        {"dists": [b"\x00\x01", bytearray(b"\x01\x00")]},
        {"err_map": {(0, 1): 3, (1, 0): Floaty(), (1, 1): True}},
        {"metrics_names": ("n_cnots", "layers")},
        {"num_qubits": Indexable(2)},
    ],
)
def test_accepted_host_values_convert(overrides):
    assert_converts(lambda: call_route(**overrides))


def test_only_the_first_bad_argument_in_declaration_order_is_reported():
    with pytest.raises(TypeError, match="argument 'circuit'"):
        call_route(circuit=5, runs="x", num_qubits=None)
    with pytest.raises(OverflowError):
        call_route(runs=-1, coupling_map=5)


def test_a_type_error_keeps_the_cause_of_the_replaced_error():
    class IndexWithCause:
        def __index__(self):
            try:
                raise ValueError("root cause")
            except ValueError as cause:
                raise TypeError("bad index") from cause

    with pytest.raises(TypeError) as caught:
        call_route(runs=IndexWithCause())
    assert str(caught.value) == "argument 'runs': bad index"
    assert isinstance(caught.value.__cause__, ValueError)


def test_pair_keys_and_text_keys_walk_dict_subclasses():
    class OrderedDictLike(dict):
        pass

    assert_converts(lambda: call_route(err_map=OrderedDictLike({(0, 1): 0.5})))
    assert_converts(lambda: korvex.PermutationSynthesis([], OrderedDictLike(m=[(0, 1)]), {}, ""))
    with pytest.raises(TypeError, match="argument 'cmap'"):
        korvex.PermutationSynthesis([], {1: [(0, 1)]}, {}, "")


def test_a_dict_changed_during_the_walk_is_an_internal_fault():
    with pytest.raises(internal_fault_type(), match="changed"):
        provoke_internal_fault()


def test_text_refusal_applies_at_every_list_level():
    with pytest.raises(TypeError, match="argument 'valid_perms'"):
        korvex.PermutationSynthesis([], {}, {"m": "01"}, "")
    with pytest.raises(TypeError, match="argument 'valid_perms'"):
        korvex.PermutationSynthesis([], {}, {"m": ["01"]}, "")
    with pytest.raises(TypeError, match="argument 'model_info'"):
        korvex.PermutationSynthesis(["model_name"], {}, {}, "")
