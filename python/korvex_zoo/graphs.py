"""Coupling graphs of the model zoo, built from a few shape rules.

Every topology of the zoo comes from one of the builders here: lines, rings,
spiders (one branch qubit, three arms), double spiders (two branch qubits
joined by a connector, two arms each) and regions of a heavy-hex lattice. The
automorphism search gives the symmetries under which a policy is applied.
"""

from __future__ import annotations

import hashlib
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

Edge = Tuple[int, int]
EdgeList = List[Edge]
Permutation = List[int]


def normalized_edges(edges: Iterable[Sequence[int]]) -> List[Edge]:
    """Undirected edges as sorted (low, high) pairs, sorted, without repeats."""
    return sorted({(min(a, b), max(a, b)) for a, b in edges})


def coupling_map_hash(edges: Iterable[Sequence[int]]) -> str:
    """A digest of the undirected edge set: independent of edge order and direction."""
    text = ",".join(f"{a}-{b}" for a, b in normalized_edges(edges))
    return hashlib.sha256(text.encode("ascii")).hexdigest()[:16]


def adjacency(qubits: int, edges: Iterable[Sequence[int]]) -> List[List[int]]:
    neighbours: List[List[int]] = [[] for _ in range(qubits)]
    for a, b in normalized_edges(edges):
        neighbours[a].append(b)
        neighbours[b].append(a)
    return neighbours


def is_connected(qubits: int, edges: Iterable[Sequence[int]]) -> bool:
    if qubits == 0:
        return True
    neighbours = adjacency(qubits, edges)
    seen = {0}
    stack = [0]
    while stack:
        for other in neighbours[stack.pop()]:
            if other not in seen:
                seen.add(other)
                stack.append(other)
    return len(seen) == qubits


def is_tree(qubits: int, edges: Sequence[Sequence[int]]) -> bool:
    return len(normalized_edges(edges)) == qubits - 1 and is_connected(qubits, edges)


# --- shapes -----------------------------------------------------------------


def line(qubits: int) -> EdgeList:
    """0 - 1 - ... - (qubits - 1)."""
    return [(q, q + 1) for q in range(qubits - 1)]


def ring(qubits: int) -> EdgeList:
    """A line closed by the edge (qubits - 1, 0)."""
    return line(qubits) + [(qubits - 1, 0)]


def _chain(start: int, anchor: int, length: int) -> Tuple[EdgeList, int]:
    """An arm of `length` new qubits numbered from `start`, hanging from `anchor`."""
    edges: EdgeList = []
    previous = anchor
    for offset in range(length):
        edges.append((previous, start + offset))
        previous = start + offset
    return edges, start + length


def spider(arms: Sequence[int]) -> EdgeList:
    """One branch qubit with three arms of the given lengths (qubits excluding the branch).

    Numbering: the first arm read towards the branch, the branch, the second
    arm read away from it, then the third arm. So the first two arms form the
    line 0 .. arms[0] + arms[1], and the third arm hangs from qubit arms[0].
    """
    first, second, third = arms
    edges = line(first + second + 1)
    branch = first
    more, _ = _chain(first + second + 1, branch, third)
    return edges + more


def double_spider(left_arms: Sequence[int], connector: int, right_arms: Sequence[int]) -> EdgeList:
    """Two branch qubits `connector` edges apart, each with two further arms.

    Numbering: left_arms[0] read towards the left branch, the connector path,
    right_arms[0] read away from the right branch (one line), then the second
    arm of the left branch, then the second arm of the right branch.
    """
    spine = left_arms[0] + connector + right_arms[0] + 1
    edges = line(spine)
    left_branch = left_arms[0]
    right_branch = left_arms[0] + connector
    more_left, next_qubit = _chain(spine, left_branch, left_arms[1])
    more_right, _ = _chain(next_qubit, right_branch, right_arms[1])
    return edges + more_left + more_right


# --- heavy-hex lattice ------------------------------------------------------
#
# Rows of qubits joined left to right; between rows r and r + 1 a bridge qubit
# joins (r, c) and (r + 1, c) at every column c with c = 0 (mod 4) for even r
# and c = 2 (mod 4) for odd r. Each hexagon is then twelve qubits long, every
# row qubit at an even column has three neighbours and all others two.

LatticeSite = Tuple[str, int, int]  # ("row", r, c) or ("bridge", r, c): bridge below row r


def bridge_columns_match(row: int, column: int) -> bool:
    return column % 4 == (0 if row % 2 == 0 else 2)


def heavy_hex_region(row_spans: Dict[int, Tuple[int, int]]) -> Tuple[List[LatticeSite], EdgeList]:
    """The region made of the given row segments and every bridge touching them.

    `row_spans` maps a row to its first and last column (inclusive). A bridge
    whose other row is outside the region is kept as a dangling qubit, as on
    devices cut from the lattice. Qubits are numbered in reading order: top to
    bottom, bridges between the rows they join, left to right.
    """
    sites: List[LatticeSite] = []
    for row, (first, last) in row_spans.items():
        sites.extend(("row", row, column) for column in range(first, last + 1))
    bridges = set()
    for row, (first, last) in row_spans.items():
        for column in range(first, last + 1):
            if bridge_columns_match(row, column):
                bridges.add(("bridge", row, column))
            if bridge_columns_match(row - 1, column):
                bridges.add(("bridge", row - 1, column))
    sites.extend(bridges)
    sites.sort(key=lambda site: (2 * site[1] + (1 if site[0] == "bridge" else 0), site[2]))
    return sites, lattice_edges(sites)


def lattice_neighbours(site: LatticeSite) -> List[LatticeSite]:
    kind, row, column = site
    if kind == "bridge":
        return [("row", row, column), ("row", row + 1, column)]
    result: List[LatticeSite] = [("row", row, column - 1), ("row", row, column + 1)]
    if bridge_columns_match(row, column):
        result.append(("bridge", row, column))
    if bridge_columns_match(row - 1, column):
        result.append(("bridge", row - 1, column))
    return result


def lattice_edges(sites: Sequence[LatticeSite]) -> EdgeList:
    """The induced edges of the lattice between the given sites, in site numbering."""
    index = {site: position for position, site in enumerate(sites)}
    edges = set()
    for site, position in index.items():
        for other in lattice_neighbours(site):
            if other in index:
                edges.add((min(position, index[other]), max(position, index[other])))
    return sorted(edges)


def lattice_patch(rows: int, columns: int) -> List[LatticeSite]:
    sites, _ = heavy_hex_region({row: (0, columns - 1) for row in range(rows)})
    return sites


def heavy_hex_embedding(qubits: int, edges: Sequence[Sequence[int]],
                        rows: int = 4, columns: int = 16) -> Optional[List[LatticeSite]]:
    """Lattice sites whose induced subgraph is this graph (qubit q on site result[q]), or None.

    A depth-first search over a lattice patch; graphs of the zoo's tree sizes
    are placed in a few milliseconds.
    """
    if qubits == 0:
        return []
    neighbours = adjacency(qubits, edges)
    order = _connected_order(neighbours)
    if order is None:
        return None
    patch = lattice_patch(rows, columns)
    patch_set = set(patch)
    placement: Dict[int, LatticeSite] = {}
    used: Dict[LatticeSite, int] = {}

    def fits(qubit: int, site: LatticeSite) -> bool:
        site_neighbours = set(lattice_neighbours(site))
        for other, other_site in placement.items():
            if (other in neighbours[qubit]) != (other_site in site_neighbours):
                return False
        return True

    def extend(depth: int) -> bool:
        if depth == len(order):
            return True
        qubit, parent = order[depth]
        candidates = patch if parent is None else lattice_neighbours(placement[parent])
        for site in candidates:
            if site in patch_set and site not in used and fits(qubit, site):
                placement[qubit] = site
                used[site] = qubit
                if extend(depth + 1):
                    return True
                del placement[qubit]
                del used[site]
        return False

    if not extend(0):
        return None
    return [placement[q] for q in range(qubits)]


def _connected_order(neighbours: List[List[int]]) -> Optional[List[Tuple[int, Optional[int]]]]:
    """Breadth-first order from qubit 0, each qubit with the already placed qubit it hangs from."""
    order: List[Tuple[int, Optional[int]]] = [(0, None)]
    seen = {0}
    position = 0
    while position < len(order):
        qubit = order[position][0]
        position += 1
        for other in neighbours[qubit]:
            if other not in seen:
                seen.add(other)
                order.append((other, qubit))
    return order if len(order) == len(neighbours) else None


# --- symmetries -------------------------------------------------------------


def automorphisms(qubits: int, edges: Iterable[Sequence[int]], limit: int) -> List[Permutation]:
    """Up to `limit` permutations p with {p[a], p[b]} an edge exactly when {a, b} is one.

    The identity comes first, the rest in lexicographic order of the list p.
    The search places qubits in breadth-first order, so that each one after the
    first of its component can only go to a neighbour of its parent's image.
    """
    neighbour_lists = adjacency(qubits, edges)
    neighbours = [set(n) for n in neighbour_lists]
    degree = [len(n) for n in neighbours]
    order: List[Tuple[int, Optional[int]]] = []
    seen: set = set()
    for root in range(qubits):
        if root in seen:
            continue
        seen.add(root)
        component = [(root, None)]
        position = 0
        while position < len(component):
            qubit = component[position][0]
            position += 1
            for other in neighbour_lists[qubit]:
                if other not in seen:
                    seen.add(other)
                    component.append((other, qubit))
        order.extend(component)
    found: List[Permutation] = []
    image: List[int] = [-1] * qubits
    taken = [False] * qubits
    placed: List[int] = []

    def extend(depth: int) -> bool:
        if depth == qubits:
            found.append(list(image))
            return len(found) >= limit
        qubit, parent = order[depth]
        candidates = range(qubits) if parent is None else sorted(neighbours[image[parent]])
        for candidate in candidates:
            if taken[candidate] or degree[candidate] != degree[qubit]:
                continue
            if any((image[other] in neighbours[candidate]) != (other in neighbours[qubit]) for other in placed):
                continue
            image[qubit] = candidate
            taken[candidate] = True
            placed.append(qubit)
            if extend(depth + 1):
                return True
            placed.pop()
            taken[candidate] = False
            image[qubit] = -1
        return False

    extend(0)
    identity = list(range(qubits))
    others = sorted(p for p in found if p != identity)
    return [identity] + others[: max(limit - 1, 0)]


def inverse(permutation: Sequence[int]) -> Permutation:
    result = [0] * len(permutation)
    for position, value in enumerate(permutation):
        result[value] = position
    return result
