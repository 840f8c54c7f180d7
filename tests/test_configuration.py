"""Constructor configuration of the three configurable synthesis classes.

A bad model description is reported with one line on standard output and
skipped; these tests read those lines from the process's file descriptor, as a
host user would see them, and check which check each class makes first.
"""

import pytest

import korvex

PERMUTATION_PATH = "/models/permutation-ai-models"
PERMUTATION_NAME = "permutation_sb3_8qL_v1"
PAULI_PATH = "/models/pauli-ai-models"
PAULI_NAME = "pauli_network_4q_L_4"
CLIFFORD_PATH = "/models/clifford-ai-models"
CLIFFORD_NAME = "mc_ft_3qL_v2"

INVALID_DIGIT = "invalid digit found in string"

LINE8 = [(i, i + 1) for i in range(7)]
IDENTITY8 = list(range(8))


def loading_error(name, error):
    return f"Error loading model infor for {name}: {error}\n"


# --- PermutationSynthesis ---------------------------------------------------


def permutation_entry(**changes):
    entry = {
        "model_name": PERMUTATION_NAME,
        "qubits": "8",
        "topology": "line",
        "coupling_map_hash": "line8",
        "default_n_steps": "20",
    }
    entry.update(changes)
    return {key: value for key, value in entry.items() if value is not None}


def build_permutation(entries, cmap=None, valid_perms=None, models_path=PERMUTATION_PATH):
    if cmap is None:
        cmap = {PERMUTATION_NAME: LINE8}
    if valid_perms is None:
        valid_perms = {PERMUTATION_NAME: [IDENTITY8, IDENTITY8[::-1]]}
    return korvex.PermutationSynthesis(entries, cmap, valid_perms, models_path)


@pytest.mark.parametrize(
    "entry, tables, error",
    [
        # The weight file is checked before the tables.
        (permutation_entry(), dict(models_path=PERMUTATION_PATH + "/", cmap={}),
         f"Model not found: {PERMUTATION_PATH}//{PERMUTATION_NAME}.safetensors"),
        (permutation_entry(), dict(cmap={}, valid_perms={}), "Mising coupling map"),
        (permutation_entry(qubits=None), dict(valid_perms={}), "Mising valid perms"),
        (permutation_entry(qubits=None, coupling_map_hash=None), {}, "Mising num qubits"),
        (permutation_entry(qubits=" 8"), {}, INVALID_DIGIT),
        (permutation_entry(qubits="8 "), {}, INVALID_DIGIT),
        (permutation_entry(qubits="-8"), {}, INVALID_DIGIT),
        (permutation_entry(coupling_map_hash=None, default_n_steps=None), {}, "Missing coupling map hash"),
        (permutation_entry(default_n_steps=None), {}, "Missing default_n_steps"),
        (permutation_entry(default_n_steps=""), {}, "cannot parse integer from empty string"),
        (permutation_entry(default_n_steps="18446744073709551616"), {}, "number too large to fit in target type"),
    ],
)
def test_permutation_entries_report_their_first_failing_check(capfd, entry, tables, error):
    synthesis = build_permutation([entry], **tables)
    assert capfd.readouterr().out == loading_error(PERMUTATION_NAME, error)
    with pytest.raises(RuntimeError, match=f"^Model {PERMUTATION_NAME} not found$"):
        synthesis.synthesize(PERMUTATION_NAME, IDENTITY8)


@pytest.mark.parametrize("qubits", ["8", "+8"])
def test_permutation_entry_loads_silently(capfd, qubits):
    synthesis = build_permutation([permutation_entry(qubits=qubits, topology=None, extra="ignored")])
    assert capfd.readouterr().out == ""
    assert synthesis.synthesize(PERMUTATION_NAME, IDENTITY8) == []


def test_entries_without_a_name_and_bad_entries_are_reported_in_order(capfd):
    entries = [
        permutation_entry(model_name=None),
        permutation_entry(model_name="other"),
        permutation_entry(),
        {},
    ]
    synthesis = build_permutation(entries)
    assert capfd.readouterr().out == (
        "Error getting model_name\n"
        + loading_error("other", f"Model not found: {PERMUTATION_PATH}/other.safetensors")
        + "Error getting model_name\n"
    )
    assert synthesis.synthesize(PERMUTATION_NAME, IDENTITY8) == []


# Qubit counts tell two entries of one name apart: with 2 qubits the target
# below is already solved, with 8 it is not.
NEARLY_SOLVED = [0, 1, 3, 2, 4, 5, 6, 7]


def solves_at_once(synthesis):
    try:
        return synthesis.synthesize(PERMUTATION_NAME, NEARLY_SOLVED) == []
    except RuntimeError:
        return False


def test_the_last_usable_entry_of_a_name_wins(capfd):
    assert solves_at_once(build_permutation([permutation_entry(qubits="8"), permutation_entry(qubits="2")]))
    assert not solves_at_once(build_permutation([permutation_entry(qubits="2"), permutation_entry(qubits="8")]))
    # A later entry that fails to load replaces nothing.
    kept = build_permutation([permutation_entry(qubits="2"), permutation_entry(qubits="8", coupling_map_hash=None)])
    assert solves_at_once(kept)
    assert capfd.readouterr().out == loading_error(PERMUTATION_NAME, "Missing coupling map hash")


def test_no_usable_entry_gives_an_instance_without_models(capfd):
    synthesis = korvex.PermutationSynthesis([], {}, {}, "")
    assert capfd.readouterr().out == ""
    with pytest.raises(RuntimeError, match="^Model m not found$"):
        synthesis.run("m", 1, [0])


# --- PauliSynthesis ---------------------------------------------------------


def pauli_entry(**changes):
    entry = {"model_name": PAULI_NAME, "qubits": "4", "topology": "L", "horizon": "3", "default_n_steps": "+20"}
    entry.update(changes)
    return {key: value for key, value in entry.items() if value is not None}


PAULI_TABLES = {
    "act_gates": {PAULI_NAME: [("cx", [0, 1]), ("h", [2]), ("x", [3])]},
    "valid_perms": {PAULI_NAME: [[0, 1, 2, 3]]},
    "act_perms": {PAULI_NAME: [[0, 1, 2]]},
    "models_path": PAULI_PATH,
}


def build_pauli(entries, **changes):
    tables = dict(PAULI_TABLES, **changes)
    return korvex.PauliSynthesis(
        entries, tables["act_gates"], tables["valid_perms"], tables["act_perms"], tables["models_path"]
    )


@pytest.mark.parametrize(
    "entry, tables, error",
    [
        (pauli_entry(qubits=None), dict(models_path=PERMUTATION_PATH), "Mising num qubits"),
        (pauli_entry(), dict(models_path=PERMUTATION_PATH, act_gates={}),
         f"Model not found: {PERMUTATION_PATH}/{PAULI_NAME}.safetensors"),
        (pauli_entry(), dict(act_gates={}, act_perms={}), "Mising action gates"),
        (pauli_entry(), dict(act_perms={}, valid_perms={}), "Mising action permutations"),
        (pauli_entry(horizon=None), dict(valid_perms={}), "Mising valid permutations"),
        (pauli_entry(horizon=None, default_n_steps=None), {}, "Missing horizon value in model config."),
        (pauli_entry(horizon="3x"), {}, INVALID_DIGIT),
        (pauli_entry(default_n_steps=None), {}, "Missing default_n_steps"),
    ],
)
def test_pauli_entries_report_their_first_failing_check(capfd, entry, tables, error):
    build_pauli([entry], **tables)
    assert capfd.readouterr().out == loading_error(PAULI_NAME, error)


def test_pauli_entry_loads_silently_without_a_hash(capfd):
    build_pauli([pauli_entry(topology=None)])
    assert capfd.readouterr().out == ""


def test_the_same_description_needs_a_hash_for_permutations_and_a_horizon_for_pauli(capfd):
    description = {"qubits": "4", "default_n_steps": "5"}
    build_permutation([dict(description, model_name=PERMUTATION_NAME)])
    build_pauli([dict(description, model_name=PAULI_NAME)])
    assert capfd.readouterr().out == (
        loading_error(PERMUTATION_NAME, "Missing coupling map hash")
        + loading_error(PAULI_NAME, "Missing horizon value in model config.")
    )


# --- CliffordSynthesis ------------------------------------------------------


def clifford_entry(**changes):
    entry = {"model_name": CLIFFORD_NAME, "qubits": "3", "topology": "L", "default_n_steps": "30"}
    entry.update(changes)
    return {key: value for key, value in entry.items() if value is not None}


CLIFFORD_TABLES = {
    "act_gates": {CLIFFORD_NAME: [("h", [0]), ("s", [1]), ("cnot", [0, 1])]},
    "valid_perms": {CLIFFORD_NAME: [list(range(9))]},
    "act_perms": {CLIFFORD_NAME: [[0, 1, 2]]},
    "models_path": CLIFFORD_PATH,
}


def build_clifford(entries, **changes):
    tables = dict(CLIFFORD_TABLES, **changes)
    return korvex.CliffordSynthesis(
        entries, tables["act_gates"], tables["valid_perms"], tables["act_perms"], tables["models_path"]
    )


@pytest.mark.parametrize(
    "entry, tables, error",
    [
        (clifford_entry(qubits=None), dict(act_gates={}), "Mising num qubits"),
        (clifford_entry(qubits="+"), {}, INVALID_DIGIT),
        (clifford_entry(), dict(act_gates={}, act_perms={}), "Mising action gates"),
        (clifford_entry(), dict(act_perms={}, valid_perms={}), "Mising action permutations"),
        (clifford_entry(default_n_steps=None), dict(valid_perms={}), "Mising valid permutations"),
        # The weight file comes last.
        (clifford_entry(default_n_steps=None), dict(models_path=PAULI_PATH), "Missing default_n_steps"),
        (clifford_entry(), dict(models_path=PAULI_PATH),
         f"Model not found: {PAULI_PATH}/{CLIFFORD_NAME}.safetensors"),
    ],
)
def test_clifford_entries_report_their_first_failing_check(capfd, entry, tables, error):
    build_clifford([entry], **tables)
    assert capfd.readouterr().out == loading_error(CLIFFORD_NAME, error)


def test_clifford_entry_loads_silently(capfd):
    build_clifford([clifford_entry()])
    assert capfd.readouterr().out == ""


# --- action gates -----------------------------------------------------------


@pytest.mark.parametrize("gate", [("cx", [0]), ("cnot", []), ("h", []), ("x", [])])
@pytest.mark.parametrize("build", [build_pauli, build_clifford], ids=["pauli", "clifford"])
def test_an_action_gate_without_enough_qubits_is_an_internal_fault(build, gate):
    name = PAULI_NAME if build is build_pauli else CLIFFORD_NAME
    entry = pauli_entry() if build is build_pauli else clifford_entry()
    with pytest.raises(BaseException) as caught:
        build([entry], act_gates={name: [("h", [0]), gate]})
    assert not isinstance(caught.value, Exception)
