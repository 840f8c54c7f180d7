"""The teacher: a state-only rule the policy can imitate step by step.

Every swap changes each of its two tokens' distances to their targets by one
hop (the coupling maps here are bipartite), so a swap that brings both tokens
closer ("happy") is never wasted: on a line the adjacent inverted pairs play
that part, and only they keep the swap count at the number of inversions.
Among happy swaps the rule prefers those that move the farthest token, the
critical path of the remaining depth, which is what lets the swaps chosen one
at a time pack into few layers (odd-even transposition sort's behaviour on a
line and ring).

The rule is applied to the relabelled state the policy sees, so its actions
are already in the policy's frame: the symmetries are automorphisms of the
coupling map and preserve every distance."""

from __future__ import annotations

import numpy as np

from training.permutation.environment import ModelSpec


def good_actions(model_entry: ModelSpec, relabelled: np.ndarray) -> np.ndarray:
    """Boolean [batch, E + 1]: the teacher's equally good actions per state (never the no-op
    unless the state is solved)."""
    D = model_entry.distances
    x, y = model_entry.edges[:, 0], model_entry.edges[:, 1]
    tokens_x = relabelled[:, x]  # [B, E]
    tokens_y = relabelled[:, y]
    dx = D[x[None, :], tokens_x]
    dy = D[y[None, :], tokens_y]
    nx = D[y[None, :], tokens_x]
    ny = D[x[None, :], tokens_y]
    delta = nx + ny - dx - dy
    happy = delta < 0
    if model_entry.is_line:
        # A line can run out of happy swaps while inversions remain ([3, 1, 0, 2]),
        # and every swap of an adjacent inverted pair is one fewer to go.
        happy = np.where(x < y, tokens_x > tokens_y, tokens_x < tokens_y)
    big = int(D.max()) + 1
    urgency = np.maximum(np.where(nx < dx, dx, 0), np.where(ny < dy, dy, 0))
    good = np.zeros((relabelled.shape[0], model_entry.actions), dtype=bool)
    any_happy = happy.any(axis=1)
    happy_urgency = np.where(happy, urgency, -1)
    best_happy = happy_urgency.max(axis=1, keepdims=True)
    good[:, :-1] = np.where(any_happy[:, None], happy & (happy_urgency == best_happy), False)
    # With no happy swap, the token nearest home among those that can get closer
    # moves on, so a token keeps moving until it arrives; preferring the farthest
    # one instead lets two tokens trade places back and forth forever.
    nearness = np.minimum(np.where(nx < dx, dx, big), np.where(ny < dy, dy, big))
    neutral = (delta == 0) & (nearness < big)
    neutral_score = np.where(neutral, -nearness, -big - 1)
    last = neutral & (neutral_score == neutral_score.max(axis=1, keepdims=True))
    good[:, :-1] |= np.where(any_happy[:, None], False, last)
    done = ~good[:, :-1].any(axis=1)
    good[done, -1] = True
    return good
