"""A short tour of korvex: one small problem per class, with the circuit it returns."""

from __future__ import annotations

import random
import time

import korvex


def section(title: str) -> None:
    print(f"\n== {title}")


def show(call, describe) -> None:
    start = time.perf_counter()
    try:
        result = call()
    except (RuntimeError, NotImplementedError) as error:
        print(f"   {type(error).__name__}: {error}")
        return
    print(f"   {describe(result)}  ({(time.perf_counter() - start) * 1e3:.1f} ms)")


def line_distances(n: int) -> list[list[int]]:
    return [[abs(i - j) for j in range(n)] for i in range(n)]


def main() -> None:
    rng = random.Random(1)

    section("LinearFunctionSynthesis: a 3-qubit invertible matrix over GF(2) as CNOTs on model 0")
    matrix = [1, 1, 0, 0, 1, 0, 0, 1, 1]  # row-major
    synthesis = korvex.LinearFunctionSynthesis()
    show(lambda: synthesis.run(0, 10, [float(v) for v in matrix]), lambda gates: f"{len(gates)} CNOTs: {gates}")

    section("CircuitRouting.route: a 6-qubit circuit on a line of 6 qubits")
    n = 6
    circuit = [(0, tuple(rng.sample(range(n), 2))) for _ in range(12)]
    router = korvex.CircuitRouting()
    coupling = [(i, i + 1) for i in range(n - 1)]
    show(
        lambda: router.route(circuit, 4, coupling, line_distances(n), {}, ["n_cnots", "layers"], n),
        lambda result: f"{len(result[0])} gates after routing, final layout {result[1][2]}",
    )

    section("CircuitRouting.transpile: the same circuit with a layout search")
    show(
        lambda: router.transpile(circuit, 4, 2, 1, 1, [list(range(n))], coupling, line_distances(n), {}, ["n_cnots"], n, 1),
        lambda result: f"{len(result[0])} gates, start layout {result[1][0]}",
    )

    section("Configurable classes through the companion package korvex_zoo")
    try:
        import korvex_zoo  # type: ignore[import-not-found]
    except ImportError:
        print("   the companion package is not installed")
        return
    for family in korvex_zoo.FAMILIES:
        names = [row[1] for row in korvex_zoo.list_models(family)]
        print(f"   {family}: {len(names)} models, e.g. {', '.join(names[:3])}")

    section("PermutationSynthesis: reverse the 8-qubit line (model permutation_sb3_8qL_v1)")
    show(
        lambda: korvex_zoo.permutation_synthesis().run("permutation_sb3_8qL_v1", 10, list(range(7, -1, -1))),
        lambda swaps: f"{len(swaps)} swaps: {swaps}",
    )

    try:
        from qiskit.quantum_info import Clifford, random_clifford
    except ImportError:
        print("\n   (install qiskit to see Clifford synthesis from Qiskit objects)")
        return
    section("CliffordSynthesis via Qiskit: a random 3-qubit Clifford on a line (model mc_ft_3qL_v2)")

    def clifford_case():
        target = random_clifford(3, seed=7)
        circuit = korvex_zoo.synthesize_clifford("mc_ft_3qL_v2", target, num_runs=20)
        assert Clifford(circuit) == target
        return circuit

    show(clifford_case, lambda circuit: f"{circuit.count_ops().get('cx', 0)} CNOTs, depth {circuit.depth()}, checked by Qiskit")


if __name__ == "__main__":
    main()
