"""Synthesis with the zoo's models, from Qiskit objects to Qiskit circuits.

Each family's korvex object is configured once per process with every model
of the zoo. Results come back as circuits on the model's own qubits 0..n-1
that implement exactly what was asked for, Pauli frame included.
"""

from __future__ import annotations

from functools import lru_cache
from typing import Any, Sequence, Tuple

from . import convert
from .zoo import default_zoo, synthesis_instance


@lru_cache(maxsize=None)
def _instance(family: str):
    return synthesis_instance(family)


def _run(family: str, model: str, num_runs: int, *arguments):
    instance = _instance(family)
    if num_runs == 1:
        return instance.synthesize(model, *arguments)
    return instance.run(model, num_runs, *arguments)


def synthesize_permutation(model: str, permutation: Any, num_runs: int = 1):
    """A swap circuit on the model's coupling map equal to the permutation (PermutationGate or list)."""
    data = convert.permutation_data(permutation)
    return convert.swap_circuit(_run("permutation", model, num_runs, data), len(data))


def synthesize_clifford(model: str, clifford: Any, num_runs: int = 1):
    """An h, s, cx circuit on the model's coupling map implementing the Clifford exactly."""
    from qiskit.quantum_info import Clifford

    clifford = Clifford(clifford)
    records = _run("clifford", model, num_runs, convert.clifford_codes(clifford))
    return convert.clifford_circuit(records, clifford)


def synthesize_pauli_network(model: str, rotations: Sequence[Tuple[Any, Any]], clifford: Any = None,
                             num_runs: int = 1):
    """A circuit applying the rotations exp(-i angle P / 2) in order, then the Clifford.

    `rotations` are (label or Pauli, angle) pairs; an angle may be a Qiskit
    parameter. Without a Clifford the identity is used.
    """
    from qiskit.quantum_info import Clifford

    qubits = default_zoo().model(model, "pauli_network").qubits
    clifford = Clifford(clifford) if clifford is not None else Clifford.from_label("I" * qubits)
    tableau, labels = convert.pauli_network_input([label for label, _ in rotations], clifford)
    records = _run("pauli_network", model, num_runs, tableau, labels)
    return convert.pauli_network_circuit(records, [angle for _, angle in rotations], clifford)


@lru_cache(maxsize=None)
def _linear_function_instance():
    import korvex

    return korvex.LinearFunctionSynthesis()


def synthesize_linear_function(model_id: int, function: Any, num_runs: int = 1):
    """A CX circuit implementing the linear function with the built-in model `model_id`."""
    data = convert.linear_function_data(function)
    instance = _linear_function_instance()
    pairs = instance.synthesize(model_id, data) if num_runs == 1 else instance.run(model_id, num_runs, data)
    return convert.linear_function_circuit(pairs, len(convert.linear_function_matrix(data)))
