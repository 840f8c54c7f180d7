"""The configurable families' models, taken from the companion package, and their module worker set-up."""

from __future__ import annotations

from typing import Any, FrozenSet, List, Optional, Sequence

from .common import EngineMissing, companion, is_trained

DIRECTORIES = {
    "permutation": "permutation-ai-models",
    "clifford": "clifford-ai-models",
    "pauli_network": "pauli-ai-models",
}


def models(family: str, quick_names: Sequence[str] = (), quick: bool = False,
           only: Optional[FrozenSet[str]] = None) -> List[Any]:
    """The zoo's models of the family (ZooModel records): those named in `only` when it is given, else in
    quick mode only `quick_names` (or the first), else all."""
    zoo = companion().default_zoo()
    chosen = zoo.models(family)
    if not chosen:
        raise EngineMissing(f"the zoo has no {family} models")
    if only is not None:
        return [model for model in chosen if model.name in only]
    if quick:
        picked = [model for model in chosen if model.name in quick_names]
        chosen = picked or chosen[:1]
    return chosen


def trained(family: str, name: str) -> bool:
    return is_trained(f"{DIRECTORIES[family]}/{name}.safetensors")


def setup_permutation():
    return companion().synthesis_instance("permutation")


def setup_clifford():
    return companion().synthesis_instance("clifford")


def setup_pauli_network():
    return companion().synthesis_instance("pauli_network")


def call_run(instance, name: str, num_runs: int, *data):
    return instance.run(name, num_runs, *data)
