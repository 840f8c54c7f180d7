"""The dense policy shape shared by the linear-function, permutation and
Pauli-network families: inputs -> 512 -> act -> 256 -> act -> actions.

`torch.nn.Sequential` names its parameters by position, so the state dict holds
exactly the catalogued tensor names "0.weight", "0.bias", "2.weight", ...
"""

from __future__ import annotations

from typing import Dict, Mapping, Type

import torch
from torch import nn

from training.catalogue import CatalogueEntry


def dense_policy(inputs: int, actions: int, activation: Type[nn.Module] = nn.Tanh,
                 hidden: tuple = (512, 256)) -> nn.Sequential:
    return nn.Sequential(
        nn.Linear(inputs, hidden[0]),
        activation(),
        nn.Linear(hidden[0], hidden[1]),
        activation(),
        nn.Linear(hidden[1], actions),
    )


def policy_for_entry(entry: CatalogueEntry, activation: Type[nn.Module] = nn.Tanh) -> nn.Sequential:
    """A fresh network with the entry's catalogued shapes."""
    shapes = entry.shapes()
    first, last = shapes["0.weight"], shapes["4.weight"]
    network = dense_policy(first[1], last[0], activation, (first[0], shapes["2.weight"][0]))
    check_shapes(entry, network.state_dict())
    return network


def check_shapes(entry: CatalogueEntry, tensors: Mapping[str, torch.Tensor]) -> None:
    expected = entry.shapes()
    actual = {name: tuple(tensor.shape) for name, tensor in tensors.items()}
    if actual != expected:
        raise ValueError(f"{entry.name}: tensors {actual} differ from the catalogue's {expected}")


def exportable_tensors(network: nn.Module) -> Dict[str, torch.Tensor]:
    return {name: tensor.detach().clone() for name, tensor in network.state_dict().items()}
