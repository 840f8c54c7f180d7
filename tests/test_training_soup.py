"""The weight mean of several runs: what it reads from each kind of source,
that the file it writes is the elementwise mean in the catalogued layout, and
that it refuses what would lose or break a file.

Skipped where torch is not installed."""

import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

torch = pytest.importorskip("torch")

from training.checkpoints import load_checkpoint, save_checkpoint  # noqa: E402
from training.cli import lock_run  # noqa: E402
from training.soup import find_entry, main  # noqa: E402
from training.weights import decode_safetensors, encode_safetensors  # noqa: E402

MODEL = "pauli_network_4q_L_4"


def random_tensors(entry, seed):
    generator = torch.Generator().manual_seed(seed)
    return {name: torch.randn(shape, generator=generator) for name, shape in entry.tensors}


def run_folder(root, entry, seed):
    """A checkpoint folder as a trainer leaves it: candidate file, weights and their average."""
    folder = root / f"run{seed}"
    candidate, weights, average = (random_tensors(entry, seed + k) for k in range(3))
    (folder / "pauli").mkdir(parents=True)
    (folder / "pauli" / f"{entry.name}.safetensors").write_bytes(encode_safetensors(entry, candidate))
    save_checkpoint(folder / "pauli" / f"{entry.name}.pt", {"step": 10, "network": weights, "average": average})
    return folder, {"candidate": candidate, "weights": weights, "average": average}


@pytest.mark.parametrize("which", ["candidate", "average", "weights"])
def test_the_mean_of_folders_and_a_file_is_written_as_the_candidate(tmp_path, which):
    entry = find_entry(MODEL)
    first, first_parts = run_folder(tmp_path, entry, 1)
    second, second_parts = run_folder(tmp_path, entry, 10)
    loose = random_tensors(entry, 99)
    loose_file = tmp_path / "loose.safetensors"
    loose_file.write_bytes(encode_safetensors(entry, loose))

    out = tmp_path / "soup"
    main(["--checkpoints", str(out), "--model", MODEL, "--which", which, str(first), str(second), str(loose_file)])

    written = (out / "pauli" / f"{MODEL}.safetensors").read_bytes()
    # The layout is the catalogue's own: the encoder of the trainers gives the same bytes.
    mean = decode_safetensors(written)
    assert encode_safetensors(entry, mean) == written
    for name, _ in entry.tensors:
        expected = (first_parts[which][name].double() + second_parts[which][name].double() + loose[name].double()) / 3
        np.testing.assert_allclose(mean[name].numpy(), expected.numpy(), rtol=0, atol=1e-6)


def test_refusals(tmp_path, capsys):
    entry = find_entry(MODEL)
    first, _ = run_folder(tmp_path, entry, 1)
    second, _ = run_folder(tmp_path, entry, 10)
    other = tmp_path / "other.safetensors"
    larger = find_entry("pauli_network_5q_L_4")
    other.write_bytes(encode_safetensors(larger, random_tensors(larger, 3)))
    empty = tmp_path / "empty"
    empty.mkdir()
    out = str(tmp_path / "soup")
    cases = [
        (["--model", MODEL, str(first)], "at least two sources"),
        (["--model", "no_such_model", str(first), str(second)], "no catalogued model"),
        (["--model", MODEL, str(first), str(other)], "source 2 has tensors"),
        (["--model", MODEL, "--which", "average", str(first), str(empty)], "no checkpoint"),
        (["--model", MODEL, str(first), str(empty)], "no candidate"),
    ]
    for arguments, message in cases:
        with pytest.raises(SystemExit) as raised:
            main(["--checkpoints", out] + arguments)
        assert message in capsys.readouterr().err + str(raised.value.code), arguments
    # Writing into a source's own folder would replace that run's candidate.
    candidate = (first / "pauli" / f"{MODEL}.safetensors").read_bytes()
    with pytest.raises(SystemExit):
        main(["--checkpoints", str(first), "--model", MODEL, str(first), str(second)])
    assert "replace the candidate" in capsys.readouterr().err
    assert (first / "pauli" / f"{MODEL}.safetensors").read_bytes() == candidate


def test_runs_resume_from_the_mean_only_when_stopped(tmp_path):
    entry = find_entry(MODEL)
    first, first_parts = run_folder(tmp_path, entry, 1)
    second, second_parts = run_folder(tmp_path, entry, 10)
    checkpoint = lambda folder: folder / "pauli" / f"{MODEL}.pt"
    arguments = ["--checkpoints", str(tmp_path / "soup"), "--model", MODEL, "--which", "average", "--into-runs",
                 str(first), str(second)]

    # While a run trains in one of the folders, nothing is written anywhere.
    before = [checkpoint(folder).read_bytes() for folder in (first, second)]
    held = lock_run(checkpoint(second), "the running trainer")
    try:
        with pytest.raises(SystemExit):
            main(arguments)
    finally:
        held.close()
    assert [checkpoint(folder).read_bytes() for folder in (first, second)] == before
    assert not (tmp_path / "soup" / "pauli" / f"{MODEL}.safetensors").exists()

    main(arguments)
    mean = decode_safetensors((tmp_path / "soup" / "pauli" / f"{MODEL}.safetensors").read_bytes())
    for name, _ in entry.tensors:
        expected = (first_parts["average"][name].double() + second_parts["average"][name].double()) / 2
        np.testing.assert_allclose(mean[name].numpy(), expected.numpy(), rtol=0, atol=1e-6)
    for folder in (first, second):
        state = load_checkpoint(checkpoint(folder))
        assert state["step"] == 10
        for key in ("network", "average"):
            for name, _ in entry.tensors:
                assert torch.equal(state[key][name], mean[name]), (folder, key, name)
        assert state["commands"][-1].startswith("python -m training.soup ") and "--into-runs" in state["commands"][-1]
