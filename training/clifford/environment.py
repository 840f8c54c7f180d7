"""The tableau environment of `CliffordSynthesis`, batched in numpy, exactly as
the engine steps it: a drawn valid permutation k of the cells and a fair coin
for the side; the policy sees the codes relabelled by k (obs[i] =
codes[perm_k[i]]) and, on an inverse-side step, their inverse view; output t
means action act_perms[k][t] (the last output is the no-op) and is applied on
the column side, or on the row side for an inverse-side step.

States are uint8 block codes [batch, n * n], row-major cells. The generator's
stream is not reproduced (the engine seeds from the operating system); every
other detail is, and the parity tests hold the two together."""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

import numpy as np

from training.catalogue import REPOSITORY, family_entries

FAMILY = "clifford"
KINDS = {"h": 0, "s": 1, "cx": 2}
# The cost that ranks circuits here: one CNOT outweighs any single-qubit gates around it.
CX_COST = 100


def _bits_table(function) -> np.ndarray:
    """A 16-entry table of a block map given on (m11, m12, m21, m22)."""
    table = np.zeros(16, dtype=np.uint8)
    for code in range(16):
        m11, m12, m21, m22 = (code >> 3) & 1, (code >> 2) & 1, (code >> 1) & 1, code & 1
        a, b, c, d = function(m11, m12, m21, m22)
        table[code] = 8 * a + 4 * b + 2 * c + d
    return table


H_COLUMN = _bits_table(lambda a, b, c, d: (b, a, d, c))
S_COLUMN = _bits_table(lambda a, b, c, d: (a ^ b, b, c ^ d, d))
H_ROW = _bits_table(lambda a, b, c, d: (c, d, a, b))
S_ROW = _bits_table(lambda a, b, c, d: (a, b, c ^ a, d ^ b))
INVERSE_CODE = _bits_table(lambda a, b, c, d: (d, b, c, a))


def _zoo():
    try:
        import korvex_zoo
    except ImportError:
        sys.path.insert(0, str(REPOSITORY / "python"))
        import korvex_zoo
    return korvex_zoo


@dataclass(frozen=True)
class ModelSpec:
    """One Clifford model of the zoo with the tables its environment needs."""

    model_id: int  # position in the catalogue
    name: str
    qubits: int
    topology: str
    edges: np.ndarray  # [E, 2] coupling map
    kinds: np.ndarray  # [actions], 0 h, 1 s, 2 cx
    first: np.ndarray  # [actions] q0
    second: np.ndarray  # [actions] q1 (q0 for single-qubit gates)
    valid_perms: np.ndarray  # [m, n * n] cell permutations
    act_perms: np.ndarray  # [m, actions]
    transpose: np.ndarray  # [n * n], entry l * n + m is m * n + l
    step_limit: int

    @property
    def action_count(self) -> int:
        return int(len(self.kinds))

    @property
    def outputs(self) -> int:
        """Network outputs: the actions and the no-op."""
        return self.action_count + 1

    @property
    def cells(self) -> int:
        return self.qubits * self.qubits

    @property
    def costs(self) -> np.ndarray:
        return np.where(self.kinds == KINDS["cx"], CX_COST, 1)

    def gate(self, action: int) -> Tuple[str, Tuple[int, int]]:
        """The record an action becomes: (name, (q0, q1)), q1 = 0 for one-qubit gates."""
        kind = int(self.kinds[action])
        name = ("h", "s", "cx")[kind]
        return name, (int(self.first[action]), int(self.second[action]) if kind == 2 else 0)


def model_names() -> List[str]:
    return [entry.name for entry in family_entries(FAMILY)]


def model_spec(model_id: int) -> ModelSpec:
    name = model_names()[model_id]
    zoo_model = _zoo().default_zoo().model(name, FAMILY)
    n = zoo_model.qubits
    gates = list(zoo_model.act_gates)
    kinds = np.array([KINDS[gate] for gate, _ in gates], dtype=np.int64)
    first = np.array([qubits[0] for _, qubits in gates], dtype=np.int64)
    second = np.array([qubits[-1] for _, qubits in gates], dtype=np.int64)
    cells = np.arange(n * n)
    return ModelSpec(model_id=model_id, name=name, qubits=n, topology=zoo_model.topology,
                     edges=np.array(zoo_model.coupling_map, dtype=np.int64).reshape(-1, 2), kinds=kinds,
                     first=first, second=second,
                     valid_perms=np.array(zoo_model.valid_perms, dtype=np.int64).reshape(-1, n * n),
                     act_perms=np.array(zoo_model.act_perms, dtype=np.int64).reshape(-1, len(gates)),
                     transpose=(cells % n) * n + cells // n, step_limit=zoo_model.default_n_steps)


def identity_codes(n: int, count: int = 1) -> np.ndarray:
    codes = np.zeros((count, n * n), dtype=np.uint8)
    codes[:, np.arange(n) * (n + 1)] = 9
    return codes


def is_identity(codes: np.ndarray, n: int) -> np.ndarray:
    return np.all(codes == identity_codes(n)[0][None, :], axis=1)


def apply_actions(model: ModelSpec, codes: np.ndarray, actions: np.ndarray, row_side: bool) -> None:
    """Applies action actions[b] to codes[b] in place, all on one side.

    Column side: the matrix is multiplied on the right (a gate after the
    operator is undone first); row side: on the left."""
    if len(codes) == 0:
        return
    n = model.qubits
    kind, q0, q1 = model.kinds[actions], model.first[actions], model.second[actions]
    rows = np.arange(len(codes))[:, None]
    line = np.arange(n)[None, :]
    if row_side:
        cells0, cells1 = q0[:, None] * n + line, q1[:, None] * n + line
    else:
        cells0, cells1 = line * n + q0[:, None], line * n + q1[:, None]
    x, y = codes[rows, cells0], codes[rows, cells1]
    h_table, s_table = (H_ROW, S_ROW) if row_side else (H_COLUMN, S_COLUMN)
    single = np.where(kind[:, None] == 0, h_table[x], s_table[x])
    x_mask, y_mask = (0b0011, 0b1100) if row_side else (0b1010, 0b0101)
    new_x = x ^ (y & x_mask)
    new_y = y ^ (new_x & y_mask)
    cx = kind == 2
    codes[rows, cells0] = np.where(cx[:, None], new_x, single)
    codes[rows[cx], cells1[cx]] = new_y[cx]


def shown(model: ModelSpec, codes: np.ndarray, k: np.ndarray, inverse_side: np.ndarray) -> np.ndarray:
    """What the policy sees: the codes under valid permutation k, in the inverse view on inverse-side steps."""
    obs = np.take_along_axis(codes, model.valid_perms[k], axis=1)
    inverse = INVERSE_CODE[obs[:, model.transpose]]
    return np.where(inverse_side[:, None], inverse, obs)


def inverse_of(model: ModelSpec, codes: np.ndarray) -> np.ndarray:
    """The tableau of the inverse operator."""
    return INVERSE_CODE[codes[:, model.transpose]]


def planes(obs: np.ndarray, n: int) -> np.ndarray:
    """The network input [batch, 4, n, n]: plane p holds bit p of each code minus 0.5."""
    bits = (obs[:, None, :] >> np.arange(4, dtype=np.uint8)[None, :, None]) & 1
    return (bits.astype(np.float32) - 0.5).reshape(len(obs), 4, n, n)


def successors(model: ModelSpec, codes: np.ndarray, k: np.ndarray, inverse_side: np.ndarray) -> np.ndarray:
    """[batch, actions, n * n]: the tableau after each network output but the no-op, under draws (k, side)."""
    batch, count = len(codes), model.action_count
    actions = model.act_perms[k]  # [batch, count]: output t means action act_perms[k][t]
    result = np.repeat(codes, count, axis=0)
    flat_actions = actions.reshape(-1)
    flat_side = np.repeat(inverse_side, count)
    forward = np.flatnonzero(~flat_side)
    backward = np.flatnonzero(flat_side)
    part = result[forward]
    apply_actions(model, part, flat_actions[forward], row_side=False)
    result[forward] = part
    part = result[backward]
    apply_actions(model, part, flat_actions[backward], row_side=True)
    result[backward] = part
    return result.reshape(batch, count, -1)


class Batch:
    """Attempts in flight: the tableau and both gate lists per row."""

    def __init__(self, model: ModelSpec, targets: np.ndarray) -> None:
        self.model = model
        self.codes = np.array(targets, dtype=np.uint8, copy=True).reshape(len(targets), model.cells)
        self.forward: List[List[int]] = [[] for _ in range(len(targets))]
        self.inverse_side: List[List[int]] = [[] for _ in range(len(targets))]
        self.steps = np.zeros(len(targets), dtype=np.int64)
        self.k: Optional[np.ndarray] = None
        self.side: Optional[np.ndarray] = None

    def draw(self, rows: np.ndarray, random: np.random.Generator) -> np.ndarray:
        k = random.integers(0, len(self.model.valid_perms), size=len(rows))
        return self.draw_with(rows, k, random.random(len(rows)) < 0.5)

    def draw_with(self, rows: np.ndarray, k: np.ndarray, inverse_side: np.ndarray) -> np.ndarray:
        """Steps 5-7 for `rows`: the draws, then the observation they show."""
        self.k, self.side = np.asarray(k, dtype=np.int64), np.asarray(inverse_side, dtype=bool)
        return shown(self.model, self.codes[rows], self.k, self.side)

    def apply(self, rows: np.ndarray, outputs: np.ndarray) -> None:
        """Steps 10-12: output t of the last draw, through its action permutation, on the drawn side."""
        assert self.k is not None and self.side is not None
        model = self.model
        self.steps[rows] += 1
        acting = outputs != model.action_count
        if np.any(outputs > model.action_count):
            raise AssertionError("output beyond the no-op")
        actions = model.act_perms[self.k[acting], outputs[acting]]
        acting_rows, side = rows[acting], self.side[acting]
        for row_side in (False, True):
            chosen = side == row_side
            part = self.codes[acting_rows[chosen]]
            apply_actions(model, part, actions[chosen], row_side)
            self.codes[acting_rows[chosen]] = part
        for row, action, row_side in zip(acting_rows.tolist(), actions.tolist(), side.tolist()):
            (self.inverse_side if row_side else self.forward)[row].append(action)

    def result(self, row: int) -> List[int]:
        """The actions of a finished attempt in circuit order."""
        return self.forward[row] + self.inverse_side[row][::-1]


def circuit_metrics(model: ModelSpec, actions: Sequence[int]) -> Tuple[int, int, int, int]:
    """(cx depth, cx count, depth, gate count): the key `run` keeps the smallest of."""
    level_all = [-1] * model.qubits
    level_cx = [-1] * model.qubits
    depth = cx_depth = cx_count = 0
    for action in actions:
        q0, q1 = int(model.first[action]), int(model.second[action])
        if model.kinds[action] == 2:
            cx_count += 1
            v = max(level_all[q0], level_all[q1]) + 1
            w = max(level_cx[q0], level_cx[q1]) + 1
            level_all[q0] = level_all[q1] = v
            level_cx[q0] = level_cx[q1] = w
            cx_depth = max(cx_depth, w + 1)
            depth = max(depth, v + 1)
        else:
            level_all[q0] += 1
            depth = max(depth, level_all[q0] + 1)
    return cx_depth, cx_count, depth, len(actions)


def circuit_codes(model: ModelSpec, actions: Sequence[int]) -> np.ndarray:
    """The tableau a circuit implements: its gates applied in order, each on the row side of the identity
    (a gate later in the circuit multiplies the matrix on the left)."""
    return circuits_codes(model, [actions])[0]


def circuits_codes(model: ModelSpec, circuits: Sequence[Sequence[int]]) -> np.ndarray:
    """`circuit_codes` of many circuits at once, one row each: gate t of every circuit that long is
    applied in one batched step, which checks a validation's thousands of attempts in a few hundred
    numpy calls instead of one call per gate."""
    codes = identity_codes(model.qubits, len(circuits))
    lengths = np.array([len(actions) for actions in circuits], dtype=np.int64)
    padded = np.zeros((len(circuits), int(lengths.max(initial=0))), dtype=np.int64)
    for row, actions in enumerate(circuits):
        padded[row, : len(actions)] = actions
    for t in range(padded.shape[1]):
        rows = np.flatnonzero(lengths > t)
        block = codes[rows]
        apply_actions(model, block, padded[rows, t], row_side=True)
        codes[rows] = block
    return codes


def packed_keys(codes: np.ndarray) -> np.ndarray:
    """One int64 per tableau (4 bits a cell; up to 15 cells, enough for n <= 3)."""
    shifts = (4 * np.arange(codes.shape[-1])).astype(np.int64)
    return (codes.astype(np.int64) << shifts).sum(axis=-1)


def unpack_keys(keys: np.ndarray, cells: int) -> np.ndarray:
    shifts = (4 * np.arange(cells)).astype(np.int64)
    return ((keys[:, None] >> shifts[None, :]) & 15).astype(np.uint8)


def random_cliffords(n: int, count: int, seed: int) -> np.ndarray:
    """Uniformly random Cliffords (Qiskit's sampler) as block codes [count, n * n]."""
    from qiskit.quantum_info import random_clifford

    convert = _zoo().convert
    random = np.random.default_rng(seed)
    return np.array([convert.clifford_codes(random_clifford(n, seed=int(random.integers(2**62))))
                     for _ in range(count)], dtype=np.uint8).reshape(count, n * n)
