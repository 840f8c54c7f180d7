#pragma once
/// The working state of one Pauli-network synthesis attempt: the Clifford
/// tableau still to be reduced and the rotations still to be placed, side by
/// side in one 0/1 matrix so that one set of row operations per gate updates
/// both, with the rotations' phases and their dependency graph beside it.
///
/// Meaning of a finished attempt: if the gates G_1..G_m were applied and each
/// rotation k was placed right after the gate that emitted it, on its qubit and
/// axis, as exp(-i sign_k theta_k sigma / 2), the whole gate list implements
/// C^-1 * R_{K-1} * ... * R_0 up to a layer of Pauli gates (applied last) and a
/// global phase, where R_k = exp(-i theta_k P_k / 2) for the host's rotations
/// in input order and C is the Clifford whose tableau was given. The tableau
/// carries no signs, hence the Pauli layer; the rotation signs are exact.

#include <cstdint>
#include <string>
#include <vector>

#include "common/model_config.hpp"
#include "pauli/pauli.hpp"
#include "pauli/pauli_dag.hpp"

namespace korvex::pauli {

/// Axis of an emitted single-qubit rotation.
enum class Axis : std::uint8_t { x = 0, y = 1, z = 2 };

/// One rotation placed by an action.
struct RotationEmission {
    /// The one qubit the rotation acts on.
    std::uint64_t qubit = 0;
    Axis axis = Axis::z;
    /// The rotation's index in the host's list.
    std::uint64_t rotation = 0;

    bool operator==(const RotationEmission&) const = default;
};

/// The state of one attempt. Entries of the tableau block are copied from the
/// host unchanged (0 or 1 by contract); the rotation columns are always 0 or 1.
struct PauliNetwork {
    /// n, derived from the tableau length.
    std::uint64_t num_qubits = 0;
    /// Rotation i in input order; every action updates all of them, emitted ones too.
    std::vector<PauliString> paulis;
    /// Row-major, 2n rows of `width()` bytes. Rows 0..n-1 are the X components
    /// of qubits 0..n-1, rows n..2n-1 their Z components. Columns 0..2n-1 hold
    /// the tableau, one column per generator image; column 2n + i holds rotation
    /// i. Rows are contiguous because every gate is a row operation.
    std::vector<std::uint8_t> matrix;
    /// One node per rotation not yet emitted.
    PauliDag dag;
    /// The 2n x 2n identity, the target of the tableau block.
    std::vector<std::uint8_t> identity;

    std::uint64_t width() const noexcept { return 2 * num_qubits + paulis.size(); }
    std::uint8_t entry(std::uint64_t row, std::uint64_t column) const {
        return matrix[row * width() + column];
    }
};

/// Builds the network from the row-major 2n x 2n tableau (element r * 2n + c is
/// row r, column c) and the rotation labels. A label that does not parse, a
/// tableau length other than 4n^2, or a rotation of other than n qubits is an
/// internal fault, checked in that order.
PauliNetwork new_network(std::vector<std::uint8_t> tableau, std::vector<std::string> labels);

/// Conjugates the tableau and every rotation by the action's gate (a `cx` (a, b)
/// has control a and target b). After a `cx` the rotations that have become
/// single-qubit and unblocked are emitted and returned in emission order. An
/// action qubit at or beyond n is an internal fault.
std::vector<RotationEmission> apply_action(PauliNetwork& network, const common::Action& action);

/// Emits, pass after pass until a pass emits nothing, every front rotation that
/// acts on one qubit only: its column is cleared and its node removed, which
/// may free later rotations for the next pass. A front rotation acting on no
/// qubit at all is an internal fault.
std::vector<RotationEmission> emit_rotations(PauliNetwork& network);

/// True when every rotation is placed and the tableau block is the identity.
bool is_solved(const PauliNetwork& network);

}  // namespace korvex::pauli
