"""Self-imitation: the policy's own attempts that went well, kept as labels.

A policy trained on an expert's labels of its own states follows them only
where the expert goes; its own successful attempts are labels of another
kind, the outputs it took from the states it reaches itself, which it can
always fit. Each family's trainer drives the attempts; this keeps their
trails and decides which one a problem keeps."""

from __future__ import annotations

import argparse
from typing import List, Optional, Protocol

import numpy as np


class Buffer(Protocol):
    def add(self, observations: np.ndarray, good: np.ndarray) -> None:
        """Appends rows of what the policy saw and the boolean masks of their good outputs."""


class Successes:
    """Per pool row, the states of the policy's attempt in progress and the outputs it took.
    A row's problem gets `best_of` attempts of the policy one after another; the one that
    solved it with the fewest CNOTs, if within `margin` times the CNOTs the expert estimated
    at its start, goes into `buffer`, each state labelled with its output. With one attempt
    the filter is the margin alone, and nearly every solved attempt of a policy near the
    classical baseline passes it; the best of several is a policy improvement, as `run`'s
    best of 10 is."""

    def __init__(self, rows: int, outputs: int, buffer: Buffer, margin: float, best_of: int = 1) -> None:
        self.outputs = outputs
        self.buffer = buffer
        self.margin = margin
        self.best_of = best_of
        self.trails: List[List[tuple]] = [[] for _ in range(rows)]
        self.estimates = np.full(rows, -1.0)
        self.attempts = np.zeros(rows, dtype=np.int64)
        self.best: List[Optional[tuple]] = [None] * rows  # (CNOTs, trail) of the row's best kept attempt
        self.kept = 0

    def begin(self, row: int, estimate: float = -1.0) -> None:
        """Starts the row's next attempt; a negative `estimate` takes the expert's first score."""
        self.trails[row] = []
        self.estimates[row] = estimate

    def step(self, row: int, best_score: int, observation: np.ndarray, output: int) -> None:
        if self.estimates[row] < 0:
            self.estimates[row] = best_score / 100  # cost units: 100 per CNOT
        self.trails[row].append((observation.copy(), int(output)))

    def finish(self, row: int, solved: bool, cx_count: int) -> bool:
        """Ends the row's attempt; True when its problem is to be attempted again."""
        trail = self.trails[row]
        if trail:
            self.attempts[row] += 1
            best = self.best[row]
            if solved and cx_count <= self.margin * self.estimates[row] and (best is None or cx_count < best[0]):
                self.best[row] = (cx_count, trail)
        again = bool(trail) and self.attempts[row] < self.best_of
        if not again:
            if self.best[row] is not None:
                kept = self.best[row][1]
                good = np.zeros((len(kept), self.outputs), dtype=bool)
                good[np.arange(len(kept)), [output for _, output in kept]] = True
                self.buffer.add(np.stack([observation for observation, _ in kept]), good)
                self.kept += 1
            self.best[row] = None
            self.attempts[row] = 0
        self.begin(row)
        return again


def add_success_arguments(parser: argparse.ArgumentParser, problem: str) -> None:
    """The options of self-imitation, as every trainer that offers it spells them; `problem` names what an
    attempt solves."""
    parser.add_argument("--success-share", type=float, default=0.0,
                        help=f"share of every batch drawn from the policy's own attempts that solved their {problem} "
                             "within --success-margin of the expert's estimate at their start, labelled with the "
                             "outputs they took")
    parser.add_argument("--success-margin", type=float, default=1.0,
                        help="CNOTs of a kept success, at most this times the expert's estimate")
    parser.add_argument("--success-best-of", type=int, default=1,
                        help=f"attempts of the policy per {problem}, of which only the best is kept as a success")
    parser.add_argument("--policy-temperature", type=float, default=0.0,
                        help="the policy's training attempts draw from its softmax at this temperature "
                             "(0: arg-max, as run takes)")
