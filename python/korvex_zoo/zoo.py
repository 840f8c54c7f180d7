"""Loading the zoo description and configuring the module's synthesis classes from it."""

from __future__ import annotations

import json
from dataclasses import dataclass
from functools import lru_cache
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Tuple

FAMILIES = ("permutation", "clifford", "pauli_network")

_PACKAGE_DIR = Path(__file__).resolve().parent


@dataclass(frozen=True)
class ZooModel:
    """One configurable model as the zoo describes it."""

    family: str
    name: str
    qubits: int
    topology: str
    description: str
    heavy_hex: bool
    outputs: int  # network outputs: the actions and the no-op
    coupling_map: Tuple[Tuple[int, int], ...]
    model_info: Dict[str, str]  # the constructor's description, all values text
    act_gates: Optional[Tuple[Tuple[str, Tuple[int, ...]], ...]]  # None for permutation models
    valid_perms: Tuple[Tuple[int, ...], ...]
    act_perms: Tuple[Tuple[int, ...], ...]

    @property
    def default_n_steps(self) -> int:
        return int(self.model_info["default_n_steps"])

    @property
    def horizon(self) -> Optional[int]:
        value = self.model_info.get("horizon")
        return None if value is None else int(value)

    @property
    def actions(self) -> List[Tuple[str, Tuple[int, ...]]]:
        """The action list: coupling-map edges for permutation models, gates for the others."""
        if self.act_gates is None:
            return [("swap", edge) for edge in self.coupling_map]
        return list(self.act_gates)


def default_zoo_path() -> Path:
    """The description installed with the package, else the one in the source tree."""
    installed = _PACKAGE_DIR / "zoo.json"
    if installed.exists():
        return installed
    return _PACKAGE_DIR.parents[1] / "models" / "zoo.json"


class Zoo:
    """The models of the three configurable families, in catalogue order."""

    def __init__(self, description: Dict[str, Any]):
        self.version: int = description["version"]
        self._models_path: Dict[str, str] = {}
        self._models: Dict[str, List[ZooModel]] = {}
        for family in FAMILIES:
            body = description["families"][family]
            self._models_path[family] = body["models_path"]
            self._models[family] = [_model_from_record(family, record) for record in body["models"]]

    @classmethod
    def load(cls, path: Optional[Path] = None) -> "Zoo":
        with Path(path or default_zoo_path()).open("r", encoding="utf-8") as handle:
            return cls(json.load(handle))

    def models(self, family: Optional[str] = None) -> List[ZooModel]:
        families = FAMILIES if family is None else (_check_family(family),)
        return [model for name in families for model in self._models[name]]

    def model(self, name: str, family: Optional[str] = None) -> ZooModel:
        matches = [model for model in self.models(family) if model.name == name]
        if not matches:
            raise KeyError(f"no model {name!r} in the zoo")
        return matches[0]

    def models_path(self, family: str) -> str:
        return self._models_path[_check_family(family)]

    def constructor_arguments(self, family: str, names: Optional[Iterable[str]] = None) -> Dict[str, Any]:
        """Keyword arguments of the family's class for the given models (all by default)."""
        chosen = self.models(family) if names is None else [self.model(name, family) for name in names]
        arguments: Dict[str, Any] = {"model_info": [dict(model.model_info) for model in chosen]}
        if family == "permutation":
            arguments["cmap"] = {model.name: list(model.coupling_map) for model in chosen}
        else:
            arguments["act_gates"] = {model.name: [(gate, list(qubits)) for gate, qubits in model.act_gates]
                                      for model in chosen}
        arguments["valid_perms"] = {model.name: [list(p) for p in model.valid_perms] for model in chosen}
        if family != "permutation":
            arguments["act_perms"] = {model.name: [list(p) for p in model.act_perms] for model in chosen}
        arguments["models_path"] = self.models_path(family)
        return arguments


def _check_family(family: str) -> str:
    if family not in FAMILIES:
        raise ValueError(f"unknown family {family!r}; expected one of {FAMILIES}")
    return family


def _model_from_record(family: str, record: Dict[str, Any]) -> ZooModel:
    info = {str(key): str(value) for key, value in record["model_info"].items()}
    gates = record.get("act_gates")
    return ZooModel(
        family=family,
        name=info["model_name"],
        qubits=int(info["qubits"]),
        topology=info.get("topology", ""),
        description=record.get("description", ""),
        heavy_hex=bool(record.get("heavy_hex", False)),
        outputs=int(record["outputs"]),
        coupling_map=tuple((int(a), int(b)) for a, b in record["coupling_map"]),
        model_info=info,
        act_gates=None if gates is None else tuple((str(g), tuple(int(q) for q in qs)) for g, qs in gates),
        valid_perms=tuple(tuple(int(v) for v in p) for p in record["valid_perms"]),
        act_perms=tuple(tuple(int(v) for v in p) for p in record["act_perms"]),
    )


@lru_cache(maxsize=None)
def default_zoo() -> Zoo:
    return Zoo.load()


def list_models(family: Optional[str] = None) -> List[Tuple[str, str, int, str]]:
    """(family, model name, qubits, topology) of every model, or of one family."""
    return [(m.family, m.name, m.qubits, m.topology) for m in default_zoo().models(family)]


_CLASS_NAMES = {
    "permutation": "PermutationSynthesis",
    "clifford": "CliffordSynthesis",
    "pauli_network": "PauliSynthesis",
}


def synthesis_instance(family: str, names: Optional[Iterable[str]] = None, zoo: Optional[Zoo] = None):
    """A configured korvex synthesis object of the family, for the given models (all by default)."""
    import korvex

    zoo = zoo or default_zoo()
    cls = getattr(korvex, _CLASS_NAMES[_check_family(family)])
    return cls(**zoo.constructor_arguments(family, names))


def permutation_synthesis(names: Optional[Iterable[str]] = None):
    return synthesis_instance("permutation", names)


def clifford_synthesis(names: Optional[Iterable[str]] = None):
    return synthesis_instance("clifford", names)


def pauli_synthesis(names: Optional[Iterable[str]] = None):
    return synthesis_instance("pauli_network", names)
