"""The Clifford policy: a one-by-one convolution from the four bit planes to 16
channels, ReLU, channel-major flatten, then dense H1 -> tanh -> H2 -> tanh -> A.

`torch.nn.Sequential` names parameters by position, so the state dict holds
exactly the catalogued names "0.*" (convolution), "3.*", "5.*" and "7.*"."""

from __future__ import annotations

import numpy as np
import torch
from torch import nn

from training.catalogue import CatalogueEntry
from training.clifford.environment import planes
from training.policy import check_shapes


def conv_policy(qubits: int, hidden: tuple, actions: int) -> nn.Sequential:
    return nn.Sequential(
        nn.Conv2d(4, 16, kernel_size=1),
        nn.ReLU(),
        nn.Flatten(),  # [batch, 16, n, n] -> channel k of cell (i, j) at k n^2 + i n + j
        nn.Linear(16 * qubits * qubits, hidden[0]),
        nn.Tanh(),
        nn.Linear(hidden[0], hidden[1]),
        nn.Tanh(),
        nn.Linear(hidden[1], actions),
    )


def policy_for_entry(entry: CatalogueEntry) -> nn.Sequential:
    """A fresh network with the entry's catalogued shapes."""
    shapes = entry.shapes()
    qubits = int(round((shapes["3.weight"][1] // 16) ** 0.5))
    network = conv_policy(qubits, (shapes["3.weight"][0], shapes["5.weight"][0]), shapes["7.weight"][0])
    check_shapes(entry, network.state_dict())
    return network


def logits_of(network: nn.Module, obs: np.ndarray, qubits: int) -> torch.Tensor:
    return network(torch.from_numpy(planes(obs, qubits)))


def greedy_outputs(network: nn.Module, obs: np.ndarray, qubits: int) -> np.ndarray:
    """The engine's choice: the largest logit, the lowest index among equals (as argmax)."""
    with torch.no_grad():
        return logits_of(network, obs, qubits).argmax(dim=1).numpy()
