"""The topology of every catalogued model, chosen by rule from its name.

Permutation models: "8qL" a line, "12qO" a ring, the 27- and 33-qubit models
heavy-hex device regions. Clifford and Pauli-network models are trees named
by a letter and an optional variant number:

- L: a line.
- T: a T-shaped tree, a bar of three with the stem on its middle qubit
  (arms 1, 1, n - 3); T2 moves the stem one qubit off the middle (arms 1, 2, n - 4).
- Y: three arms of similar length: the most balanced split of the n - 1
  non-branch qubits into three arms; Y2 the next most balanced.
- H: two branch qubits joined by a connector, each with two more arms, like
  an H cut from a heavy-hex lattice (the connector is a bridge, two edges,
  or a row segment of four edges); H, H2, ... in a fixed order of shapes.

Every tree is checked to be an induced region of the heavy-hex lattice.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from itertools import combinations_with_replacement
from typing import List, Optional, Tuple

from . import graphs
from .graphs import EdgeList


@dataclass(frozen=True)
class Topology:
    qubits: int
    edges: EdgeList
    topology: str  # short shape name kept in the model's "topology"
    description: str
    heavy_hex: bool  # an induced region of the heavy-hex lattice


# Row spans (first and last column per row) of the heavy-hex device regions.
# 27 qubits: two hexagons side by side, the rows shifted by one column, with
# every bridge that touches them (28 edges). 33 qubits: the same rows two
# columns longer at both outer ends (34 edges).
HEAVY_HEX_27_ROWS = {0: (-1, 8), 1: (0, 9)}
HEAVY_HEX_33_ROWS = {0: (-3, 8), 1: (0, 11)}


def permutation_topology(name: str) -> Topology:
    match = re.search(r"_(\d+)q(L|O|_[a-z]+)_", name)
    if match is None:
        raise ValueError(f"no topology rule for permutation model {name}")
    qubits = int(match.group(1))
    kind = match.group(2)
    if kind in ("L", "O"):
        edges = graphs.line(qubits) if kind == "L" else graphs.ring(qubits)
        shape = "line" if kind == "L" else "ring"
        heavy_hex = graphs.heavy_hex_embedding(qubits, edges) is not None
        return Topology(qubits, edges, kind, f"{qubits}-qubit {shape}", heavy_hex)
    rows = {27: HEAVY_HEX_27_ROWS, 33: HEAVY_HEX_33_ROWS}.get(qubits)
    if rows is None:
        raise ValueError(f"no heavy-hex region for {qubits} qubits")
    sites, edges = graphs.heavy_hex_region(rows)
    if len(sites) != qubits:
        raise ValueError(f"heavy-hex region has {len(sites)} qubits, expected {qubits}")
    return Topology(qubits, edges, "heavy_hex", f"{qubits}-qubit heavy-hex region, {len(edges)} edges", True)


def tree_shape_of_name(name: str) -> Tuple[int, str]:
    """(qubits, shape) from a Clifford or Pauli-network model name: "vec_ft_9qH3_v1" -> (9, "H3")."""
    match = re.search(r"(\d+)q_?([LTYH]\d?)(?:_|$)", name)
    if match is None:
        raise ValueError(f"no tree shape in model name {name}")
    return int(match.group(1)), match.group(2)


def tree_topology(qubits: int, shape: str) -> Topology:
    kind, variant = shape[0], int(shape[1:] or "1")
    if kind == "L":
        if variant != 1:
            raise ValueError("lines have no variants")
        edges, description = graphs.line(qubits), f"{qubits}-qubit line"
    elif kind == "T":
        arms = {1: (1, 1, qubits - 3), 2: (1, 2, qubits - 4)}.get(variant)
        if arms is None or min(arms) < 1:
            raise ValueError(f"no T variant {variant} on {qubits} qubits")
        edges, description = graphs.spider(arms), f"T-shaped tree, arms {_arms_text(arms)}"
    elif kind == "Y":
        arms = _nth(balanced_spiders(qubits), variant, shape, qubits)
        edges, description = graphs.spider(arms), f"Y-shaped tree, arms {_arms_text(arms)}"
    elif kind == "H":
        left, connector, right = _nth(h_shapes(qubits), variant, shape, qubits)
        edges = graphs.double_spider(left, connector, right)
        description = (f"H-shaped tree, arms {_arms_text(left)} and {_arms_text(right)},"
                       f" branch qubits {connector} edges apart")
    else:
        raise ValueError(f"unknown tree shape {shape}")
    if not graphs.is_tree(qubits, edges):
        raise ValueError(f"shape {shape} on {qubits} qubits is not a tree")
    heavy_hex = graphs.heavy_hex_embedding(qubits, edges) is not None
    return Topology(qubits, edges, shape, description, heavy_hex)


def _arms_text(arms) -> str:
    return ", ".join(str(a) for a in arms)


def _nth(options: List, variant: int, shape: str, qubits: int):
    if not 1 <= variant <= len(options):
        raise ValueError(f"no shape {shape} on {qubits} qubits")
    return options[variant - 1]


def balanced_spiders(qubits: int) -> List[Tuple[int, int, int]]:
    """Arm lengths (a <= b <= c, a + b + c = qubits - 1), most balanced first.

    Written with the two longest arms first, so that they form the line of
    the spider's numbering.
    """
    total = qubits - 1
    splits = [(a, b, total - a - b) for a in range(1, total) for b in range(a, total)
              if total - a - b >= b]
    splits.sort(key=lambda arms: (arms[2] - arms[0], arms))
    return [(c, b, a) for a, b, c in splits]


def h_shapes(qubits: int) -> List[Tuple[Tuple[int, int], int, Tuple[int, int]]]:
    """Double spiders ((a1, a2), connector, (b1, b2)) on `qubits` qubits, heavy-hex connectors only.

    A connector runs through one bridge (2 edges) or along a row between two
    branch qubits four columns apart (4 edges). Ordered by connector, then the
    longest arm, then the arms themselves.
    """
    shapes = []
    for connector in (2, 4):
        arm_total = qubits - connector - 1
        pairs = [(a, b) for a in range(1, arm_total) for b in range(a, arm_total)]
        for left, right in combinations_with_replacement(pairs, 2):
            if sum(left) + sum(right) == arm_total:
                shapes.append((connector, max(left + right), left, right))
    shapes.sort()
    # The longer arms go on the spine of the numbering.
    return [((left[1], left[0]), connector, (right[1], right[0])) for connector, _, left, right in shapes]


def topology_of(family: str, name: str) -> Topology:
    if family == "permutation":
        return permutation_topology(name)
    qubits, shape = tree_shape_of_name(name)
    return tree_topology(qubits, shape)


def heavy_hex_sites(topology: Topology) -> Optional[List[graphs.LatticeSite]]:
    return graphs.heavy_hex_embedding(topology.qubits, topology.edges)
