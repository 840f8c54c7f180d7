#pragma once
/// Pauli strings in symplectic form with a phase: the rotations of a Pauli
/// network while synthesis conjugates them gate by gate.

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace korvex::pauli {

/// The operator (-i)^phase * prod_q Z_q^z[q] X_q^x[q], with the Z factor to the
/// left of the X factor on every qubit, so that z and x both set is Z X = iY.
/// Qubit 0 is the rightmost letter of the label it was parsed from.
struct PauliString {
    /// Z component of each qubit.
    std::vector<std::uint8_t> z;
    /// X component of each qubit; same length as `z`.
    std::vector<std::uint8_t> x;
    /// Exponent of the factor (-i)^phase, always in 0..3. Not the label's
    /// coefficient: every Y letter adds 1 (Y = (-i) Z X).
    std::int32_t phase = 0;

    std::uint64_t num_qubits() const noexcept { return z.size(); }

    /// Conjugation P -> G P G^dagger by the gate of an action.
    void apply_h(std::uint64_t q);
    void apply_s(std::uint64_t q);
    void apply_sx(std::uint64_t q);
    /// CNOT with control `a` and target `b`: X_a -> X_a X_b, Z_b -> Z_a Z_b.
    void apply_cx(std::uint64_t a, std::uint64_t b);

    /// Number of qubits that carry a Y (both bits set).
    std::uint64_t y_count() const noexcept;
    /// Sign of the Hermitian operator this string stands for: -1 when its
    /// coefficient in front of the X/Y/Z letters is -1, +1 otherwise
    /// (imaginary coefficients included).
    std::int8_t rotation_sign() const noexcept;

    bool operator==(const PauliString&) const = default;
};

/// Parses a label matching ^[+-]?[ij1]?[IXYZ]*$, for example "-iXZY"; anything
/// else fails with "Pauli string label is not valid.".
Result<PauliString> from_label(std::string_view label);

/// True when the two strings anticommute, counted over the qubits both have.
bool anticommutes(const PauliString& a, const PauliString& b) noexcept;

}  // namespace korvex::pauli
