"""The benchmark harness: its quick mode runs end to end, its oracles are right, and a wrong circuit fails it.

The quick run is a smoke test only (no thresholds); a family whose engine is
not there yet is skipped with the reason the harness gives.
"""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

pytest.importorskip("qiskit")

from benchmarks import cli, gf2, linear_models, optimal  # noqa: E402
from benchmarks.common import MethodRecord, Settings  # noqa: E402
from benchmarks.runner import BenchmarkFault, run_module  # noqa: E402

FAMILIES = list(cli.FAMILIES)


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    output = tmp_path_factory.mktemp("bench-results")
    cache = tmp_path_factory.mktemp("bench-cache")
    completed = subprocess.run(
        [sys.executable, "-m", "benchmarks", "--quick", "--no-progress", "--output", str(output), "--cache", str(cache)],
        cwd=str(REPOSITORY), capture_output=True, text=True, timeout=600,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )
    return completed, output


@pytest.mark.parametrize("family", FAMILIES)
def test_quick_mode_writes_verified_results(quick_run, family):
    completed, output = quick_run
    assert completed.returncode == 0, completed.stdout + completed.stderr
    with (output / f"{family}.json").open() as handle:
        results = json.load(handle)
    if results["skipped"]:
        pytest.skip(f"{family}: {results['skipped']}")
    assert results["quick"] and results["rows"]
    for row in results["rows"]:
        module = row["methods"][row["module"]]
        assert module["attempted"] + module["not_attempted"] > 0
        assert row["trained"] in (True, False)


def test_mirrored_linear_function_table_matches_the_module_source():
    source = (REPOSITORY / "src" / "linear_function" / "models.cpp").read_text()
    table = source[source.index("builtin_models{{"):]
    table = re.sub(r"//[^\n]*", "", table[:table.index("}};")])
    rows = re.findall(r"\{(\d+),\s*\{\{(\{.*?\})\}\}\}", table, re.S)
    parsed = [(int(n), tuple((int(a), int(b)) for a, b in re.findall(r"\{(\d+),\s*(\d+)\}", edges)))
              for n, edges in rows]
    assert parsed == [(n, tuple(edges)) for n, edges in linear_models.MODELS]
    for n, edges in linear_models.MODELS:
        assert len(edges) == 2 * (n - 1) and set(edges) == {(b, a) for a, b in edges}


def test_module_returns_only_mirrored_edges():
    korvex = pytest.importorskip("korvex")
    from benchmarks.worker import CallTimeout, ModuleWorker

    from benchmarks.linear import module_run, setup_instance

    rng = np.random.default_rng(5)
    checked = 0
    with ModuleWorker(setup_instance) as worker:
        for model_id in (0, 1, 2):
            n = linear_models.qubits(model_id)
            target = gf2.random_invertible(n, rng)
            try:
                pairs, _ = worker.call(module_run, (model_id, 1, [float(v) for v in target.flatten()]), 2.0)
            except CallTimeout:
                continue  # untrained weights may wander longer than a unit test should wait
            assert {tuple(p) for p in pairs} <= linear_models.directed_edges(model_id)
            assert gf2.is_identity(gf2.apply_row_operations(target, pairs))
            checked += 1
    assert checked, "no model finished within the time limit"
    del korvex


@pytest.mark.parametrize("model_id, mean", [(0, 4.476), (1, 9.119), (2, 7.762)])
def test_breadth_first_optimum_matches_known_group_means(model_id, mean):
    table = optimal.distance_table(linear_models.qubits(model_id), sorted(linear_models.directed_edges(model_id)))
    exact, order = optimal.mean_over_group(table)
    assert order == {3: 168, 4: 20160}[linear_models.qubits(model_id)]
    assert exact == pytest.approx(mean, abs=5e-4)


def test_random_targets_are_invertible_and_cover_the_group():
    rng = np.random.default_rng(1)
    codes = {gf2.encode(gf2.random_invertible(3, rng)) for _ in range(3000)}
    assert len(codes) == 168  # every element of GL(3, 2) turns up


class _WrongWorker:
    def call(self, call, arguments, timeout):
        return [(0, 2)], 0.001


def test_a_wrong_circuit_fails_loudly_with_its_case(tmp_path):
    settings = Settings(quick=True, seed=1, samples=None, timeout=1.0, give_up_after=3, output=tmp_path,
                        cache=tmp_path, plots=False, progress=False)
    target = np.eye(3, dtype=np.uint8)
    target[1] ^= target[0]

    def check(pairs, index):
        from benchmarks.common import verify

        verify(gf2.is_identity(gf2.apply_row_operations(target, pairs)), "does not reduce the target")
        return {"cx_count": len(pairs)}

    with pytest.raises(BenchmarkFault, match="case 0"):
        run_module(_WrongWorker(), None, [()], check, MethodRecord("korvex"), settings, "row", ("cx_count",),
                   [target])


def test_command_exits_non_zero_when_a_family_fails(monkeypatch, tmp_path, capsys):
    import types

    fake = types.ModuleType("benchmarks.fake_family")

    def run(settings):
        raise BenchmarkFault("wrong result: case 3")

    fake.run = run
    monkeypatch.setitem(sys.modules, "benchmarks.fake_family", fake)
    monkeypatch.setitem(cli.FAMILIES, "fake", "benchmarks.fake_family")
    assert cli.main(["fake", "--quick", "--output", str(tmp_path), "--no-progress"]) == 1
    assert "case 3" in capsys.readouterr().err


@pytest.mark.parametrize("edges", [[(0, 1), (1, 2)], [(0, 1), (1, 2), (1, 3), (3, 4), (3, 5)]])
def test_leaf_elimination_baseline_is_exact_on_the_tree(edges):
    from qiskit.quantum_info import Clifford, random_clifford

    from benchmarks import classical, leaf_elimination

    n = len(edges) + 1
    for seed in range(10):
        target = random_clifford(n, seed=seed)
        circuit = leaf_elimination.synthesize(target, edges)
        assert Clifford(circuit) == target
        assert classical.uncoupled(classical.two_qubit_gates(circuit), edges) is None


def test_tree_fold_baseline_implements_the_network_exactly():
    from qiskit.quantum_info import Operator

    from benchmarks import classical, leaf_elimination, pauli

    edges = [(0, 1), (1, 2), (1, 3)]
    rng = np.random.default_rng(3)
    for rotations in (1, 5):
        network = pauli.random_network(4, rotations, rng)
        circuit = leaf_elimination.synthesize_network(network.labels, network.angles, network.clifford, edges)
        assert Operator(circuit).equiv(network.operator())
        assert classical.uncoupled(classical.two_qubit_gates(circuit), edges) is None


@pytest.mark.parametrize("model_id, trained, module_runs", [(5, False, False), (5, True, True), (0, False, True)])
def test_untrained_models_of_six_qubits_and_more_keep_only_their_baselines(monkeypatch, tmp_path, model_id, trained,
                                                                          module_runs):
    from benchmarks import linear

    monkeypatch.setattr(linear, "is_trained", lambda path: trained)
    # Stands in for the module: every call it gets counts as one solved target.
    monkeypatch.setattr(linear, "run_module",
                        lambda worker, call, cases, check, record, *rest: [record.success({"cx_count": 0.0}, 0.0)
                                                                          for _ in cases])
    settings = Settings(quick=True, seed=1, samples=2, timeout=1.0, give_up_after=3, output=tmp_path,
                        cache=tmp_path, plots=False, progress=False)
    result = linear.FamilyResult("linear_function", [], 0.0)
    row = linear._run_model(model_id, settings, None, result)
    module = row.methods["korvex"]
    assert row.trained is trained
    assert (module.succeeded, module.not_attempted) == ((2, 0) if module_runs else (0, 2))
    assert row.methods["best_classical"].succeeded == 2
    assert any("untrained" in note for note in result.notes) != module_runs


def test_models_option_runs_only_the_named_rows_quick_or_not(tmp_path):
    # Model 2 and the 4-qubit T are not among the quick rows: naming them must still run them.
    completed = subprocess.run(
        [sys.executable, "-m", "benchmarks", "linear", "pauli", "--quick", "--samples", "2", "--no-plots",
         "--no-progress", "--output", str(tmp_path), "--models", "2,pauli_network_4q_T_1"],
        cwd=str(REPOSITORY), capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    for family, expected in (("linear_function", {2}), ("pauli_network", {"pauli_network_4q_T_1"})):
        content = json.loads((tmp_path / f"{family}.json").read_text())
        if content.get("skipped"):
            continue
        key = "model_id" if family == "linear_function" else "model"
        assert {row["parameters"][key] for row in content["rows"]} == expected


def test_transpile_start_layouts_place_a_narrow_circuit_compactly():
    from benchmarks import routing

    n, edges = routing.coupling_maps(False)["grid 8x8"]
    dists = routing.distances(n, edges)
    # A ring of six interacting qubits among the grid's 64, numbered far apart.
    ring = [0, 9, 27, 40, 55, 63]
    circuit = [(0, (ring[i], ring[(i + 1) % 6])) for i in range(6)] * 3
    layouts = routing.start_layouts(circuit, n, edges, 5, np.random.default_rng(7))
    assert len(layouts) == 5 and len({tuple(layout) for layout in layouts}) == 5
    for layout in layouts:
        assert sorted(layout) == list(range(n))
        # Breadth-first from one root, six qubits stay within a diamond of radius 2.
        assert max(dists[layout[a]][layout[b]] for a in ring for b in ring) <= 4
