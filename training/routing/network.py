"""The routing policy as a torch module, in the engine's arithmetic: the hidden
layer reads only the sign of each feature, ties go to the lower slot."""

from __future__ import annotations

from typing import Dict

import torch

FEATURES, HIDDEN, SLOTS, LAYERS = 128, 256, 16, 8


class RoutingNetwork(torch.nn.Module):
    def __init__(self) -> None:
        super().__init__()
        self.W1 = torch.nn.Parameter(torch.zeros(FEATURES, HIDDEN))
        self.b1 = torch.nn.Parameter(torch.zeros(HIDDEN))
        self.W2 = torch.nn.Parameter(torch.zeros(HIDDEN, SLOTS))
        self.b2 = torch.nn.Parameter(torch.zeros(SLOTS))

    def forward(self, features: torch.Tensor) -> torch.Tensor:
        """Slot scores for rows of raw features (only their signs are read)."""
        hidden = torch.relu(self.b1 + torch.sign(features) @ self.W1)
        return self.b2 + hidden @ self.W2

    def choose(self, features: torch.Tensor) -> torch.Tensor:
        # argmax returns the first maximum, the engine's lower-slot tie rule.
        return torch.argmax(self.forward(features), dim=-1)

    def tensors(self) -> Dict[str, torch.Tensor]:
        return {"b1": self.b1.detach(), "W1": self.W1.detach(), "W2": self.W2.detach(), "b2": self.b2.detach()}

    def load_tensors(self, tensors: Dict[str, torch.Tensor]) -> None:
        with torch.no_grad():
            for name, value in tensors.items():
                getattr(self, name).copy_(value)


def greedy_start(noise: float, generator: torch.Generator) -> RoutingNetwork:
    """The hand-set greedy rule (unit k weighs slot k's layers by 128..1) in the
    first 16 units, small noise everywhere, so training starts from a policy that
    already finishes circuits and the spare units have gradients."""
    network = RoutingNetwork()
    with torch.no_grad():
        network.W1.normal_(0.0, noise, generator=generator)
        network.W2.normal_(0.0, noise, generator=generator)
        for slot in range(SLOTS):
            for layer in range(LAYERS):
                network.W1[LAYERS * slot + layer, slot] = float(1 << (LAYERS - 1 - layer)) / 128.0
            network.W2[slot, slot] = 4.0
    return network
