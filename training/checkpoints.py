"""Resumable training state under training/checkpoints/ (git-ignored): the
network, the optimiser, the step counter and whatever the trainer adds. Written
atomically, so a run killed mid-write resumes from the previous checkpoint."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Any, Dict, Optional

import torch

from training.catalogue import CHECKPOINTS


# Checkpoint folder of each family under a checkpoints root, where it differs from the family's name.
FAMILY_FOLDERS = {"pauli_network": "pauli"}


def family_folder(family: str) -> str:
    return FAMILY_FOLDERS.get(family, family)


def checkpoint_path(family: str, name: str, root: Path = CHECKPOINTS) -> Path:
    return root / family / f"{name}.pt"


def save_checkpoint(path: Path, state: Dict[str, Any]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")
    torch.save(state, partial)
    partial.replace(path)


def load_checkpoint(path: Path) -> Optional[Dict[str, Any]]:
    if not path.exists():
        return None
    # Checkpoints are our own files; they hold plain Python values beside tensors.
    return torch.load(path, map_location="cpu", weights_only=False)


class CheckpointTimer:
    """Says when the next checkpoint is due: every `interval` seconds."""

    def __init__(self, interval: float) -> None:
        self.interval = interval
        self.last = time.monotonic()

    def due(self) -> bool:
        now = time.monotonic()
        if now - self.last >= self.interval:
            self.last = now
            return True
        return False
