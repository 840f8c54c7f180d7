"""The weight catalogue (models/catalogue.json): where each embedded file lives
and which tensors, in which order and shapes, it must hold."""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Tuple

REPOSITORY = Path(__file__).resolve().parents[1]
MODELS = REPOSITORY / "models"
CHECKPOINTS = Path(__file__).resolve().parent / "checkpoints"


@dataclass(frozen=True)
class CatalogueEntry:
    """One embedded weight file."""

    family: str
    directory: str
    name: str
    tensors: Tuple[Tuple[str, Tuple[int, ...]], ...]

    @property
    def relative_path(self) -> str:
        """The key of the file in the manifest, relative to models/."""
        return f"{self.directory}/{self.name}.safetensors"

    def committed_path(self, models: Path = MODELS) -> Path:
        return models / self.relative_path

    def shapes(self) -> Dict[str, Tuple[int, ...]]:
        return dict(self.tensors)


def load_catalogue(models: Path = MODELS) -> Dict[str, List[CatalogueEntry]]:
    """Family name to its entries, in catalogue order."""
    with (models / "catalogue.json").open("r", encoding="utf-8") as handle:
        catalogue = json.load(handle)
    families: Dict[str, List[CatalogueEntry]] = {}
    for family in catalogue["families"]:
        families[family["family"]] = [
            CatalogueEntry(
                family=family["family"],
                directory=family["directory"],
                name=entry["name"],
                tensors=tuple((name, tuple(shape)) for name, shape in entry["tensors"]),
            )
            for entry in family["entries"]
        ]
    return families


def family_entries(family: str, models: Path = MODELS) -> List[CatalogueEntry]:
    families = load_catalogue(models)
    if family not in families:
        raise KeyError(f"no family {family!r} in the catalogue")
    return families[family]
