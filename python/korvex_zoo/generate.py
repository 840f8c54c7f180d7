"""Write the zoo description: python -m korvex_zoo.generate [--check].

Reads the weight catalogue (models/catalogue.json) for the model names and
output widths of the three configurable families, builds each model's
topology, actions and symmetries, checks that every model's action count plus
the no-op equals its catalogued output width, and writes models/zoo.json.
With --check it only compares the committed file with a fresh build.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Dict, List, Optional

from . import graphs, symmetry
from .topologies import Topology, topology_of

FAMILY_DIRECTORIES = {
    "permutation": "permutation-ai-models",
    "clifford": "clifford-ai-models",
    "pauli_network": "pauli-ai-models",
}

# Symmetries per model; the zoo's graphs have at most 24, so this only guards
# against a future graph with a huge automorphism group.
MAX_SYMMETRIES = 64

# Rotations shown to a Pauli-network policy; fixed by the networks' input widths.
PAULI_HORIZON = 6

ZOO_VERSION = 1


def default_steps(family: str, qubits: int) -> int:
    """Step limit of one attempt, before training tunes it.

    Permutations: a line needs up to n (n - 1) / 2 swaps, so six per qubit
    leaves room for the small devices and for detours on the large ones.
    Cliffords: twenty-four gates per tableau cell. The limit must stay at
    least 1.5 times a trained policy's mean attempt (single-qubit gates and
    inverse-side steps included): the 6-qubit line policy averages about 200
    steps; a third of its single attempts ran out of steps at eight per cell
    (288), a fifth at twelve (432). On 8 qubits a policy's successful
    attempts, given four times that room, averaged 810 steps (8-qubit Y), so
    twelve per cell (768) cut off attempts that were slow rather than stuck:
    single attempts solved 0.21 within 768 steps, 0.31 within 1,536 and 0.34
    within 3,072. An attempt that fails costs the whole limit, so doubling
    it makes `run` on such a policy about 1.8 times slower. At twenty-four
    per cell (1,944 steps) the trained 9-qubit policies still lost slow
    attempts: single attempts on 100 uniform Cliffords solved 0.255 -> 0.293
    (9-qubit Y2), 0.370 -> 0.405 (line) and 0.425 -> 0.450 (H2) with 1.5
    times that room, and little more with twice it, so thirty-six per cell.
    Pauli networks: generous, since every rotation needs its own entangling
    gates.
    """
    if family == "permutation":
        return 6 * qubits
    if family == "clifford":
        return 36 * qubits * qubits
    return 25 * qubits * qubits


def repository_root() -> Path:
    return Path(__file__).resolve().parents[2]


def catalogue_widths(catalogue: dict) -> Dict[str, List[tuple]]:
    """Per family: (model name, output width) in catalogue order."""
    result: Dict[str, List[tuple]] = {}
    for family in catalogue["families"]:
        if family["family"] not in FAMILY_DIRECTORIES:
            continue
        entries = []
        for entry in family["entries"]:
            last_bias = [shape for name, shape in entry["tensors"] if name.endswith(".bias")][-1]
            entries.append((entry["name"], last_bias[0]))
        result[family["family"]] = entries
    return result


def model_record(family: str, name: str, outputs: int) -> dict:
    topology = topology_of(family, name)
    n = topology.qubits
    qubit_symmetries = graphs.automorphisms(n, topology.edges, MAX_SYMMETRIES)
    record: dict = {
        "model_info": {
            "model_name": name,
            "qubits": str(n),
            "topology": topology.topology,
            "coupling_map_hash": graphs.coupling_map_hash(topology.edges),
            "default_n_steps": str(default_steps(family, n)),
        },
        "description": topology.description,
        "heavy_hex": topology.heavy_hex,
        "outputs": outputs,
        "coupling_map": [list(edge) for edge in topology.edges],
    }
    if family == "permutation":
        action_count = len(topology.edges)
        record["valid_perms"] = qubit_symmetries
        record["act_perms"] = [symmetry.permutation_edge_map(topology.edges, v) for v in qubit_symmetries]
    else:
        if family == "clifford":
            actions = symmetry.clifford_actions(n, topology.edges)
            record["valid_perms"] = [symmetry.cell_permutation(s) for s in qubit_symmetries]
        else:
            actions = symmetry.pauli_actions(n, topology.edges)
            record["valid_perms"] = qubit_symmetries
            record["model_info"]["horizon"] = str(PAULI_HORIZON)
        action_count = len(actions)
        record["act_gates"] = [[gate, qubits] for gate, qubits in actions]
        record["act_perms"] = [symmetry.relabelled_action_permutation(actions, s) for s in qubit_symmetries]
    if action_count + 1 != outputs:
        raise ValueError(f"{name}: {action_count} actions and the no-op do not fill {outputs} outputs")
    return record


def build_zoo(catalogue: dict) -> dict:
    families = {}
    for family, entries in catalogue_widths(catalogue).items():
        families[family] = {
            "models_path": "/models/" + FAMILY_DIRECTORIES[family],
            "models": [model_record(family, name, outputs) for name, outputs in entries],
        }
    missing = set(FAMILY_DIRECTORIES) - set(families)
    if missing:
        raise ValueError(f"catalogue lacks the families {sorted(missing)}")
    return {
        "comment": ("Generated by python -m korvex_zoo.generate from models/catalogue.json; do not edit."
                    " Per model: the constructor's model_info (all values text), the coupling map,"
                    " act_gates (Clifford and Pauli-network models), valid_perms and act_perms."),
        "version": ZOO_VERSION,
        "families": {family: families[family] for family in FAMILY_DIRECTORIES},
    }


def to_text(zoo: dict) -> str:
    """JSON with one line per model field, so that diffs stay readable."""
    compact = lambda value: json.dumps(value, separators=(",", ":"))  # noqa: E731
    lines = ["{", f' "comment": {compact(zoo["comment"])},', f' "version": {zoo["version"]},', ' "families": {']
    family_names = list(zoo["families"])
    for family_index, family in enumerate(family_names):
        body = zoo["families"][family]
        lines.append(f'  {compact(family)}: {{"models_path": {compact(body["models_path"])}, "models": [')
        for model_index, model in enumerate(body["models"]):
            fields = [f'    {compact(key)}: {compact(value)}' for key, value in model.items()]
            closing = "   }" + ("," if model_index + 1 < len(body["models"]) else "")
            lines.append("   {")
            lines.append(",\n".join(fields))
            lines.append(closing)
        lines.append("  ]}" + ("," if family_index + 1 < len(family_names) else ""))
    lines.append(" }")
    lines.append("}")
    return "\n".join(lines) + "\n"


def main(argv: Optional[List[str]] = None) -> int:
    root = repository_root()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--catalogue", type=Path, default=root / "models" / "catalogue.json")
    parser.add_argument("--output", type=Path, default=root / "models" / "zoo.json")
    parser.add_argument("--check", action="store_true", help="fail if the output file is not up to date")
    arguments = parser.parse_args(argv)
    with arguments.catalogue.open("r", encoding="utf-8") as handle:
        text = to_text(build_zoo(json.load(handle)))
    if arguments.check:
        current = arguments.output.read_text(encoding="utf-8") if arguments.output.exists() else ""
        if current != text:
            print(f"{arguments.output} is out of date; run python -m korvex_zoo.generate", file=sys.stderr)
            return 1
        print(f"{arguments.output} is up to date")
        return 0
    arguments.output.write_text(text, encoding="utf-8")
    print(f"wrote {arguments.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
