#pragma once
/// A small dense unitary simulator for the Pauli tests: complex<double>
/// matrices on a few qubits, written independently of the engine so that the
/// engine's bit and phase rules can be checked against plain linear algebra.
/// Qubit q is bit q of a basis index, so qubit 0 is the rightmost letter of a label.

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace korvex::pauli::testing {

using Complex = std::complex<double>;

/// A 2x2 gate, row-major.
struct Gate2 {
    Complex a, b, c, d;
};

inline const Gate2 gate_x{0, 1, 1, 0};
inline const Gate2 gate_y{0, Complex(0, -1), Complex(0, 1), 0};
inline const Gate2 gate_z{1, 0, 0, -1};
inline const Gate2 gate_h{M_SQRT1_2, M_SQRT1_2, M_SQRT1_2, -M_SQRT1_2};
inline const Gate2 gate_s{1, 0, 0, Complex(0, 1)};
/// sqrt(X) = H S H.
inline const Gate2 gate_sx{Complex(0.5, 0.5), Complex(0.5, -0.5), Complex(0.5, -0.5), Complex(0.5, 0.5)};

/// exp(-i angle sigma / 2) for sigma = X, Y or Z (letter 'X', 'Y', 'Z').
inline Gate2 rotation_gate(char axis, double angle) {
    const double c = std::cos(angle / 2);
    const double s = std::sin(angle / 2);
    const Complex i(0, 1);
    if (axis == 'X') return {c, -i * s, -i * s, c};
    if (axis == 'Y') return {c, -s, s, c};
    return {std::exp(-i * (angle / 2)), 0, 0, std::exp(i * (angle / 2))};
}

/// A dense 2^n x 2^n matrix, row-major.
struct Unitary {
    int num_qubits = 0;
    std::size_t dim = 1;
    std::vector<Complex> entries;

    static Unitary identity(int n) {
        Unitary u;
        u.num_qubits = n;
        u.dim = std::size_t{1} << n;
        u.entries.assign(u.dim * u.dim, 0);
        for (std::size_t i = 0; i < u.dim; ++i) u.entries[i * u.dim + i] = 1;
        return u;
    }
    Complex& operator()(std::size_t r, std::size_t c) { return entries[r * dim + c]; }
    Complex operator()(std::size_t r, std::size_t c) const { return entries[r * dim + c]; }
};

/// u := G_q u.
inline void apply_one(Unitary& u, int q, const Gate2& g) {
    const std::size_t bit = std::size_t{1} << q;
    for (std::size_t col = 0; col < u.dim; ++col) {
        for (std::size_t i0 = 0; i0 < u.dim; ++i0) {
            if (i0 & bit) continue;
            const std::size_t i1 = i0 | bit;
            const Complex v0 = u(i0, col);
            const Complex v1 = u(i1, col);
            u(i0, col) = g.a * v0 + g.b * v1;
            u(i1, col) = g.c * v0 + g.d * v1;
        }
    }
}

/// u := CNOT(control, target) u.
inline void apply_cnot(Unitary& u, int control, int target) {
    const std::size_t cbit = std::size_t{1} << control;
    const std::size_t tbit = std::size_t{1} << target;
    for (std::size_t i = 0; i < u.dim; ++i) {
        if ((i & cbit) && !(i & tbit)) {
            for (std::size_t col = 0; col < u.dim; ++col) std::swap(u(i, col), u(i | tbit, col));
        }
    }
}

inline Unitary multiply(const Unitary& a, const Unitary& b) {
    Unitary out = Unitary::identity(a.num_qubits);
    for (std::size_t r = 0; r < a.dim; ++r) {
        for (std::size_t c = 0; c < a.dim; ++c) {
            Complex sum = 0;
            for (std::size_t k = 0; k < a.dim; ++k) sum += a(r, k) * b(k, c);
            out(r, c) = sum;
        }
    }
    return out;
}

inline Unitary adjoint(const Unitary& a) {
    Unitary out = Unitary::identity(a.num_qubits);
    for (std::size_t r = 0; r < a.dim; ++r) {
        for (std::size_t c = 0; c < a.dim; ++c) out(r, c) = std::conj(a(c, r));
    }
    return out;
}

inline Unitary scaled(Unitary u, Complex factor) {
    for (Complex& v : u.entries) v *= factor;
    return u;
}

/// The Hermitian product of the letters (I, X, Y, Z), qubit 0 the rightmost letter.
inline Unitary letters_matrix(const std::string& letters) {
    const int n = static_cast<int>(letters.size());
    Unitary u = Unitary::identity(n);
    for (int q = 0; q < n; ++q) {
        const char letter = letters[n - 1 - q];
        if (letter == 'X') apply_one(u, q, gate_x);
        if (letter == 'Y') apply_one(u, q, gate_y);
        if (letter == 'Z') apply_one(u, q, gate_z);
    }
    return u;
}

/// |<a, b>| / dim: 1 exactly when a and b agree up to a global phase (both unitary).
inline double phase_free_overlap(const Unitary& a, const Unitary& b) {
    Complex sum = 0;
    for (std::size_t i = 0; i < a.entries.size(); ++i) sum += std::conj(a.entries[i]) * b.entries[i];
    return std::abs(sum) / static_cast<double>(a.dim);
}

inline bool equal_up_to_phase(const Unitary& a, const Unitary& b, double tolerance = 1e-9) {
    return std::abs(phase_free_overlap(a, b) - 1.0) < tolerance;
}

/// All 4^n letter strings of n qubits.
inline std::vector<std::string> all_letter_strings(int n) {
    std::vector<std::string> out{""};
    for (int q = 0; q < n; ++q) {
        std::vector<std::string> next;
        for (const std::string& s : out) {
            for (const char letter : std::string("IXYZ")) next.push_back(s + letter);
        }
        out = std::move(next);
    }
    return out;
}

/// The letters of the Pauli operator that `u` equals up to a phase, or "" with
/// `found` false when it is none.
inline std::string pauli_letters_of(const Unitary& u, bool& found) {
    for (const std::string& letters : all_letter_strings(u.num_qubits)) {
        if (equal_up_to_phase(letters_matrix(letters), u)) {
            found = true;
            return letters;
        }
    }
    found = false;
    return "";
}

}  // namespace korvex::pauli::testing
