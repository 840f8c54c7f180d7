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

    section("Configurable classes: models are described by the host (see the companion package)")
    try:
        import korvex_zoo  # type: ignore[import-not-found]
    except ImportError:
        print("   the companion package is not installed")
        return
    print(f"   companion models: {', '.join(korvex_zoo.__all__) if hasattr(korvex_zoo, '__all__') else 'available'}")


if __name__ == "__main__":
    main()
