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


def distillation(logits: torch.Tensor, teacher: torch.Tensor, left_out: torch.Tensor) -> torch.Tensor:
    """Mean KL(teacher || network) over the batch, the teacher's distribution taken without the
    outputs of the boolean [batch, outputs] mask `left_out` (renormalised over the others)."""
    log_target = torch.log_softmax(teacher.masked_fill(left_out, float("-inf")), dim=1)
    return (log_target.exp() * (log_target.clamp_min(-1e9) - torch.log_softmax(logits, dim=1))).sum(dim=1).mean()
