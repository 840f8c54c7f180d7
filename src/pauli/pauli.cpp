#include "pauli/pauli.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "support/fault.hpp"

namespace korvex::pauli {
namespace {

constexpr const char* invalid_label = "Pauli string label is not valid.";

/// Normalised coefficient text to k, the coefficient being (-i)^k. Built once
/// on first use (the function-local static is the once-only guard) and only
/// read afterwards, so any thread may parse labels.
const std::array<std::pair<std::string, std::int32_t>, 4>& coefficient_table() {
    static const std::array<std::pair<std::string, std::int32_t>, 4> table{{
        {"", 0},
        {"-i", 1},
        {"-", 2},
        {"i", 3},
    }};
    return table;
}

/// The label split into its coefficient prefix and its letters, or nothing when
/// the whole label is not in the language ^(?P<coeff>[+-]?[ij1]?)(?P<pauli>[IXYZ]*)$
/// ("$" meaning the end of the text only). The prefix characters and the
/// letters are disjoint sets, so the greedy split below is the only one.
struct LabelParts {
    std::string_view coeff;
    std::string_view pauli;
};

bool match_label(std::string_view label, LabelParts& parts) {
    std::size_t position = 0;
    if (position < label.size() && (label[position] == '+' || label[position] == '-')) ++position;
    if (position < label.size() &&
        (label[position] == 'i' || label[position] == 'j' || label[position] == '1')) {
        ++position;
    }
    const std::string_view letters = label.substr(position);
    for (const char letter : letters) {
        if (letter != 'I' && letter != 'X' && letter != 'Y' && letter != 'Z') return false;
    }
    parts.coeff = label.substr(0, position);
    parts.pauli = letters;
    return true;
}

std::int32_t coefficient_exponent(std::string_view coeff) {
    std::string normalised;
    for (const char c : coeff) {
        if (c == '1' || c == '+') continue;
        normalised.push_back(c == 'j' ? 'i' : c);
    }
    for (const auto& [text, k] : coefficient_table()) {
        if (text == normalised) return k;
    }
    raise_fault("coefficient '" + normalised + "' missing from the coefficient table");
}

}  // namespace

void PauliString::apply_h(std::uint64_t q) {
    std::uint8_t& xq = at(x, q);
    std::uint8_t& zq = at(z, q);
    if (xq && zq) phase = (phase + 2) & 3;
    std::swap(xq, zq);
}

void PauliString::apply_s(std::uint64_t q) {
    const std::uint8_t xq = at(x, q);
    at(z, q) ^= xq;
    phase = (phase + xq) & 3;
}

void PauliString::apply_sx(std::uint64_t q) {
    // H S H, whose net effect is x ^= z with 3 added to the phase when z is set.
    apply_h(q);
    apply_s(q);
    apply_h(q);
}

void PauliString::apply_cx(std::uint64_t a, std::uint64_t b) {
    // The sign changes picked up while reordering into Z-before-X form cancel
    // in pairs, so the phase is unchanged.
    at(x, b) ^= at(x, a);
    at(z, a) ^= at(z, b);
}

std::uint64_t PauliString::y_count() const noexcept {
    std::uint64_t count = 0;
    for (std::size_t q = 0; q < z.size() && q < x.size(); ++q) count += (z[q] && x[q]) ? 1 : 0;
    return count;
}

std::int8_t PauliString::rotation_sign() const noexcept {
    // Z X = iY, so the operator is (-i)^(phase - y) times the letters' product.
    const std::int64_t exponent = static_cast<std::int64_t>(phase) - static_cast<std::int64_t>(y_count() & 3);
    return ((exponent % 4) + 4) % 4 == 2 ? -1 : 1;
}

Result<PauliString> from_label(std::string_view label) {
    LabelParts parts;
    if (!match_label(label, parts)) return Failure{invalid_label};
    const std::int32_t k = coefficient_exponent(parts.coeff);
    PauliString pauli;
    const std::size_t n = parts.pauli.size();
    pauli.z.assign(n, 0);
    pauli.x.assign(n, 0);
    std::int32_t y_letters = 0;
    for (std::size_t q = 0; q < n; ++q) {
        const char letter = parts.pauli[n - 1 - q];
        pauli.x[q] = (letter == 'X' || letter == 'Y') ? 1 : 0;
        pauli.z[q] = (letter == 'Z' || letter == 'Y') ? 1 : 0;
        if (letter == 'Y') y_letters = (y_letters + 1) & 3;
    }
    pauli.phase = (k + y_letters) & 3;
    return pauli;
}

bool anticommutes(const PauliString& a, const PauliString& b) noexcept {
    const std::size_t n = std::min(a.num_qubits(), b.num_qubits());
    unsigned parity = 0;
    for (std::size_t q = 0; q < n; ++q) parity ^= (a.x[q] & b.z[q]) ^ (a.z[q] & b.x[q]);
    return (parity & 1) != 0;
}

}  // namespace korvex::pauli
