"""Losses shared by the families' trainers."""

from __future__ import annotations

import torch


def set_valued_loss(logits: torch.Tensor, good: torch.Tensor) -> torch.Tensor:
    """Mean of -log(total probability of the good actions) over the batch.

    `good` is a boolean [batch, actions] mask with at least one good action per
    row. Unlike cross-entropy against one chosen optimal action, this leaves the
    network free to split probability among all optimal actions, so it is not
    asked to learn an arbitrary tie-break.
    """
    masked = logits.masked_fill(~good, float("-inf"))
    return (torch.logsumexp(logits, dim=1) - torch.logsumexp(masked, dim=1)).mean()
