"""The routing trainer steps the engine's own episode: a stepped episode repeats
the engine's run decision for decision, its features are the distance gains of
its candidates over its layers, and the trainer's torch network decides like
the engine's policy on an exported file.

Needs training/native's `_routing_probe` (configure with
-DKORVEX_BUILD_TRAINING_PROBE=ON and put the build folder on PYTHONPATH);
skipped where it is not built.
"""

import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

torch = pytest.importorskip("torch")
probe = pytest.importorskip("_routing_probe")

from training.catalogue import family_entries  # noqa: E402
from training.routing.network import RoutingNetwork, greedy_start  # noqa: E402
from training.routing.problems import HEAVY_HEX_27, distances, grid, line, random_gates, qft_like  # noqa: E402
from training.weights import encode_safetensors  # noqa: E402

MAPS = {"heavy-hex 27": (27, HEAVY_HEX_27), "grid 4x4": grid(4, 4), "line 6": line(6)}


def circuits(n, seed):
    rng = np.random.default_rng(seed)
    return [random_gates(n, 4 * n, rng), qft_like(n, rng)]


def exported(network):
    return encode_safetensors(family_entries("routing")[0], network.tensors())


@pytest.fixture(scope="module")
def noisy_blob():
    # Noise large enough that the decisions differ from the greedy rule's.
    return exported(greedy_start(0.3, torch.Generator().manual_seed(5)))


@pytest.mark.parametrize("map_name", sorted(MAPS))
def test_stepped_episode_repeats_the_engine_run(map_name, noisy_blob):
    n, edges = MAPS[map_name]
    for blob in (probe.embedded_weights(), noisy_blob):
        for seed, circuit in enumerate(circuits(n, 3)):
            episode = probe.Episode(circuit, edges, n, seed)
            steps = 0
            while not episode.finished() and steps < 20000:
                features, _, _ = episode.observe()
                episode.step(probe.choose(blob, features)[0])
                steps += 1
            assert episode.finished()
            assert episode.result() == probe.run(blob, circuit, edges, n, seed)


@pytest.mark.parametrize("map_name", sorted(MAPS))
def test_features_are_distance_gains_of_the_candidates(map_name):
    n, edges = MAPS[map_name]
    dists = distances(n, edges)
    edge_set = {tuple(edge) for edge in edges}
    circuit = circuits(n, 11)[0]
    episode = probe.Episode(circuit, edges, n, 4)
    rng = np.random.default_rng(0)
    checked = 0
    while not episode.finished() and checked < 60:
        features, candidates, layers = episode.observe()
        features = np.frombuffer(features, dtype=np.float32).reshape(16, 8)
        assert 1 <= len(candidates) <= 16 and len(set(candidates)) == len(candidates)
        assert all(tuple(c) in edge_set for c in candidates)
        assert 1 <= len(layers) <= 8
        expected = np.zeros((16, 8))
        for slot, (a, b) in enumerate(candidates):
            for depth, layer in enumerate(layers):
                for p, q in layer:
                    moved_p = b if p == a else a if p == b else p
                    moved_q = b if q == a else a if q == b else q
                    expected[slot, depth] += dists[p, q] - dists[moved_p, moved_q]
        np.testing.assert_array_equal(features, expected)
        # Every candidate touches a qubit of the gates read.
        touched = {qubit for layer in layers for pair in layer for qubit in pair}
        assert all(a in touched or b in touched for a, b in candidates)
        episode.step(int(rng.integers(0, len(candidates))))
        checked += 1
    assert checked > 0


def test_torch_network_decides_like_the_engine(noisy_blob):
    network = greedy_start(0.3, torch.Generator().manual_seed(5))
    rows = []
    for map_name, (n, edges) in MAPS.items():
        episode = probe.Episode(circuits(n, 8)[0], edges, n, 1)
        while not episode.finished():
            features, _, _ = episode.observe()
            rows.append(features)
            episode.step(probe.choose(noisy_blob, features)[0])
    stacked = np.frombuffer(b"".join(rows), dtype=np.float32).reshape(-1, 128)
    engine = probe.choose(noisy_blob, b"".join(rows))
    with torch.no_grad():
        mine = network.choose(torch.from_numpy(stacked.copy())).tolist()
    assert len(set(engine)) > 1
    assert mine == engine


def test_episode_rejects_misuse():
    n, edges = grid(2, 2)
    with pytest.raises(ValueError):
        probe.Episode([(0, (0, 4))], edges, n, 0)
    episode = probe.Episode([(0, (0, 3))], edges, n, 0)
    with pytest.raises(RuntimeError):
        episode.step(0)
    episode.observe()
    episode.step(0)
    assert episode.finished()
    with pytest.raises(RuntimeError):
        episode.observe()


def test_slot_rule_decides_by_its_per_slot_scores():
    from training.routing.rules import slot_rule, slot_scores

    rng = np.random.default_rng(8)
    gain, loss = rng.uniform(0.0, 1.0, 8), rng.uniform(0.0, 1.0, 8)
    bias = 0.05 * rng.standard_normal(16)
    # Integer distance gains, many of them zero, as the engine's features are.
    features = rng.integers(-2, 3, size=(400, 128)).astype(np.float32)
    features[rng.random(features.shape) < 0.4] = 0.0
    expected = np.argmax(slot_scores(gain, loss, bias, features), axis=1)
    assert list(probe.choose(exported(slot_rule(gain, loss, bias)), features.tobytes())) == list(expected)


def test_capped_run_is_the_run_or_raises_when_the_policy_stands_still(noisy_blob):
    n, edges = MAPS["line 6"]
    circuit = circuits(n, 4)[0]
    assert probe.run(noisy_blob, circuit, edges, n, 2, 20 * len(circuit)) == probe.run(noisy_blob, circuit, edges, n, 2)
    # Every weight 0 but the last slot's bias: a line offers fewer than 16 candidates, so the
    # policy picks an empty slot at every step and the circuit never moves on.
    still = RoutingNetwork()
    with torch.no_grad():
        still.b2[15] = 1.0
    with pytest.raises(RuntimeError, match="step cap"):
        probe.run(exported(still), [(0, (0, 5))], edges, n, 0, 1000)


@pytest.mark.parametrize("map_name", sorted(MAPS))
def test_search_of_one_sample_is_the_engine_run(map_name, noisy_blob):
    n, edges = MAPS[map_name]
    for seed, circuit in enumerate(circuits(n, 5)):
        episode = probe.Episode(circuit, edges, n, 99)
        rows, slots, lengths, costs, best = episode.search(noisy_blob, 1, seed, 0, 0.9, 1.0)
        assert episode.finished() and best == 0 and lengths == [len(slots)]
        assert episode.result() == probe.run(noisy_blob, circuit, edges, n, seed)
        assert probe.choose(noisy_blob, rows) == slots
        # The cost leaves out the gates that ran before the first decision.
        routed = episode.result()[0]
        assert 0 < costs[0] <= sum(3 if code == 1 else 2 if code == 4 else 1 for code, _ in routed)


def test_search_continues_from_its_cheapest_sample(noisy_blob):
    from benchmarks.routing import check_routed, inverse

    n, edges = MAPS["heavy-hex 27"]
    circuit = circuits(n, 6)[0]
    episode = probe.Episode(circuit, edges, n, 1)
    departed = segments = 0
    while not episode.finished():
        rows, slots, lengths, costs, best = episode.search(noisy_blob, 8, 100 * segments, 3, 0.5, 1.0)
        assert len(costs) == len(lengths) == 8 and sum(lengths) == len(slots) and len(rows) == 512 * len(slots)
        assert costs[best] == min(costs) and costs.index(min(costs)) == best
        greedy = probe.choose(noisy_blob, rows[: 512 * lengths[0]])
        assert greedy == slots[: lengths[0]]
        departed += sum(a != b for a, b in zip(slots, probe.choose(noisy_blob, rows)))
        segments += 1
    assert segments > 1 and departed > 0
    gates, (start, _, end) = episode.result()
    routed = [(int(code), (int(a), int(b))) for code, (a, b) in gates]
    check_routed(routed, circuit, n, edges, inverse(list(start)), list(end), "search")


def test_rollout_costs_are_the_mean_greedy_cost_to_go_after_each_slot(noisy_blob):
    # Each slot's cost is what the greedy runs with the shuffle seeds seed and seed + 1 add from the
    # observed state on, its own swap included: a one-sample search after stepping that slot.
    from benchmarks.routing import weight

    def cnots(episode):
        return sum(weight(code) for code, _ in episode.result()[0])

    n, edges = MAPS["grid 4x4"]
    circuit = circuits(n, 7)[0]
    for blob in (probe.embedded_weights(), noisy_blob):
        episode = probe.Episode(circuit, edges, n, 11)
        _, candidates, _ = episode.observe()
        costs = episode.rollout_costs(blob, 2, 40)
        assert len(costs) == len(candidates) > 1
        for slot, cost in enumerate(costs):
            ends = []
            for seed in (40, 41):
                replay = probe.Episode(circuit, edges, n, 11)
                replay.observe()
                replay.step(slot)
                replay.search(blob, 1, seed, 0, 0.0, 1.0)
                ends.append(cnots(replay) - cnots(episode))
            assert cost == pytest.approx(np.mean(ends))
        assert len(set(costs)) > 1


def test_probe_transpile_routes_from_the_given_layouts(noisy_blob):
    from benchmarks.routing import check_routed, inverse

    n, edges = MAPS["grid 4x4"]
    circuit = circuits(n, 7)[0]
    layouts = [list(range(n)), [int(v) for v in np.random.default_rng(1).permutation(n)]]
    gates, (start, _, end) = probe.transpile(noisy_blob, circuit, 4, 2, 1, 2, layouts, edges, n, 60)
    routed = [(int(code), (int(a), int(b))) for code, (a, b) in gates]
    check_routed(routed, circuit, n, edges, inverse(list(start)), list(end), "transpile")
