"""Smoke run of the routing trainer: a few seconds of cloning write a policy file
with the catalogued tensors that the engine loads and routes with, a checkpoint
that a second run resumes, and the expert's tie sets are honest; the search
teacher goes on from that checkpoint, evolution strategies search around a
base policy and resume, and the evaluation is the harness's. The lookahead
teacher scores candidates as a brute-force search of the same score does,
knows the output's swap-after-CX merge, routes validly, and is cloned."""

import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

torch = pytest.importorskip("torch")
probe = pytest.importorskip("_routing_probe")

from training.catalogue import family_entries  # noqa: E402
from training.routing.cloning import (CloningConfig, expert_episode, mean_swaps, tie_loss,  # noqa: E402
                                     train_cloning, validation_set)
from training.routing.evaluation import evaluate, greedy_blob  # noqa: E402
from training.routing.evolution import (EvolutionConfig, Router, apply_point, centred_ranks,  # noqa: E402
                                        draw_cases, es_gradient, subspace_size, train_evolution)
from training.routing.network import RoutingNetwork  # noqa: E402
from training.routing.search import SearchConfig, group_advantages, policy_gradient_loss, train_search  # noqa: E402
from training.routing.problems import distances, grid, line, random_gates  # noqa: E402
from training.routing.teacher import (TeacherSettings, added_gates, rollout_episode,  # noqa: E402
                                     teacher_episode)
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
    for names in (["layers"], ["units"], ["output"], ["all"], ["layers", "units"]):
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
    moved = apply_point(base, ["output"], np.ones(subspace_size(["output"], base)))
    for key in ("W2", "b2"):
        assert torch.allclose(moved[key] - base[key], base[key].pow(2).mean().sqrt().expand_as(base[key]))
    assert torch.equal(moved["W1"], base["W1"]) and torch.equal(moved["b1"], base["b1"])


def test_evolution_router_workers_give_the_single_process_costs():
    blobs = [probe.embedded_weights(), greedy_blob()]
    cases = draw_cases(np.random.default_rng(3), 3, 2, 40)
    serial, parallel = Router(1), Router(2)
    try:
        assert all(np.array_equal(a, b) for a, b in zip(serial.costs(blobs, cases), parallel.costs(blobs, cases)))
    finally:
        parallel.close()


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


# --- the lookahead teacher -----------------------------------------------------------------------


def brute_force_costs(layers, candidates, dists, edges, depth, distance_weight, layer_decay):
    """The teacher's score by plain enumeration: every sequence of up to `depth` swaps, the first a
    candidate, the later ones any edge that brings a ready gate closer (never the same edge twice in
    a row); three gates a swap (no CX in the circuits, so no merges) plus the weighted distance left.
    Gates are named by the physical qubits of their labels at the decision."""
    gates = [(a, b, layer_decay ** l) for l, layer in enumerate(layers) for a, b in layer]
    before = []
    for i, (a, b, _) in enumerate(gates):
        earlier = [j for j in range(i) if {a, b} & set(gates[j][:2])]
        before.append(earlier)
    neighbours = {q: set() for q in range(len(dists))}
    for a, b in edges:
        neighbours[a].add(b)
        neighbours[b].add(a)

    def ready(i, done):
        return all(done[j] for j in before[i])

    def swapped(position, a, b, done):
        position = {token: (b if p == a else a if p == b else p) for token, p in position.items()}
        done = list(done)
        for i, (x, y, _) in enumerate(gates):
            if not done[i] and ready(i, done) and dists[position[x], position[y]] == 1:
                done[i] = True
        return position, done

    def left(position, done):
        return sum(w * (dists[position[x], position[y]] - 1) for i, (x, y, w) in enumerate(gates) if not done[i])

    def best(position, done, last, taken):
        value = distance_weight * left(position, done)
        if taken == depth:
            return value
        for i, (x, y, _) in enumerate(gates):
            if done[i] or not ready(i, done):
                continue
            for here, there in ((position[x], position[y]), (position[y], position[x])):
                for step in neighbours[here]:
                    edge = (min(here, step), max(here, step))
                    if dists[step, there] < dists[here, there] and edge != last:
                        value = min(value, 3 + best(*swapped(position, *edge, done), edge, taken + 1))
        return value

    start = {q: q for q in range(len(dists))}
    return [3 + best(*swapped(start, a, b, [False] * len(gates)), (min(a, b), max(a, b)), 1) for a, b in candidates]


@pytest.mark.parametrize("depth, decay", [(1, 0.5), (2, 0.5), (3, 0.7)])
def test_teacher_costs_match_a_brute_force_search_of_the_same_score(depth, decay):
    n, edges = grid(2, 3)
    dists = distances(n, edges)
    rng = np.random.default_rng(depth)
    circuit = [(2, pair) for _, pair in random_gates(n, 14, rng)]  # CZ only: no merges
    episode = probe.Episode(circuit, edges, n, 5)
    checked = 0
    while not episode.finished() and checked < 6:
        _, candidates, layers = episode.observe()
        got = episode.teacher_costs(depth, 64, 4.0, decay, True)
        want = brute_force_costs(layers, candidates, dists, edges, depth, 4.0, decay)
        assert got == pytest.approx(want), (layers, candidates)
        episode.step(int(np.argmin(got)))
        checked += 1
    assert checked >= 3


def test_teacher_prefers_the_swap_the_output_merges_with_the_cx_before_it():
    # cx(0, 1) runs at once; cx(0, 2) on the line 0-1-2 then needs one swap, and swap(0, 1)
    # right after cx(0, 1) merges into two CX, one gate more instead of three.
    n, edges = line(3)
    circuit = [(0, (0, 1)), (0, (0, 2))]
    episode = probe.Episode(circuit, edges, n, 1)
    _, candidates, _ = episode.observe()
    aware = dict(zip(map(tuple, candidates), episode.teacher_costs(1, 8, 4.0, 0.5, True)))
    blind = dict(zip(map(tuple, candidates), episode.teacher_costs(1, 8, 4.0, 0.5, False)))
    assert aware == {(0, 1): 1.0, (1, 2): 3.0} and blind == {(0, 1): 3.0, (1, 2): 3.0}
    signs, ties, gates = teacher_episode(circuit, edges, n, 3, TeacherSettings(depth=1))
    assert ties.tolist() == [[True] + [False] * 15] or ties.tolist() == [[False, True] + [False] * 14]
    assert added_gates(gates, circuit) == 1 and len(signs) == 1


@pytest.mark.parametrize("n, edges", [grid(3, 3), line(6), (10, [(i, (i + 1) % 10) for i in range(10)] + [(0, 5)])])
def test_teacher_episodes_route_every_circuit_correctly(n, edges):
    pytest.importorskip("qiskit")
    from benchmarks.routing import check_routed, inverse

    rng = np.random.default_rng(n)
    for seed in range(3):
        circuit = random_gates(n, 4 * n, rng) + [(10 + k, pair) for k, (_, pair) in enumerate(random_gates(n, 4, rng))]
        signs, ties, gates = teacher_episode(circuit, edges, n, seed, TeacherSettings(depth=2, width=4))
        assert len(signs) == len(ties) and ties.any(axis=1).all()
        _, (start, _, end) = probe.teach(circuit, edges, n, seed, 2, 4, 6.0, 0.5, True)[2]
        check_routed(gates, circuit, n, edges, inverse(list(start)), list(end), "teacher")


@pytest.mark.parametrize("n, edges", [grid(3, 3), line(6)])
def test_rollout_router_routes_every_circuit_correctly(n, edges):
    pytest.importorskip("qiskit")
    from benchmarks.routing import check_routed, inverse

    rng = np.random.default_rng(n)
    circuit = random_gates(n, 4 * n, rng) + [(10 + k, pair) for k, (_, pair) in enumerate(random_gates(n, 4, rng))]
    gates, (start, _, end) = rollout_episode(circuit, edges, n, 3, probe.embedded_weights(), 2)
    check_routed(gates, circuit, n, edges, inverse(list(start)), list(end), "rollout router")
    # Past its step cap the router is the policy's own run.
    assert rollout_episode(circuit, edges, n, 3, probe.embedded_weights(), 2, step_cap=0) == \
        probe.run(probe.embedded_weights(), circuit, edges, n, 3)


def test_cloning_the_teacher_starts_from_a_policy_file_and_resumes(tmp_path):
    entry = family_entries("routing")[0]
    checkpoint = tmp_path / "routing_policy.lookahead.pt"
    candidate = tmp_path / "routing_policy.safetensors"

    def export(network, path):
        return write_weights(path, entry, network.tensors())

    start = probe.embedded_weights()
    config = CloningConfig(minutes=0.02, episodes_per_round=2, updates_per_round=3, batch=64, validation_circuits=2,
                           checkpoint_seconds=1e9, teacher=TeacherSettings(depth=2, width=4), expert_share=0.5)
    first = train_cloning(config, checkpoint, candidate, export, fresh=True, start=start)
    second = train_cloning(config, checkpoint, candidate, export, fresh=False, start=start)
    assert second["episodes"] > first["episodes"] > 0 and second["updates"] > first["updates"]
    # The start was validated first, so the candidate never scores worse than it.
    start_score = mean_swaps(start, validation_set(2))
    assert second["best_validation_swaps"] <= start_score
    assert {name: tuple(t.shape) for name, t in decode_safetensors(candidate.read_bytes()).items()} == entry.shapes()
