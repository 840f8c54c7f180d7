"""Qiskit as the classical baseline: routing a synthesized circuit onto a coupling map, exactly.

Synthesis methods without connectivity (Qiskit's PMH, Clifford and
Pauli-network synthesis) are routed with SABRE from the trivial layout. SABRE
leaves the qubits permuted; the permutation is undone with Qiskit's token
swapper, so the routed circuit implements the target itself, as the module's
circuits do. Swaps are then written as three CNOTs and Qiskit's commutative
cancellation tidies the result.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Sequence, Tuple

Edge = Tuple[int, int]


def coupling_map(edges: Sequence[Edge]):
    from qiskit.transpiler import CouplingMap

    both = sorted({(a, b) for a, b in edges} | {(b, a) for a, b in edges})
    return CouplingMap(both)


def sabre_route(circuit, edges: Sequence[Edge], seed: int, trials: int):
    """SABRE routing from the trivial layout; returns (routed circuit, final layout as a list)."""
    from qiskit.transpiler import Layout, PassManager
    from qiskit.transpiler.passes import ApplyLayout, EnlargeWithAncilla, FullAncillaAllocation, SabreSwap, SetLayout

    cmap = coupling_map(edges)
    layout = Layout({qubit: index for index, qubit in enumerate(circuit.qubits)})
    manager = PassManager([
        SetLayout(layout),
        FullAncillaAllocation(cmap),
        EnlargeWithAncilla(),
        ApplyLayout(),
        SabreSwap(cmap, heuristic="decay", seed=seed, trials=trials),
    ])
    routed = manager.run(circuit)
    final = manager.property_set["final_layout"]
    n = routed.num_qubits
    if final is None:
        return routed, list(range(n))
    # final[virtual] = physical: where the state that started on wire i ends.
    return routed, [final[routed.qubits[i]] for i in range(n)]


def restore_permutation(routed, ends: Sequence[int], edges: Sequence[Edge], seed: int) -> None:
    """Appends swaps that bring the state that ended on wire ends[i] back to wire i."""
    import rustworkx as rx
    from qiskit.transpiler.passes.routing.algorithms import ApproximateTokenSwapper

    # Fixed points too: the swapper may move a token that the mapping leaves out anywhere.
    mapping = {int(end): start for start, end in enumerate(ends)}
    if all(end == start for end, start in mapping.items()):
        return
    graph = rx.PyGraph()
    graph.add_nodes_from(range(routed.num_qubits))
    graph.add_edges_from_no_data([tuple(edge) for edge in edges])
    for a, b in ApproximateTokenSwapper(graph, seed=seed).map(mapping, trials=4):
        routed.swap(a, b)


def simplify(circuit):
    """Swaps as three CNOTs, then Qiskit's inverse and commutative cancellation to a fixed point."""
    from qiskit.circuit.library import CXGate, CZGate, HGate, SdgGate, SGate, SXdgGate, SXGate
    from qiskit.transpiler import PassManager
    from qiskit.transpiler.passes import CommutativeCancellation, InverseCancellation

    expanded = circuit.decompose(gates_to_decompose=["swap"])
    # The cheap inverse pass first: commutative cancellation alone is several times slower.
    manager = PassManager([
        InverseCancellation([CXGate(), CZGate(), HGate(), (SGate(), SdgGate()), (SXGate(), SXdgGate())]),
        CommutativeCancellation(),
    ])
    previous = None
    while previous is None or expanded.size() < previous:
        previous = expanded.size()
        expanded = manager.run(expanded)
    return expanded


def route_exactly(circuit, edges: Sequence[Edge], seed: int, trials: int):
    """The circuit routed onto `edges` from the trivial layout, implementing the same operator."""
    routed, ends = sabre_route(circuit, edges, seed, trials)
    restore_permutation(routed, ends, edges, seed)
    return simplify(routed)


def two_qubit_gates(circuit) -> List[Tuple[str, Tuple[int, int]]]:
    gates = []
    for instruction in circuit.data:
        if len(instruction.qubits) == 2:
            a, b = (circuit.find_bit(q).index for q in instruction.qubits)
            gates.append((instruction.operation.name, (a, b)))
        elif len(instruction.qubits) > 2 and instruction.operation.name != "barrier":
            raise ValueError(f"unexpected {instruction.operation.name} on {len(instruction.qubits)} qubits")
    return gates


def cnot_list(circuit) -> List[Edge]:
    """(control, target) of every CNOT of a CNOT-only circuit, in time order."""
    cnots = []
    for instruction in circuit.data:
        name = instruction.operation.name
        if name == "barrier":
            continue
        if name != "cx":
            raise ValueError(f"expected only cx gates, found {name}")
        control, target = (circuit.find_bit(q).index for q in instruction.qubits)
        cnots.append((control, target))
    return cnots


def uncoupled(gates: Sequence[Tuple[str, Tuple[int, int]]], edges: Sequence[Edge]) -> Optional[Tuple[str, Tuple[int, int]]]:
    """The first two-qubit gate on a pair that is not coupled, or None."""
    allowed = {(a, b) for a, b in edges} | {(b, a) for a, b in edges}
    for gate in gates:
        if gate[1] not in allowed:
            return gate
    return None


def metrics_of(circuit) -> Dict[str, float]:
    """CNOT count (every two-qubit gate, a swap as three) and CNOT depth of a routed circuit."""
    from .common import cx_depth

    gates = two_qubit_gates(circuit)
    pairs: List[Edge] = []
    for name, pair in gates:
        pairs.extend([pair] * (3 if name == "swap" else 1))
    return {"cx_count": float(len(pairs)), "cx_depth": float(cx_depth(pairs))}
