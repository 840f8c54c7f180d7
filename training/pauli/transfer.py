"""Starting a larger model from a trained smaller one.

A 5-qubit line is the first five qubits of the 6-qubit line and of the 6-qubit
Y (the 5-qubit T of the 6-qubit T): every gate the smaller model can emit is a
gate of the larger one on the same qubits. The smaller network is embedded so
that it reads the larger observation's entries on its own qubits, and ignores
the rest, and scores its own actions where the larger model keeps them: on a
network whose extra qubits are idle the embedded policy picks what the smaller
one picks. The larger model's other actions start with no weights and the mean
bias of their gate, so cloning decides when the new qubits get work.
"""

from __future__ import annotations

from typing import Dict, List

import numpy as np
import torch

from training.pauli.environment import ModelSpec


def observation_positions(source: ModelSpec, target: ModelSpec) -> np.ndarray:
    """For every source observation entry, the target entry that shows the same tableau or rotation bit.

    Rows are the n X then the n Z components; columns the 2n tableau columns in that order,
    then the horizon's rotations."""
    if source.horizon != target.horizon:
        raise ValueError(f"{source.name} and {target.name} see different horizons")
    small, large = source.qubits, target.qubits

    def side_index(index: int) -> int:
        return index if index < small else large + (index - small)

    source_columns, target_columns = 2 * small + source.horizon, 2 * large + target.horizon
    positions = np.empty(source.observation_length, dtype=np.int64)
    for row in range(2 * small):
        for column in range(source_columns):
            mapped = side_index(column) if column < 2 * small else 2 * large + (column - 2 * small)
            positions[row * source_columns + column] = side_index(row) * target_columns + mapped
    return positions


def output_positions(source: ModelSpec, target: ModelSpec) -> np.ndarray:
    """For every source output, the target output of the same gate on the same qubits (the no-op last)."""
    where = {gate: index for index, gate in enumerate(target.act_gates)}
    missing = [gate for gate in source.act_gates if gate not in where]
    if missing or source.qubits > target.qubits:
        raise ValueError(f"{source.name} does not embed in {target.name}: "
                         f"{target.name} has no {missing[0] if missing else 'room for its qubits'}")
    return np.array([where[gate] for gate in source.act_gates] + [target.outputs - 1], dtype=np.int64)


def embed_policy(state: Dict[str, torch.Tensor], source: ModelSpec, target: ModelSpec,
                 fresh: Dict[str, torch.Tensor]) -> Dict[str, torch.Tensor]:
    """The target's state dict: `state` embedded, `fresh` (a new target network's) only for its shapes."""
    inputs, outputs = observation_positions(source, target), output_positions(source, target)
    first = torch.zeros_like(fresh["0.weight"])
    first[:, torch.from_numpy(inputs)] = state["0.weight"]
    last = torch.zeros_like(fresh["4.weight"])
    last[torch.from_numpy(outputs)] = state["4.weight"]
    last_bias = torch.empty_like(fresh["4.bias"])
    source_bias = state["4.bias"]
    by_gate: Dict[str, List[float]] = {}
    for index, (gate, _) in enumerate(source.act_gates):
        by_gate.setdefault(gate, []).append(float(source_bias[index]))
    for index, (gate, _) in enumerate(target.act_gates):
        last_bias[index] = float(np.mean(by_gate[gate]))
    last_bias[torch.from_numpy(outputs)] = source_bias
    embedded = dict(state)
    embedded.update({"0.weight": first, "4.weight": last, "4.bias": last_bias})
    return {name: tensor.clone() for name, tensor in embedded.items()}
