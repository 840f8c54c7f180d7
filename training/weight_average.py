"""An exponential average of a network's weights, kept beside it while it trains.

The trainers learn at a fixed or slowly falling rate from labels that follow a
moving policy, so the weights wander around a plateau; their average sits
nearer its middle. The trainers validate both and keep the better."""

from __future__ import annotations

import copy
from typing import Dict, Optional

import torch


class WeightAverage:
    def __init__(self, network: torch.nn.Module, decay: float, saved: Optional[Dict[str, torch.Tensor]] = None):
        self.decay = decay
        self.module = copy.deepcopy(network)
        if saved is not None:
            self.module.load_state_dict(saved)

    def update(self, network: torch.nn.Module) -> None:
        """Moves the average to decay * average + (1 - decay) * weights."""
        with torch.no_grad():
            for mean, value in zip(self.module.parameters(), network.parameters()):
                mean.lerp_(value, 1.0 - self.decay)

    def state_dict(self) -> Dict[str, torch.Tensor]:
        # The tensors share storage with the average, so a checkpoint always saves its current values.
        return self.module.state_dict()


def weight_average(network: torch.nn.Module, decay: float,
                   saved: Optional[Dict[str, torch.Tensor]]) -> Optional[WeightAverage]:
    """The average a run keeps (`saved` when it resumes one), or None when `decay` is 0."""
    return WeightAverage(network, decay, saved) if decay > 0 else None
