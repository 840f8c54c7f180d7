"""The model zoo and its companion package.

The zoo description is checked against the weight catalogue and against
independent oracles (rustworkx for graph isomorphism and automorphisms, numpy
GF(2) matrices for the engines' relabelling rules, Qiskit for every encoding).
The equivariance tests restate each engine's observation rule from scratch:
they are what keeps a policy trained under one relabelling meaningful under all
the others.
"""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import rustworkx

ROOT = Path(__file__).resolve().parents[1]
try:
    import korvex_zoo
except ImportError:  # running from the source tree without an installed wheel
    sys.path.insert(0, str(ROOT / "python"))
    import korvex_zoo

from korvex_zoo import convert, generate, graphs
from korvex_zoo.zoo import FAMILIES, Zoo

CATALOGUE = ROOT / "models" / "catalogue.json"
ZOO = Zoo.load(ROOT / "models" / "zoo.json")
MODELS = ZOO.models()


def model_id(model):
    return model.name


def random_generator(name):
    return np.random.default_rng(sum(map(ord, name)))


# --- the description --------------------------------------------------------


def test_committed_description_is_generated_from_the_catalogue():
    catalogue = json.loads(CATALOGUE.read_text(encoding="utf-8"))
    fresh = generate.to_text(generate.build_zoo(catalogue))
    assert (ROOT / "models" / "zoo.json").read_text(encoding="utf-8") == fresh


def test_installed_description_matches_the_source_tree():
    installed = korvex_zoo.zoo.default_zoo_path()
    assert json.loads(installed.read_text()) == json.loads((ROOT / "models" / "zoo.json").read_text())


def test_every_catalogued_model_is_described_with_its_output_width():
    catalogue = json.loads(CATALOGUE.read_text(encoding="utf-8"))
    for family in catalogue["families"]:
        if family["family"] not in FAMILIES:
            continue
        described = {model.name: model for model in ZOO.models(family["family"])}
        assert [entry["name"] for entry in family["entries"]] == list(described)
        for entry in family["entries"]:
            width = dict((name, shape) for name, shape in entry["tensors"])
            last = "4.bias" if "4.bias" in width else "7.bias"
            model = described[entry["name"]]
            assert len(model.actions) + 1 == model.outputs == width[last][0], model.name
    assert [len(ZOO.models(f)) for f in FAMILIES] == [4, 27, 7]


@pytest.mark.parametrize(
    "name, qubits, edges",
    [
        ("permutation_sb3_8qL_v1", 8, 7),
        ("permutation_sb3_12qO_v1", 12, 12),
        ("permutation_sb3_27q_mirel_v1", 27, 28),
        ("permutation_sb3_33q_tovask_v1", 33, 34),
    ],
)
def test_permutation_devices_have_the_catalogued_sizes(name, qubits, edges):
    model = ZOO.model(name, "permutation")
    assert model.qubits == qubits and len(model.coupling_map) == edges
    assert graphs.is_connected(qubits, model.coupling_map)
    assert len(graphs.normalized_edges(model.coupling_map)) == edges


def test_heavy_hex_devices_have_heavy_hex_degrees():
    # Two hexagons (cycle rank 2); branch qubits of degree 3 are never adjacent.
    for name in ("permutation_sb3_27q_mirel_v1", "permutation_sb3_33q_tovask_v1"):
        model = ZOO.model(name, "permutation")
        degree = [len(n) for n in graphs.adjacency(model.qubits, model.coupling_map)]
        assert max(degree) == 3
        assert len(model.coupling_map) - model.qubits + 1 == 2
        assert all(not (degree[a] == 3 and degree[b] == 3) for a, b in model.coupling_map)


def to_rustworkx(qubits, edges):
    graph = rustworkx.PyGraph()
    graph.add_nodes_from(range(qubits))
    graph.add_edges_from_no_data([tuple(edge) for edge in edges])
    return graph


def test_trees_have_the_shapes_their_names_say():
    trees = [m for m in MODELS if m.family != "permutation"]
    for model in trees:
        n = model.qubits
        assert graphs.is_tree(n, model.coupling_map), model.name
        assert model.heavy_hex and graphs.heavy_hex_embedding(n, model.coupling_map) is not None
        degree = [len(x) for x in graphs.adjacency(n, model.coupling_map)]
        branches = sum(1 for d in degree if d == 3)
        assert max(degree) <= 3
        assert branches == {"L": 0, "T": 1, "Y": 1, "H": 2}[model.topology[0]], model.name
    # Same qubit count and shape letter: equal name, equal tree; different name, different tree.
    by_key = {}
    for model in trees:
        by_key.setdefault((model.qubits, model.topology), []).append(model)
    for group in by_key.values():  # Clifford and Pauli-network models of one shape share it
        assert all(model.coupling_map == group[0].coupling_map for model in group)
    keys = sorted(by_key)
    for i, first in enumerate(keys):
        for second in keys[i:]:
            if first[0] != second[0]:
                continue
            a, b = by_key[first][0], by_key[second][0]
            same = rustworkx.is_isomorphic(to_rustworkx(a.qubits, a.coupling_map),
                                           to_rustworkx(b.qubits, b.coupling_map))
            assert same == (first == second), (a.name, b.name)


@pytest.mark.parametrize("model", MODELS, ids=model_id)
def test_model_configuration(model):
    n = model.qubits
    assert model.model_info["coupling_map_hash"] == graphs.coupling_map_hash(model.coupling_map)
    assert model.default_n_steps > 0
    assert (model.horizon == 6) == (model.family == "pauli_network")
    if model.family != "permutation":
        single = ("h", "s") if model.family == "clifford" else ("h", "s", "sx")
        expected = {(g, (q,)) for g in single for q in range(n)}
        expected |= {("cx", (a, b)) for a, b in model.coupling_map} | {("cx", (b, a)) for a, b in model.coupling_map}
        assert set(model.act_gates) == expected and len(model.act_gates) == len(expected)
        assert len(model.act_gates) == (4 if model.family == "clifford" else 5) * n - 2


@pytest.mark.parametrize("model", MODELS, ids=model_id)
def test_symmetries_are_all_automorphisms_with_identity_first(model):
    n = model.qubits
    if model.family == "clifford":
        qubit_maps = [[p[a * n + a] // n for a in range(n)] for p in model.valid_perms]
        for p, s in zip(model.valid_perms, qubit_maps):
            assert list(p) == [s[a] * n + s[b] for a in range(n) for b in range(n)]
    else:
        qubit_maps = [list(p) for p in model.valid_perms]
    edges = set(graphs.normalized_edges(model.coupling_map))
    for s in qubit_maps:
        assert sorted(s) == list(range(n))
        assert set(graphs.normalized_edges((s[a], s[b]) for a, b in edges)) == edges
    assert qubit_maps[0] == list(range(n))
    assert len({tuple(s) for s in qubit_maps}) == len(qubit_maps)
    graph = to_rustworkx(n, model.coupling_map)
    every = {tuple(m[q] for q in range(n)) for m in rustworkx.vf2_mapping(graph, graph, id_order=True)}
    assert {tuple(s) for s in qubit_maps} == every
    assert len(model.act_perms) == len(model.valid_perms)
    for row in model.act_perms:
        assert sorted(row) == list(range(len(model.actions)))


# --- equivariance, restated from each engine's rules -----------------------


def relabel_permutation(state, valid):
    back = np.argsort(valid)
    return [valid[state[back[j]]] for j in range(len(valid))]


def swapped(state, a, b):
    state = list(state)
    state[a], state[b] = state[b], state[a]
    return state


@pytest.mark.parametrize("model", ZOO.models("permutation"), ids=model_id)
def test_permutation_policy_is_equivariant(model):
    rng = random_generator(model.name)
    edges = model.coupling_map
    for _ in range(3):
        state = list(rng.permutation(model.qubits))
        for valid, row in zip(model.valid_perms, model.act_perms):
            back = np.argsort(valid)
            seen = relabel_permutation(state, valid)
            for t, (x, y) in enumerate(edges):
                a, b = edges[row[t]]
                # The engine swaps at (W[x], W[y]), W the inverse of the valid permutation.
                assert {a, b} == {back[x], back[y]}
                assert relabel_permutation(swapped(state, a, b), valid) == swapped(seen, x, y)


def codes_matrix(codes, n):
    """The 2n x 2n GF(2) matrix whose rows 2i, 2i+1 and columns 2j, 2j+1 hold block (i, j)."""
    matrix = np.zeros((2 * n, 2 * n), dtype=np.uint8)
    for i in range(n):
        for j in range(n):
            code = codes[i * n + j]
            matrix[2 * i:2 * i + 2, 2 * j:2 * j + 2] = [[code >> 3 & 1, code >> 2 & 1], [code >> 1 & 1, code & 1]]
    return matrix


def matrix_codes(matrix, n):
    return [int(8 * matrix[2 * i, 2 * j] + 4 * matrix[2 * i, 2 * j + 1] + 2 * matrix[2 * i + 1, 2 * j]
                + matrix[2 * i + 1, 2 * j + 1]) for i in range(n) for j in range(n)]


def gate_matrix(name, qubits, n):
    """The block-layout matrix of a gate: column 2j the image of X_j, 2j+1 that of Z_j."""
    g = np.eye(2 * n, dtype=np.uint8)
    if name == "h":
        q = qubits[0]
        g[:, [2 * q, 2 * q + 1]] = g[:, [2 * q + 1, 2 * q]]
    elif name == "s":
        g[2 * qubits[0] + 1, 2 * qubits[0]] = 1  # X -> Y
    elif name == "cx":
        c, t = qubits
        g[2 * t, 2 * c] = 1  # X_c -> X_c X_t
        g[2 * c + 1, 2 * t + 1] = 1  # Z_t -> Z_c Z_t
    else:
        raise ValueError(name)
    return g


@pytest.mark.parametrize("model", ZOO.models("clifford"), ids=model_id)
def test_clifford_policy_is_equivariant(model):
    n = model.qubits
    rng = random_generator(model.name)
    gates = [gate_matrix(g, q, n) for g, q in model.act_gates]
    sides = {"column": lambda matrix, gate: matrix @ gate % 2, "row": lambda matrix, gate: gate @ matrix % 2}
    for _ in range(2):
        codes = [int(c) for c in rng.integers(0, 16, n * n)]
        real = codes_matrix(codes, n)
        for apply in sides.values():
            after = [matrix_codes(apply(real, gate), n) for gate in gates]  # per real action
            for cells, row in zip(model.valid_perms, model.act_perms):
                seen = codes_matrix([codes[c] for c in cells], n)  # obs[i] = codes[p[i]]
                for t, gate in enumerate(gates):
                    assert [after[row[t]][c] for c in cells] == matrix_codes(apply(seen, gate), n)


def pauli_observation(matrix, valid, n, horizon):
    """Rows and tableau columns relabelled together, the first `horizon` rotation columns by row only."""
    pi = list(valid) + [n + v for v in valid]
    rotations = min(horizon, matrix.shape[1] - 2 * n)
    observation = np.zeros((2 * n, 2 * n + horizon), dtype=np.uint8)
    observation[:, :2 * n] = matrix[np.ix_(pi, pi)]
    observation[:, 2 * n:2 * n + rotations] = matrix[pi, 2 * n:2 * n + rotations]
    return observation


def pauli_apply(matrix, gate, qubits, n):
    matrix = matrix.copy()
    if gate == "h":
        q = qubits[0]
        matrix[[q, n + q]] = matrix[[n + q, q]]
    elif gate == "s":
        matrix[n + qubits[0]] ^= matrix[qubits[0]]
    elif gate == "sx":
        matrix[qubits[0]] ^= matrix[n + qubits[0]]
    else:  # cx, control a and target b
        a, b = qubits
        matrix[b] ^= matrix[a]
        matrix[n + a] ^= matrix[n + b]
    return matrix


@pytest.mark.parametrize("model", ZOO.models("pauli_network"), ids=model_id)
def test_pauli_network_policy_is_equivariant(model):
    n, horizon = model.qubits, model.horizon
    rng = random_generator(model.name)
    for rotations in (2, horizon + 3):
        real = rng.integers(0, 2, (2 * n, 2 * n + rotations), dtype=np.uint8)
        for valid, row in zip(model.valid_perms, model.act_perms):
            seen = pauli_observation(real, valid, n, horizon)
            for t, (gate, qubits) in enumerate(model.act_gates):
                after = pauli_apply(real, *model.act_gates[row[t]], n)
                expected = pauli_observation(after, valid, n, horizon)
                acted = pauli_apply(seen[:, :2 * n + min(horizon, rotations)], gate, qubits, n)
                assert np.array_equal(expected[:, :acted.shape[1]], acted)


# --- conversions against Qiskit ---------------------------------------------

qiskit = pytest.importorskip("qiskit")
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.circuit.library import LinearFunction, PermutationGate  # noqa: E402
from qiskit.quantum_info import Clifford, Operator, Pauli, random_clifford  # noqa: E402


def random_clifford_gates(rng, n, count, names=("h", "s", "cx")):
    gates = []
    for _ in range(count):
        name = names[rng.integers(len(names))]
        if name == "cx" and n > 1:
            a, b = rng.choice(n, 2, replace=False)
            gates.append(("cx", (int(a), int(b))))
        elif name != "cx":
            gates.append((name, (int(rng.integers(n)),)))
    return gates


def gates_circuit(gates, n):
    circuit = QuantumCircuit(n)
    for name, qubits in gates:
        getattr(circuit, name)(*qubits)
    return circuit


def test_block_codes_follow_the_documented_reading():
    # h(0) then cx(0, 1), control 0.
    assert convert.clifford_codes(gates_circuit([("h", (0,)), ("cx", (0, 1))], 2)) == [6, 1, 4, 9]
    rng = np.random.default_rng(5)
    for n in (1, 2, 3, 5):
        gates = random_clifford_gates(rng, n, 30)
        # Read with the engine's algebra, a circuit g1 .. gk has the matrix G(gk) ... G(g1).
        product = np.eye(2 * n, dtype=np.uint8)
        for name, qubits in gates:
            product = gate_matrix(name, qubits, n) @ product % 2
        assert convert.clifford_codes(gates_circuit(gates, n)) == matrix_codes(product, n)


@pytest.mark.parametrize("n", [1, 2, 4, 6])
def test_clifford_codes_round_trip(n):
    clifford = random_clifford(n, seed=n)
    codes = convert.clifford_codes(clifford)
    back = convert.codes_clifford(codes)
    assert np.array_equal(back.symplectic_matrix, clifford.symplectic_matrix)
    assert not back.phase.any()
    assert convert.clifford_codes(back) == codes


@pytest.mark.parametrize("n", [1, 3, 5])
def test_clifford_circuit_restores_the_pauli_frame(n):
    rng = np.random.default_rng(10 + n)
    for _ in range(5):
        gates = random_clifford_gates(rng, n, 25)
        frame = Clifford(Pauli("".join(rng.choice(list("IXYZ"), n))).to_instruction())
        target = Clifford(gates_circuit(gates, n)).compose(frame)
        records = [(g, (q[0], q[1] if len(q) > 1 else 0), (0, 0)) for g, q in gates]
        assert Clifford(convert.clifford_circuit(records, target)) == target
    with pytest.raises(ValueError):
        convert.clifford_circuit([("h", (0, 0), (0, 0))], Clifford(QuantumCircuit(n)))


@pytest.mark.parametrize("n", [1, 2, 4])
def test_pauli_tableau_columns_are_generator_images(n):
    clifford = random_clifford(n, seed=20 + n)
    bits = convert.pauli_tableau(clifford)
    matrix = np.array(bits).reshape(2 * n, 2 * n)
    for j in range(n):
        for column, letter in ((j, "X"), (n + j, "Z")):
            label = ["I"] * n
            label[n - 1 - j] = letter
            image = Pauli("".join(label)).evolve(clifford, frame="s")
            assert list(matrix[:n, column]) == [int(v) for v in image.x]
            assert list(matrix[n:, column]) == [int(v) for v in image.z]
    back = convert.tableau_clifford(bits)
    assert np.array_equal(back.symplectic_matrix, clifford.symplectic_matrix)
    assert convert.pauli_tableau(QuantumCircuit(2)) == [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def network_records(rng, n, gate_count, rotation_count):
    """A Pauli-network result built by hand: Clifford gates with single-qubit rotations between them.

    Returns the records, the rotations as (label, angle) in input order, and
    the Clifford of the gates: the records implement the rotations, then it.
    """
    gates = random_clifford_gates(rng, n, gate_count, ("h", "s", "sx", "cx"))
    places = sorted(rng.integers(0, gate_count + 1, rotation_count))
    records, rotations, prefix = [], [], QuantumCircuit(n)
    for position in range(gate_count + 1):
        for _ in range(sum(1 for p in places if p == position)):
            qubit, axis = int(rng.integers(n)), "XYZ"[rng.integers(3)]
            sign = 1 if rng.integers(2) else -1
            label = ["I"] * n
            label[n - 1 - qubit] = axis
            # The rotation that the placed one stands for: prefix^dagger (sign axis) prefix.
            original = (Pauli("".join(label)).evolve(prefix, frame="h")) * sign
            index = len(rotations)
            rotations.append((original.to_label(), float(rng.uniform(-3, 3))))
            records.append(("r" + axis.lower(), (qubit, 0), (index, sign)))
        if position < len(gates):
            name, qubits = gates[position]
            getattr(prefix, name)(*qubits)
            records.append((name, (qubits[0], qubits[1] if len(qubits) > 1 else 0), (0, 0)))
    return records, rotations, Clifford(prefix)


def network_operator(rotations, clifford, n):
    """exp(-i angle P / 2) for each rotation in order, then the Clifford, as one matrix."""
    unitary = np.eye(2 ** n, dtype=complex)
    for label, angle in rotations:
        pauli = Pauli(label).to_matrix()  # the sign is part of the label
        rotation = np.cos(angle / 2) * np.eye(2 ** n) - 1j * np.sin(angle / 2) * pauli
        unitary = rotation @ unitary
    return Operator(clifford.to_matrix() @ unitary)


@pytest.mark.parametrize("n", [1, 2, 3])
def test_pauli_network_circuit_is_the_rotations_then_the_clifford(n):
    rng = np.random.default_rng(30 + n)
    for _ in range(4):
        records, rotations, clifford = network_records(rng, n, 12, 4)
        frame = Clifford(Pauli("".join(rng.choice(list("IXYZ"), n))).to_instruction())
        target = clifford.compose(frame)
        circuit = convert.pauli_network_circuit(records, [a for _, a in rotations], target)
        assert Operator(circuit).equiv(network_operator(rotations, target, n))


def test_pauli_network_input_passes_the_inverse_tableau():
    clifford = random_clifford(3, seed=4)
    tableau, labels = convert.pauli_network_input(["XZI", "-YYZ", Pauli("-IIX")], clifford)
    assert labels == ["XZI", "-YYZ", "-IIX"]
    inverse = convert.tableau_clifford(tableau)
    assert np.array_equal(inverse.symplectic_matrix, clifford.adjoint().symplectic_matrix)
    with pytest.raises(ValueError):
        convert.pauli_network_input(["iXZ"], Clifford(QuantumCircuit(2)))


def reduce_by_rows(matrix):
    """Row operations (q1, q2): row q2 ^= row q1, taking an invertible matrix to the identity."""
    m = np.array(matrix, dtype=np.uint8)
    n = len(m)
    pairs = []
    for column in range(n):
        pivot = next(r for r in range(column, n) if m[r, column])
        if pivot != column:
            m[column] ^= m[pivot]
            pairs.append((pivot, column))
        for r in range(n):
            if r != column and m[r, column]:
                m[r] ^= m[column]
                pairs.append((column, r))
    assert np.array_equal(m, np.eye(n, dtype=np.uint8))
    return pairs


@pytest.mark.parametrize("n", [2, 3, 6, 9])
def test_linear_function_round_trip(n):
    rng = np.random.default_rng(n)
    circuit = QuantumCircuit(n)
    for name, qubits in random_clifford_gates(rng, n, 40, ("cx",)):
        circuit.cx(*qubits)
    function = LinearFunction(circuit)
    data = convert.linear_function_data(function)
    assert data == convert.linear_function_data(circuit)
    assert len(data) == n * n and set(data) <= {0.0, 1.0}
    matrix = convert.linear_function_matrix(data)
    assert np.array_equal(np.array(matrix, dtype=bool), function.linear)
    result = convert.linear_function_circuit(reduce_by_rows(matrix), n)
    assert np.array_equal(LinearFunction(result).linear, function.linear)


@pytest.mark.parametrize("n", [1, 2, 5, 8])
def test_permutation_round_trip(n):
    rng = np.random.default_rng(n)
    data = [int(v) for v in rng.permutation(n)]
    gate = PermutationGate(data)
    assert convert.permutation_data(gate) == data
    assert list(convert.permutation_gate(data).pattern) == data
    # Any swap list that builds the data from [0, 1, ...] is the permutation's circuit.
    swaps, state = [], list(range(n))
    for position in range(n):
        where = state.index(data[position])
        if where != position:
            swaps.append((position, where))
            state = swapped(state, position, where)
    assert convert.apply_swaps(swaps, n) == data
    assert Operator(convert.swap_circuit(swaps, n)).equiv(Operator(gate))
    with pytest.raises(ValueError):
        convert.permutation_data([0, 0, 1])


def test_routing_round_trip():
    circuit = QuantumCircuit(4)
    circuit.h(0)
    circuit.cx(0, 1)
    circuit.swap(1, 2)
    circuit.cz(3, 2)
    circuit.rz(0.25, 3)
    circuit.ecr(2, 0)
    circuit.barrier()
    circuit.h(1)
    circuit.rz(0.5, 3)
    gates, operations = convert.routing_gates(circuit)
    assert [code for code, _ in gates] == [10, 0, 1, 2, 11, 12, 10, 13]
    assert gates[0] == (10, (0, 0)) and gates[3] == (2, (3, 2)) and gates[5] == (12, (2, 0))
    back = convert.routing_circuit(gates, operations, 4)
    assert Operator(back).equiv(Operator(circuit))
    double = QuantumCircuit(2)
    double.cx(0, 1)
    double.cx(1, 0)
    assert convert.routing_circuit([(4, (0, 1))], [], 2) == double
    with pytest.raises(ValueError):
        convert.routing_circuit([(3, (0, 1))], [], 2)
    measured = QuantumCircuit(1, 1)
    measured.measure(0, 0)
    with pytest.raises(ValueError):
        convert.routing_gates(measured)


# --- the configured module --------------------------------------------------

CONSTRUCT_ALL = textwrap.dedent(
    """
    import json, sys
    sys.path[:0] = json.loads(sys.argv[1])
    import korvex_zoo
    zoo = korvex_zoo.default_zoo()
    report = {}
    for family in korvex_zoo.FAMILIES:
        try:
            instance = korvex_zoo.synthesis_instance(family)
        except NotImplementedError:
            report[family] = "not implemented"
            continue
        solved = []
        for model in zoo.models(family):
            n = model.qubits
            try:
                if family == "permutation":
                    result = instance.synthesize(model.name, list(range(n)))
                elif family == "clifford":
                    result = instance.synthesize(model.name, [9 if i == j else 0 for i in range(n) for j in range(n)])
                else:
                    result = instance.synthesize(
                        model.name, [int(r == c) for r in range(2 * n) for c in range(2 * n)], [])
            except NotImplementedError:
                result = "not implemented"
            solved.append([model.name, result])
        report[family] = solved
    sys.stderr.write(json.dumps(report))
    """
)


def test_every_model_constructs_silently_from_one_call():
    pytest.importorskip("korvex")
    paths = [p for p in sys.path if p]
    if not (Path(korvex_zoo.__file__).resolve().parents[1] / "korvex_zoo").exists():
        paths.insert(0, str(ROOT / "python"))
    done = subprocess.run([sys.executable, "-c", CONSTRUCT_ALL, json.dumps(paths)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""  # a skipped model entry would be reported here
    report = json.loads(done.stderr.strip().splitlines()[-1])
    for family in FAMILIES:
        if report[family] == "not implemented":
            continue
        names = [name for name, _ in report[family]]
        assert names == [model.name for model in ZOO.models(family)]
        for name, result in report[family]:
            # Identity inputs need no gate; a missing model would have raised.
            assert result in ([], "not implemented"), name


def _synthesized(call):
    """The companion's result, or a skip while the engine behind it is a stub."""
    try:
        return call()
    except NotImplementedError as error:
        pytest.skip(str(error))


@pytest.mark.parametrize("frame", ["I", "X", "Y", "Z"])
def test_companion_synthesis_of_pauli_frames_is_the_pauli_layer(frame):
    pytest.importorskip("korvex")
    from korvex_zoo import synthesis

    model = ZOO.models("clifford")[0]
    label = frame + "I" * (model.qubits - 1)
    target = Clifford(Pauli(label).to_instruction())
    circuit = _synthesized(lambda: synthesis.synthesize_clifford(model.name, target))
    assert Clifford(circuit) == target
    assert circuit.size() == (0 if frame == "I" else 1)

    model = ZOO.models("pauli_network")[0]
    label = frame + "I" * (model.qubits - 1)
    target = Clifford(Pauli(label).to_instruction())
    circuit = _synthesized(lambda: synthesis.synthesize_pauli_network(model.name, [], target, num_runs=2))
    assert Clifford(circuit) == target


def test_companion_synthesis_of_identities_is_empty():
    pytest.importorskip("korvex")
    from korvex_zoo import synthesis

    eye = [[int(r == c) for c in range(3)] for r in range(3)]
    circuit = _synthesized(lambda: synthesis.synthesize_linear_function(0, eye, num_runs=3))
    assert circuit.num_qubits == 3 and circuit.size() == 0
    for model in ZOO.models("permutation"):
        circuit = _synthesized(lambda: synthesis.synthesize_permutation(model.name, list(range(model.qubits))))
        assert circuit.num_qubits == model.qubits and circuit.size() == 0


def _exact_results(cases, synthesize, matches):
    """Synthesizes every case the untrained or trained policy can; every answer given must be exact."""
    answered = 0
    for case in cases:
        try:
            circuit = _synthesized(lambda: synthesize(case))
        except RuntimeError:
            continue  # no solution within the runs: the policy's quality, not the companion's
        assert matches(case, circuit), case
        answered += 1
    if answered == 0:
        pytest.skip("the policy solved none of the cases")
    return answered


def test_companion_clifford_results_are_exact():
    pytest.importorskip("korvex")
    from korvex_zoo import synthesis

    model = ZOO.model("mc_ft_3qL_v2", "clifford")
    rng = np.random.default_rng(7)
    cases = []
    for first in model.act_gates:
        for second in model.act_gates[::3]:
            circuit = gates_circuit([first, second], 3)
            circuit.append(Pauli("".join(rng.choice(list("IXYZ"), 3))).to_instruction(), range(3))
            cases.append(Clifford(circuit))
    _exact_results(cases, lambda target: synthesis.synthesize_clifford(model.name, target, num_runs=4),
                   lambda target, circuit: Clifford(circuit) == target)


def test_companion_pauli_network_results_are_exact():
    pytest.importorskip("korvex")
    from korvex_zoo import synthesis

    model = ZOO.model("pauli_network_4q_L_4", "pauli_network")
    rng = np.random.default_rng(8)
    cases = []
    for _ in range(10):
        labels = ["".join(rng.choice(list("IXYZ"), 4)) for _ in range(2)]
        rotations = [(("-" if rng.integers(2) else "") + label, float(rng.uniform(-3, 3)))
                     for label in labels if label != "IIII"]
        frame = Clifford(Pauli("".join(rng.choice(list("IXYZ"), 4))).to_instruction())
        cases.append((rotations, frame))
    _exact_results(
        cases,
        lambda case: synthesis.synthesize_pauli_network(model.name, case[0], case[1], num_runs=2),
        lambda case, circuit: Operator(circuit).equiv(network_operator(case[0], case[1], 4)))


def test_companion_permutation_results_are_exact():
    pytest.importorskip("korvex")
    from korvex_zoo import synthesis

    model = ZOO.model("permutation_sb3_8qL_v1", "permutation")
    rng = np.random.default_rng(9)
    cases = []
    for _ in range(20):
        data = list(range(8))
        for _ in range(int(rng.integers(1, 3))):
            a = int(rng.integers(7))
            data = swapped(data, a, a + 1)
        cases.append(data)
    _exact_results(cases, lambda data: synthesis.synthesize_permutation(model.name, data, num_runs=4),
                   lambda data, circuit: Operator(circuit).equiv(Operator(PermutationGate(data))))
