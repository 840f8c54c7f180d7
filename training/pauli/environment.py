"""The Pauli-network environment of the trainer: the engine's own network state,
observation and action application, stepped in batches through the probe
extension (training/native/pauli_probe.cpp), with the step loop of the engine's
attempt around them (a fresh uniform draw of the qubit symmetry every step,
the policy's output mapped through that symmetry's action permutation, outputs
past the action list wasting the step).

Problems are what users give: a uniformly random Clifford tableau and 4 to 32
random non-identity Pauli rotations with random signs."""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

import numpy as np

from training.catalogue import REPOSITORY

FAMILY = "pauli_network"
Problem = Tuple[List[int], List[str]]  # (flat 0/1 tableau, rotation labels)
STATUS_COLUMNS = ("solved", "steps", "cx_depth", "cx_count", "depth", "gate_count")


def _zoo():
    try:
        import korvex_zoo
    except ImportError:
        sys.path.insert(0, str(REPOSITORY / "python"))
        import korvex_zoo
    return korvex_zoo


def probe():
    try:
        import _pauli_probe
    except ImportError as error:
        raise ImportError("the Pauli trainer needs _pauli_probe: build the target pauli_probe with "
                          "-DKORVEX_BUILD_TRAINING_PROBE=ON and put its build directory on PYTHONPATH") from error
    return _pauli_probe


@dataclass(frozen=True)
class ModelSpec:
    """One Pauli-network model of the zoo with the tables of its environment."""

    model_id: int  # position in the catalogue
    name: str
    qubits: int
    edges: Tuple[Tuple[int, int], ...]
    act_gates: Tuple[Tuple[str, Tuple[int, ...]], ...]
    valid_perms: np.ndarray  # [m, n]
    act_perms: np.ndarray  # [m, actions]
    outputs: int  # network outputs: the actions and the no-op
    step_limit: int
    horizon: int

    @property
    def actions(self) -> int:
        return len(self.act_gates)

    @property
    def observation_length(self) -> int:
        n = self.qubits
        return 2 * n * (2 * n + self.horizon)

    def gate_tables(self):
        """act_gates, valid_perms and act_perms as the probe takes them."""
        return ([(name, list(qubits)) for name, qubits in self.act_gates], self.valid_perms.tolist(),
                self.act_perms.tolist())


def model_names() -> List[str]:
    from training.catalogue import family_entries

    return [entry.name for entry in family_entries(FAMILY)]


def model_spec(model_id: int) -> ModelSpec:
    name = model_names()[model_id]
    zoo_model = _zoo().default_zoo().model(name, FAMILY)
    return ModelSpec(model_id=model_id, name=name, qubits=zoo_model.qubits,
                     edges=tuple(tuple(edge) for edge in zoo_model.coupling_map),
                     act_gates=tuple((gate, tuple(qubits)) for gate, qubits in zoo_model.act_gates),
                     valid_perms=np.array(zoo_model.valid_perms, dtype=np.int64),
                     act_perms=np.array(zoo_model.act_perms, dtype=np.int64), outputs=zoo_model.outputs,
                     step_limit=zoo_model.default_n_steps, horizon=zoo_model.horizon)


def random_labels(n: int, count: int, rng: np.random.Generator) -> List[str]:
    labels: List[str] = []
    while len(labels) < count:
        letters = "".join("IXYZ"[int(v)] for v in rng.integers(0, 4, size=n))
        if set(letters) != {"I"}:
            labels.append(("-" if rng.integers(2) else "") + letters)
    return labels


def random_tableau(n: int, rng: np.random.Generator) -> List[int]:
    """The tableau of a uniformly random Clifford (signs play no part in the engine)."""
    from qiskit.quantum_info import random_clifford

    return _zoo().convert.pauli_tableau(random_clifford(n, seed=int(rng.integers(2**62))))


def random_problem(n: int, rng: np.random.Generator, low: int = 4, high: int = 32) -> Problem:
    return random_tableau(n, rng), random_labels(n, int(rng.integers(low, high + 1)), rng)


def random_problems(n: int, count: int, rotations: int, seed: int) -> List[Problem]:
    rng = np.random.default_rng(seed)
    return [(random_tableau(n, rng), random_labels(n, rotations, rng)) for _ in range(count)]


class Networks:
    """A batch of attempts in flight, one engine network per row."""

    def __init__(self, model: ModelSpec, size: int) -> None:
        self.model = model
        self.size = size
        self.handle = probe().new_batch(*model.gate_tables(), model.qubits, model.horizon,
                                        [list(edge) for edge in model.edges], size)

    def reset(self, row: int, problem: Problem) -> None:
        tableau, labels = problem
        probe().reset(self.handle, row, bytes(bytearray(tableau)), list(labels))

    def draw(self, rng: np.random.Generator) -> np.ndarray:
        """Each row's symmetry for this step, uniform like the engine's draw."""
        return rng.integers(0, len(self.model.valid_perms), size=self.size)

    def observe(self, ks: np.ndarray) -> np.ndarray:
        """uint8 [rows, observation]; remembers the draws for step()."""
        data = probe().observe(self.handle, np.ascontiguousarray(ks, dtype="<i8").tobytes())
        return np.frombuffer(data, dtype=np.uint8).reshape(self.size, self.model.observation_length)

    def step(self, outputs: np.ndarray) -> None:
        """Policy outputs under the last draws; -1 leaves a row alone."""
        probe().step(self.handle, np.ascontiguousarray(outputs, dtype="<i8").tobytes())

    def status(self) -> np.ndarray:
        """int64 [rows, 6]: solved, steps, cx depth, cx count, depth, gate count."""
        return np.frombuffer(probe().status(self.handle), dtype="<i8").reshape(self.size, len(STATUS_COLUMNS))

    def records(self, row: int) -> list:
        return probe().records(self.handle, row)

    def expert_scores(self, completions: int, seed: int, lookahead: bool = False, window: int = 0) -> np.ndarray:
        """int64 [rows, actions]: per engine action its cost plus the cheapest completion after it
        (with `lookahead`, also after each single-qubit gate; with `window` > 0, of the network cut
        to its first `window` pending rotations)."""
        data = probe().expert(self.handle, completions, seed, lookahead, window)
        return np.frombuffer(data, dtype="<i8").reshape(self.size, self.model.actions)

    def good_outputs(self, scores: np.ndarray, ks: np.ndarray, slack: int = 0,
                     single_qubit_slack: Optional[int] = None) -> np.ndarray:
        """bool [rows, outputs]: the outputs that, under each row's draw, name an action within
        `slack` of the best score (`single_qubit_slack` for h, s and sx, when given). The no-op
        output is never good."""
        best = scores.min(axis=1, keepdims=True)
        good_actions = scores <= best + slack
        if single_qubit_slack is not None:
            single = np.array([name != "cx" for name, _ in self.model.act_gates])
            good_actions &= ~single | (scores <= best + single_qubit_slack)
        mapped = np.take_along_axis(good_actions, self.model.act_perms[ks], axis=1)
        good = np.zeros((self.size, self.model.outputs), dtype=bool)
        good[:, : self.model.actions] = mapped
        return good


def observation_tensor(observations: np.ndarray):
    import torch

    return torch.from_numpy(observations.astype(np.float32))


def circuit_key(row: Sequence[int]) -> Tuple[int, int, int, int]:
    """The ranking `run` keeps the best attempt by: (cx depth, cx count, depth, gate count)."""
    return int(row[2]), int(row[3]), int(row[4]), int(row[5])
