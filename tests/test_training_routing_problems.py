"""The routing trainer's circuit kinds: the quantum-volume-like kind is what the
harness's quantum-volume rows are (square layers of disjoint pairs, one opaque
code per block, on part of the device), and the mix keeps the other kinds."""

import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

from training.routing.problems import (HEAVY_HEX_27, OPAQUE, distances, grid, line,  # noqa: E402
                                       quantum_volume_like, region, ring, training_circuit)

MAPS = [(27, HEAVY_HEX_27), grid(6, 6), grid(3, 3), line(12), ring(6)]


def layers_of(gates):
    """Splits the gates into runs of disjoint pairs, each as long as it can be."""
    layers, current, busy = [], [], set()
    for _, (a, b) in gates:
        if a in busy or b in busy:
            layers.append(current)
            current, busy = [], set()
        current.append((a, b))
        busy |= {a, b}
    return layers + [current]


@pytest.mark.parametrize("n, edges", MAPS)
def test_quantum_volume_like_is_square_layers_of_opaque_disjoint_pairs(n, edges):
    for seed in range(20):
        gates = quantum_volume_like(n, edges, np.random.default_rng(seed))
        codes = [code for code, _ in gates]
        assert min(codes) >= OPAQUE and len(set(codes)) == len(codes)
        qubits = {q for _, pair in gates for q in pair}
        width = len(qubits)
        assert min(8, n) <= width <= min(n, 20) and qubits <= set(range(n))
        assert all(a != b for _, (a, b) in gates)
        # One layer per qubit, each pairing every qubit but (for odd widths) one.
        assert len(gates) == width * (width // 2)
        chunks = [gates[k:k + width // 2] for k in range(0, len(gates), width // 2)]
        assert all(len({q for _, pair in chunk for q in pair}) == 2 * (width // 2) for chunk in chunks)
        assert len(layers_of(gates)) <= width


@pytest.mark.parametrize("n, edges", MAPS)
def test_regions_are_the_first_qubits_or_connected(n, edges):
    dists = distances(n, edges)
    shapes = set()
    for seed in range(40):
        width = min(n, 4 + seed % 8)
        qubits = region(n, edges, width, np.random.default_rng(seed))
        assert len(set(qubits)) == width == len(qubits) and set(qubits) <= set(range(n))
        if qubits == list(range(width)):
            shapes.add("first")
            continue
        shapes.add("connected")
        # Breadth-first from its first qubit: every later qubit touches an earlier one.
        assert all(min(dists[q, p] for p in qubits[:k]) == 1 for k, q in enumerate(qubits) if k)
    assert shapes == {"first", "connected"}


def test_the_mix_keeps_every_kind_and_gives_quantum_volume_a_small_share():
    n, edges = grid(5, 5)
    draws = [training_circuit(n, edges, np.random.default_rng([3, k])) for k in range(400)]
    opaque = sum(all(code >= OPAQUE for code, _ in gates) for gates in draws)
    assert 0.05 * len(draws) < opaque < 0.16 * len(draws)
    others = [gates for gates in draws if all(code < OPAQUE for code, _ in gates)]
    assert len(others) + opaque == len(draws)
    # QFT-like circuits are the only other kind made of CX alone on all pairs of a subset.
    assert any(len(gates) == len({tuple(sorted(p)) for _, p in gates}) > 20 for gates in others)
