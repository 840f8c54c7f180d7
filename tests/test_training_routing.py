"""Smoke run of the routing trainer: a few seconds of cloning write a policy file
with the catalogued tensors that the engine loads and routes with, a checkpoint
that a second run resumes, and the expert's tie sets are honest; the search
teacher goes on from that checkpoint, evolution strategies search around a
base policy and resume, and the evaluation is the harness's."""

import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

torch = pytest.importorskip("torch")
probe = pytest.importorskip("_routing_probe")

from training.catalogue import family_entries  # noqa: E402
from training.routing.cloning import CloningConfig, expert_episode, tie_loss, train_cloning  # noqa: E402
from training.routing.evaluation import evaluate  # noqa: E402
from training.routing.evolution import (EvolutionConfig, apply_point, centred_ranks, es_gradient,  # noqa: E402
                                        subspace_size, train_evolution)
from training.routing.network import RoutingNetwork  # noqa: E402
from training.routing.search import SearchConfig, group_advantages, policy_gradient_loss, train_search  # noqa: E402
from training.routing.problems import distances, grid, random_gates  # noqa: E402
from training.weights import decode_safetensors, write_weights  # noqa: E402


def test_tie_loss_is_zero_only_on_the_tie_set():
    logits = torch.tensor([[0.0, 50.0, 50.0, -50.0]])
    on = tie_loss(logits, torch.tensor([[False, True, True, False]]))
    off = tie_loss(logits, torch.tensor([[True, False, False, True]]))
    assert on.item() < 1e-6 and off.item() > 40


def test_cheaper_samples_of_a_group_gain_probability():
    advantages = group_advantages([30.0, 24.0, None, 36.0])
    assert advantages[1] > advantages[0] == 0 > advantages[3] and advantages[2] == 0
    assert not group_advantages([30.0, None]).any()
    logits = torch.zeros(2, 16, requires_grad=True)
    policy_gradient_loss(logits, torch.tensor([3, 5]), torch.tensor([1.0, -1.0])).backward()
    # A descent step raises the good sample's slot and lowers the bad one's.
    assert logits.grad[0, 3] < 0 < logits.grad[1, 5]


def test_expert_episode_finishes_with_its_choices_in_the_tie_set():
    n, edges = grid(3, 3)
    circuit = random_gates(n, 30, np.random.default_rng(2))
    signs, ties, swaps = expert_episode(circuit, edges, n, distances(n, edges), 3, np.random.default_rng(3),
                                        None, 0.0)
    assert len(signs) == len(ties) == swaps > 0
    assert ties.any(axis=1).all() and set(np.unique(signs)) <= {-1, 0, 1}


def test_short_training_exports_a_routing_policy_and_resumes(tmp_path):
    entry = family_entries("routing")[0]
    checkpoint = tmp_path / "routing_policy.pt"
    candidate = tmp_path / "routing_policy.safetensors"

    def export(network, path):
        return write_weights(path, entry, network.tensors())

    config = CloningConfig(minutes=0.02, episodes_per_round=2, updates_per_round=3, batch=64,
                           validation_circuits=2, checkpoint_seconds=1e9)
    first = train_cloning(config, checkpoint, candidate, export, fresh=True)
    second = train_cloning(config, checkpoint, candidate, export, fresh=False)
    assert second["episodes"] > first["episodes"] and second["updates"] > first["updates"]
    blob = candidate.read_bytes()
    assert {name: tuple(t.shape) for name, t in decode_safetensors(blob).items()} == entry.shapes()
    network = RoutingNetwork()
    network.load_tensors(decode_safetensors(blob))
    n, edges = grid(3, 3)
    circuit = random_gates(n, 20, np.random.default_rng(9))
    gates, (start, _, end) = probe.route(blob, circuit, edges, n, 2)
    assert sorted(start) == sorted(end) == list(range(n)) and len(gates) >= len(circuit) - 2
    search = SearchConfig(minutes=0.02, samples=4, episodes_per_round=1, updates_per_round=2, batch=32,
                          validation_circuits=2, checkpoint_seconds=1e9)
    third = train_search(search, checkpoint, candidate, export, fresh=False)
    fourth = train_search(search, checkpoint, candidate, export, fresh=False)
    assert 0 < third["search_episodes"] < fourth["search_episodes"]
    assert torch.load(checkpoint, weights_only=False)["episodes"] == second["episodes"]


def test_evaluation_is_the_harness_per_map(tmp_path):
    pytest.importorskip("qiskit")
    figures = evaluate({"candidate": probe.embedded_weights()}, quick=True, output=tmp_path)
    row = figures["grid 3x3"]
    assert row["circuits"] == row["transpile circuits"] == 2
    assert row["candidate/sabre"] == pytest.approx(row["candidate"] / row["sabre"])
    assert row["transpile candidate/sabre"] > 0


def test_evolution_estimate_points_down_a_known_cost():
    # Cost = first coordinate: the ranked antithetic estimate must step along -e0 only.
    rng = np.random.default_rng(4)
    noise = rng.standard_normal((400, 3))
    ascent = es_gradient(noise, noise[:, 0], -noise[:, 0], 0.1)
    assert ascent[0] < 0 and -ascent[0] / np.linalg.norm(ascent) > 0.9
    assert list(centred_ranks(np.array([3.0, 1.0, 2.0]))) == [-0.5, 0.5, 0.0]


def test_evolution_subspaces_start_at_the_base_and_scale_what_they_name():
    base = {name: torch.randn(tuple(t.shape)) for name, t in RoutingNetwork().tensors().items()}
    for names in (["layers"], ["units"], ["all"], ["layers", "units"]):
        same = apply_point(base, names, np.zeros(subspace_size(names, base)))
        assert all(torch.equal(same[k], base[k]) for k in base)
    z = np.zeros(8)
    z[2] = np.log(3.0)
    scaled = apply_point(base, ["layers"], z)
    # Feature row slot * 8 + layer: layer 2 of every slot, and nothing else.
    rows = torch.tensor([8 * slot + 2 for slot in range(16)])
    assert torch.allclose(scaled["W1"][rows], 3.0 * base["W1"][rows])
    others = torch.ones(128, dtype=torch.bool)
    others[rows] = False
    assert torch.equal(scaled["W1"][others], base["W1"][others])
    assert torch.equal(scaled["W2"], base["W2"]) and torch.equal(scaled["b1"], base["b1"])


def test_short_evolution_writes_a_validated_policy_and_resumes(tmp_path):
    entry = family_entries("routing")[0]
    checkpoint = tmp_path / "routing_policy.es.pt"
    candidate = tmp_path / "routing_policy.safetensors"

    def export(network, path):
        return write_weights(path, entry, network.tensors())

    config = EvolutionConfig(minutes=0.02, subspace="layers", pairs=2, circuits=2, runs=2, max_gates=40,
                             validation_circuits=2, validation_runs=2, validate_every=1, checkpoint_seconds=1e9)
    first = train_evolution(config, checkpoint, candidate, export, True, probe.embedded_weights())
    # The start point is validated first, so there is a candidate no worse than the base.
    assert first["generations"] >= 1 and first["best_validation"] <= 1.0 and candidate.exists()
    second = train_evolution(config, checkpoint, candidate, export, False)
    assert second["generations"] > first["generations"]
    assert {name: tuple(t.shape) for name, t in decode_safetensors(candidate.read_bytes()).items()} == entry.shapes()
    with pytest.raises(ValueError, match="use --fresh"):
        train_evolution(EvolutionConfig(minutes=0.01, subspace="units"), checkpoint, candidate, export, False)
