"""The training pipeline end to end on a few seconds of work, and the pieces
whose faults would poison every trained file: the weight file format, the
batched environment, the exact distances and the set-valued loss.

Skipped where torch is not installed; CI installs it from training/requirements.txt.
"""

import fcntl
import hashlib
import importlib.util
import json
import multiprocessing
import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

torch = pytest.importorskip("torch")

from training.catalogue import family_entries  # noqa: E402
from training.checkpoints import load_checkpoint  # noqa: E402
from training.manifest import commit_weights  # noqa: E402
from training.linear_function import __main__ as entry_point  # noqa: E402
from training.linear_function.environment import (  # noqa: E402
    apply_actions,
    gumbel_actions,
    model_spec,
    observation,
    random_invertible,
    successors,
)
from training.linear_function.exact import exact_table  # noqa: E402
from training.linear_function.transfer import embed_smaller, leaf_embedding  # noqa: E402
from training.losses import set_valued_loss  # noqa: E402
from training.policy import exportable_tensors, policy_for_entry  # noqa: E402
from training.weights import decode_safetensors, encode_safetensors  # noqa: E402


def build_weights_module():
    """The build's own checker of committed files, an oracle independent of the trainer's writer."""
    module_spec = importlib.util.spec_from_file_location("build_weights", REPOSITORY / "tools" / "build_weights.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def dense(rows, n):
    """Row masks to a numpy 0/1 matrix: bit k of row r is entry (r, k)."""
    return np.array([[(int(row) >> k) & 1 for k in range(n)] for row in rows], dtype=np.int64)


def gf2_rank(matrix):
    work = matrix.copy() % 2
    rank = 0
    for column in range(work.shape[1]):
        pivots = [r for r in range(rank, work.shape[0]) if work[r, column]]
        if not pivots:
            continue
        work[[rank, pivots[0]]] = work[[pivots[0], rank]]
        for r in range(work.shape[0]):
            if r != rank and work[r, column]:
                work[r] ^= work[rank]
        rank += 1
    return rank


def test_smoke_training_resumes_and_exports_a_file_the_build_accepts(tmp_path):
    arguments = ["--checkpoints", str(tmp_path), "train", "--ids", "0", "--batch", "64", "--eval-every", "20",
                 "--eval-targets", "20"]
    # --fresh: from scratch even where weights are committed; the second run resumes.
    entry_point.main(arguments + ["--steps", "20", "--fresh"])
    entry = family_entries("linear_function")[0]
    checkpoint = load_checkpoint(tmp_path / "linear_function" / f"{entry.name}.pt")
    assert checkpoint["step"] == 20
    entry_point.main(arguments + ["--steps", "30"])
    resumed = load_checkpoint(tmp_path / "linear_function" / f"{entry.name}.pt")
    # Either it went on from step 20, or it stopped early at the optimum; never back to 0.
    assert 20 <= resumed["step"] <= 30
    assert len(resumed["commands"]) == 2
    blob = (tmp_path / "linear_function" / f"{entry.name}.safetensors").read_bytes()
    problem = build_weights_module().check_trained_file(blob, [(name, list(shape)) for name, shape in entry.tensors])
    assert problem is None


def test_a_run_from_the_committed_file_keeps_the_commands_that_made_it(tmp_path):
    # Promote writes the run's commands as the new file's record; the file's earlier history must not
    # be lost when a run goes on from it.
    entry = family_entries("linear_function")[0]
    made_by = json.loads((REPOSITORY / "models" / "manifest.json").read_text())["files"][entry.relative_path]
    entry_point.main(["--checkpoints", str(tmp_path), "train", "--ids", "0", "--steps", "1", "--batch", "16",
                      "--eval-every", "1", "--eval-targets", "2"])
    commands = load_checkpoint(tmp_path / "linear_function" / f"{entry.name}.pt")["commands"]
    assert commands[:-1] == made_by["training_commands"] + ["(started from the committed weights)"]


def test_a_second_run_in_the_same_folder_stops_before_touching_the_first_ones_files(tmp_path):
    # A run extended by hand while the first one still validates would resume from the other's
    # checkpoint and overwrite its candidate.
    arguments = ["--checkpoints", str(tmp_path), "train", "--ids", "0", "--steps", "1", "--batch", "16",
                 "--eval-every", "1", "--eval-targets", "2", "--fresh"]
    entry = family_entries("linear_function")[0]
    folder = tmp_path / "linear_function"
    folder.mkdir()
    with open(folder / f"{entry.name}.pt.lock", "wb") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(SystemExit, match="another run is training it"):
            entry_point.main(arguments)
        assert not (folder / f"{entry.name}.pt").exists()
    entry_point.main(arguments)
    assert load_checkpoint(folder / f"{entry.name}.pt")["step"] == 1


def _commit_each(models, entries):
    for entry in entries:
        commit_weights(entry, entry.name.encode(), {"training_commands": [entry.name]}, models)


def test_promotes_that_commit_together_keep_every_record(tmp_path):
    # Runs often end together and promote at once; each commit rewrites the whole manifest.
    entries = family_entries("clifford") + family_entries("pauli_network")
    (tmp_path / "manifest.json").write_text(json.dumps({"files": {f"padding/{k}": {"sha256": "0" * 64}
                                                                  for k in range(3000)}}))
    context = multiprocessing.get_context("fork")
    workers = [context.Process(target=_commit_each, args=(tmp_path, entries[k::6])) for k in range(6)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
        assert worker.exitcode == 0
    files = json.loads((tmp_path / "manifest.json").read_text())["files"]
    for entry in entries:
        assert files[entry.relative_path]["sha256"] == hashlib.sha256(entry.name.encode()).hexdigest()
        assert entry.committed_path(tmp_path).read_bytes() == entry.name.encode()


def test_smoke_value_iteration_for_a_six_qubit_model(tmp_path):
    entry_point.main(["--checkpoints", str(tmp_path), "train", "--ids", "5", "--steps", "3", "--batch", "32",
                      "--eval-every", "3", "--eval-targets", "2", "--fresh"])
    entry = family_entries("linear_function")[5]
    checkpoint = load_checkpoint(tmp_path / "linear_function" / f"{entry.name}.pt")
    assert checkpoint["step"] == 3 and "value" in checkpoint
    blob = (tmp_path / "linear_function" / f"{entry.name}.safetensors").read_bytes()
    assert build_weights_module().check_trained_file(blob, [(n, list(s)) for n, s in entry.tensors]) is None


def test_smoke_shared_training_of_one_size_resumes_and_exports(tmp_path):
    arguments = ["--checkpoints", str(tmp_path), "train-shared", "--qubits", "6", "--ids", "5,7", "--batch", "32",
                 "--eval-every", "1", "--eval-targets", "2", "--fresh"]
    entry_point.main(arguments + ["--steps", "2"])
    entry_point.main(arguments[:-1] + ["--steps", "4"])
    checkpoint = load_checkpoint(tmp_path / "linear_function" / "shared_6q.pt")
    assert checkpoint["step"] == 4 and sorted(checkpoint["models"]) == [5, 7]
    # The trees take turns, and each record keeps the commands of both runs.
    assert [checkpoint["models"][i]["step"] for i in (5, 7)] == [2, 2]
    assert all(len(checkpoint["models"][i]["commands"]) == 2 for i in (5, 7))


def test_value_warmup_leaves_the_policies_alone_until_it_ends(tmp_path):
    arguments = ["--checkpoints", str(tmp_path), "train-shared", "--qubits", "6", "--ids", "5", "--batch", "32",
                 "--eval-every", "1", "--eval-targets", "2", "--value-warmup", "2", "--fresh"]
    path = tmp_path / "linear_function" / "shared_6q.pt"
    snapshots = []
    for steps, resume in ((1, False), (2, True), (3, True)):
        entry_point.main((arguments[:-1] if resume else arguments) + ["--steps", str(steps)])
        snapshots.append(load_checkpoint(path))
    first, warmed, distilled = snapshots
    policy = [snapshot["models"][5]["network"] for snapshot in snapshots]
    assert all(torch.equal(policy[0][name], policy[1][name]) for name in policy[0])
    assert not all(torch.equal(first["value"][name], warmed["value"][name]) for name in first["value"])
    assert [snapshot["models"][5]["step"] for snapshot in snapshots] == [0, 0, 1]
    assert not all(torch.equal(policy[1][name], policy[2][name]) for name in policy[1])


def test_shared_value_steps_each_matrix_on_its_own_tree():
    from training.linear_function.shared_value import SharedValue, group_successors, size_group

    for qubits in (6, 9):
        group = size_group(qubits)
        generator = torch.Generator().manual_seed(qubits)
        rows = random_invertible(40, qubits, generator)
        trees = torch.randint(0, len(group.models), (40,), generator=generator)
        after = group_successors(rows, trees, group)
        for b in range(40):
            assert torch.equal(after[b], successors(rows[b : b + 1], group.models[int(trees[b])])[0])
        # Every tree of a size has n - 1 couplings and a distinct set of them.
        assert bool((group.topology.sum(dim=1) == qubits - 1).all())
        assert len({tuple(row.tolist()) for row in group.topology}) == len(group.models)
    # Widened from a one-tree network, the shared one first predicts exactly what that one did.
    single = torch.nn.Sequential(torch.nn.Linear(36, 512), torch.nn.ReLU(), torch.nn.Linear(512, 256), torch.nn.ReLU(),
                                 torch.nn.Linear(256, 1))
    shared = SharedValue(6)
    shared.widen_from(single.state_dict())
    group = size_group(6)
    rows = random_invertible(8, 6, torch.Generator().manual_seed(1))
    expected = single(observation(rows, 6)).squeeze(1)
    assert torch.allclose(shared(rows, group.topology[torch.full((8,), 2)]), expected, atol=1e-6)


def test_shared_scrambles_are_walks_of_their_length_on_their_own_tree():
    from training.linear_function.shared_value import group_scrambles, size_group

    group = size_group(6)
    generator = torch.Generator().manual_seed(3)
    rows, trees, lengths = group_scrambles(300, group, 2, generator)
    identity_rows = (1, 2, 4, 8, 16, 32)

    def cnot(state, control, target):
        moved = list(state)
        moved[target] ^= moved[control]
        return tuple(moved)

    for row, tree, length in zip(rows.tolist(), trees.tolist(), lengths.tolist()):
        # Every matrix is as many CNOTs of its own tree from the identity as its length says.
        reachable = {identity_rows}
        for _ in range(int(length)):
            reachable = {cnot(state, c, t) for state in reachable for c, t in group.models[tree].edges}
        assert tuple(row) in reachable, (tree, length)
    assert set(lengths.tolist()) == {1.0, 2.0} and set(trees.tolist()) == set(range(len(group.models)))
    rows, trees, lengths = group_scrambles(50, group, 72, generator, tree=1)
    assert bool((trees == 1).all())
    assert all(gf2_rank(dense(row, 6)) == 6 for row in rows.tolist())


def test_coarse_successor_values_track_the_float32_network():
    from training.linear_function.shared_value import (
        SharedValue,
        coarse_values,
        group_successors,
        shared_successor_values,
        size_group,
    )

    group = size_group(7)
    torch.manual_seed(7)
    value = SharedValue(7)
    with torch.no_grad():
        # Outputs of the size of real distances (about 20), where bfloat16 rounding is coarsest.
        value.network[4].weight.mul_(40.0)
        value.network[4].bias.fill_(20.0)
    generator = torch.Generator().manual_seed(2)
    rows = random_invertible(64, 7, generator)
    rows[0] = torch.tensor([1 << k for k in range(7)])
    rows[0, 1] ^= 1  # one CNOT (0, 1) from the identity: that successor is worth exactly 0
    trees = torch.randint(0, len(group.models), (64,), generator=generator)
    trees[0] = 0  # a tree with the edge (0, 1)
    features = group.topology[trees]
    with torch.no_grad():
        exact = value(rows, features)
    assert float(exact.mean()) > 10.0
    assert torch.allclose(coarse_values(value, rows, features), exact, atol=0.1)
    values = shared_successor_values(value, rows, trees, group)
    after = group_successors(rows, trees, group)
    with torch.no_grad():
        expected = value(after.reshape(-1, 7), features.repeat_interleave(group.edge_count, dim=0)).clamp(min=0.0)
    expected = expected.reshape(64, group.edge_count)
    solved = (after == torch.tensor([1 << k for k in range(7)])).all(dim=2)
    assert bool(solved[0].any()) and bool((values[solved] == 0).all())
    assert torch.allclose(values[~solved], expected[~solved], atol=0.1)


@pytest.mark.parametrize("model_id", [0, 4, 19])
def test_export_round_trips_with_catalogue_names_order_and_no_metadata(model_id):
    entry = family_entries("linear_function")[model_id]
    torch.manual_seed(model_id)
    tensors = exportable_tensors(policy_for_entry(entry))
    blob = encode_safetensors(entry, tensors)
    decoded = decode_safetensors(blob)
    assert list(decoded) == [name for name, _ in entry.tensors]
    for name, tensor in tensors.items():
        assert torch.equal(decoded[name], tensor)
    assert b"__metadata__" not in blob
    assert build_weights_module().check_trained_file(blob, [(n, list(s)) for n, s in entry.tensors]) is None


def test_export_refuses_a_wrong_shape():
    entries = family_entries("linear_function")
    tensors = exportable_tensors(policy_for_entry(entries[0]))
    with pytest.raises(ValueError):
        encode_safetensors(entries[1], tensors)


@pytest.mark.parametrize("model_id", [0, 2, 10, 27])
def test_batched_steps_match_row_xor_on_dense_matrices(model_id):
    model_entry = model_spec(model_id)
    n = model_entry.qubits
    generator = torch.Generator().manual_seed(model_id)
    rows = random_invertible(64, n, generator)
    actions = torch.randint(0, model_entry.action_count, (64,), generator=generator)
    stepped = apply_actions(rows, actions, model_entry)
    for before, action, after in zip(rows, actions.tolist(), stepped):
        expected = dense(before, n)
        if action != model_entry.noop:
            control, target = model_entry.edges[action]
            expected[target] ^= expected[control]
        assert np.array_equal(dense(after, n), expected)
    # The observation is the matrix row-major: entry (r, k) at r * n + k.
    assert np.array_equal(observation(rows[:1], n).numpy().reshape(n, n), dense(rows[0], n))
    every = successors(rows, model_entry)
    for index in range(len(model_entry.edges)):
        assert torch.equal(every[:, index], apply_actions(rows, torch.full((64,), index), model_entry))


def test_random_targets_are_invertible_and_cover_the_group():
    generator = torch.Generator().manual_seed(3)
    rows = random_invertible(2000, 3, generator)
    assert all(gf2_rank(dense(row, 3)) == 3 for row in rows[:200])
    # GL(3, 2) has 168 elements; 2000 uniform draws miss none of them in practice.
    assert len({tuple(row.tolist()) for row in rows}) == 168
    singular = torch.tensor([[1, 2, 3]])
    from training.linear_function.environment import gf2_rank_full

    assert not bool(gf2_rank_full(singular)[0])


@pytest.mark.parametrize("model_id, optimum", [(0, 4.476), (1, 9.119), (2, 7.762)])
def test_exact_distances_give_the_known_optimal_means(model_id, optimum):
    table = exact_table(model_spec(model_id))
    assert table.optimal_mean == pytest.approx(optimum, abs=5e-4)
    rows = table.sample(256, np.random.default_rng(0), by_visits=True)
    good = table.optimal_actions(rows)
    distance = table.distance_of(rows)
    # Every state has an optimal action, and each leads one step closer.
    assert bool(good.any(dim=1).all())
    for index in range(len(table.model_entry.edges)):
        after = table.distance_of(apply_actions(rows, torch.full((256,), index), table.model_entry))
        assert torch.equal(good[:, index], after == distance - 1)


def test_set_valued_loss_is_minus_log_of_the_optimal_mass():
    logits = torch.tensor([[0.0, 1.0, 2.0], [3.0, 0.0, 0.0]])
    good = torch.tensor([[True, False, True], [False, True, True]])
    probabilities = torch.softmax(logits, dim=1)
    expected = -(torch.log(probabilities[0, [0, 2]].sum()) + torch.log(probabilities[1, [1, 2]].sum())) / 2
    assert float(set_valued_loss(logits, good)) == pytest.approx(float(expected), rel=1e-6)


def test_gumbel_sampling_follows_the_softmax():
    logits = torch.tensor([[0.5, -1.0, 1.5, 0.0]]).repeat(40000, 1)
    actions = gumbel_actions(logits, torch.Generator().manual_seed(5))
    frequencies = torch.bincount(actions, minlength=4).float() / 40000
    assert torch.allclose(frequencies, torch.softmax(logits[0], dim=0), atol=0.01)


@pytest.mark.parametrize("small_id,large_id", [(15, 19), (13, 27)])
def test_a_smaller_tree_policy_starts_the_larger_one_on_its_own_qubits(small_id, large_id):
    """On a matrix that leaves the new leaf alone, the embedded policy scores every
    embedded edge and the no-op exactly as the smaller policy scores the matrix it
    contains. 15 sits in 19 keeping the qubits' order, 13 in 27 only permuted."""
    small, large = model_spec(small_id), model_spec(large_id)
    embedding = leaf_embedding(small, large)
    assert embedding is not None and len(set(embedding.values())) == small.qubits
    if small_id == 13:
        assert leaf_embedding(small, large, search=False) is None
    entries = family_entries("linear_function")
    torch.manual_seed(3)
    small_policy, large_policy = policy_for_entry(entries[small_id]), policy_for_entry(entries[large_id])
    embed_smaller(large_policy, large, small_policy.state_dict(), small, embedding)

    generator = torch.Generator().manual_seed(5)
    matrices = random_invertible(6, small.qubits, generator)
    dense = observation(matrices, small.qubits).reshape(6, small.qubits, small.qubits)
    placed = torch.eye(large.qubits).repeat(6, 1, 1)
    (leaf,) = set(range(large.qubits)) - set(embedding.values())
    for r in range(small.qubits):
        for k in range(small.qubits):
            placed[:, embedding[r], embedding[k]] = dense[:, r, k]
    assert bool((placed[:, leaf].sum(1) == 1).all())
    with torch.no_grad():
        small_logits = small_policy(dense.reshape(6, -1))
        large_logits = large_policy(placed.reshape(6, -1))
    large_index = {edge: index for index, edge in enumerate(large.edges)}
    for index, (control, target) in enumerate(small.edges):
        torch.testing.assert_close(large_logits[:, large_index[(embedding[control], embedding[target])]],
                                   small_logits[:, index], rtol=0, atol=1e-5)
    torch.testing.assert_close(large_logits[:, large.noop], small_logits[:, small.noop], rtol=0, atol=1e-5)
