/*
 * Checks Pauli strings in two ways: against hand-written tables and against explicit matrices. The
 * label tests fix how text maps to bits and phase. The sign and conjugation tests build the matrix
 * of every two-qubit string with matrix_of and compare the bit arithmetic with real matrix
 * products, so a wrong phase cannot hide. all_strings_two_qubits supplies the inputs for both, and
 * the named cases repeat a few conjugations in readable labels.
 */
#include "pauli/pauli.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fault.hpp"
#include "pauli/unitary_simulator.test.hpp"

namespace korvex::pauli {
namespace {

using testing::Complex;
using testing::Unitary;

/// Bits as text, qubit 0 first, so that failures read like the table below.
std::string bits(const std::vector<std::uint8_t>& values) {
    std::string out;
    for (const std::uint8_t v : values) out += v ? '1' : '0';
    return out;
}

// A rejected label is recorded as a test failure and an empty string is returned, so the calling
// test goes on. ASSERT macros cannot be used here because they need a function returning void.
PauliString parse(const std::string& label) {
    Result<PauliString> parsed = from_label(label);
    if (!parsed) ADD_FAILURE() << "label '" << label << "' rejected";
    return parsed ? parsed.value() : PauliString{};
}

struct LabelCase {
    std::string label;
    std::string x;  ///< qubit 0 first
    std::string z;
    std::int32_t phase;
};

TEST(PauliLabel, ParsesLettersCoefficientsAndPhase) {
    const std::vector<LabelCase> cases = {
        {"", "", "", 0},       {"+", "", "", 0},       {"1", "", "", 0},         {"+1", "", "", 0},
        {"i", "", "", 3},      {"-i", "", "", 1},      {"-", "", "", 2},         {"iI", "0", "0", 3},
        {"IXYZ", "0110", "1100", 1},                   {"-Y", "1", "1", 3},      {"Y", "1", "1", 1},
        {"-iY", "1", "1", 2},  {"+jX", "1", "0", 3},   {"iX", "1", "0", 3},      {"+iX", "1", "0", 3},
        {"-1Z", "0", "1", 2},  {"-Z", "0", "1", 2},    {"-jZX", "10", "01", 1},  {"YY", "11", "11", 2},
    };
    for (const LabelCase& c : cases) {
        const PauliString p = parse(c.label);
        EXPECT_EQ(bits(p.x), c.x) << c.label;
        EXPECT_EQ(bits(p.z), c.z) << c.label;
        EXPECT_EQ(p.phase, c.phase) << c.label;
    }
}

TEST(PauliLabel, RejectsTextOutsideThePattern) {
    // At most one sign and then one of i, j or 1 may stand before the letters, so "1i", "+-X" and
    // "I1" fail. "X\n" is here because many regex engines let "$" match before a final newline,
    // which this parser must not do.
    for (const std::string label : {"x", "X Z", "--X", "11X", "X-", "ii", "+-X", "Xi", " X", "X\n", "1i", "I1"}) {
        const Result<PauliString> parsed = from_label(label);
        ASSERT_FALSE(parsed) << "'" << label << "'";
        EXPECT_EQ(parsed.failure().message, "Pauli string label is not valid.");
    }
}

TEST(PauliSign, ReadsTheLabelCoefficientBack) {
    // The sign must come out after the Y letters' share of the phase is removed. -YY has phase (2
    // + 2) & 3 = 0 and two Ys, and 0 - 2 is 2 modulo 4, hence -1. For -iY the difference is 2 - 1
    // = 1, an imaginary coefficient, which reports +1.
    const std::vector<std::pair<std::string, int>> cases = {
        {"-Y", -1}, {"Y", 1}, {"-iY", 1}, {"-XYZ", -1}, {"YYY", 1}, {"-YY", -1}, {"i", 1}, {"-", -1}, {"", 1},
    };
    for (const auto& [label, sign] : cases) EXPECT_EQ(parse(label).rotation_sign(), sign) << label;
}

/// The matrix a string stands for, straight from its definition:
/// (-i)^phase times Z^z X^x on every qubit.
Unitary matrix_of(const PauliString& p) {
    const int n = static_cast<int>(p.num_qubits());
    Unitary u = Unitary::identity(n);
    for (int q = 0; q < n; ++q) {
        // X is applied before Z because the definition puts Z on the left. The other order would
        // give X Z = -Z X and flip the sign for each qubit with both bits set.
        if (p.x[q]) testing::apply_one(u, q, testing::gate_x);
        if (p.z[q]) testing::apply_one(u, q, testing::gate_z);
    }
    // Powers of -i from 0 to 3, indexed by the phase, which must therefore already be reduced to
    // 0..3.
    static const Complex powers[4] = {1, Complex(0, -1), -1, Complex(0, 1)};
    return testing::scaled(u, powers[p.phase]);
}

/// Every two-qubit string with every phase.
std::vector<PauliString> all_strings_two_qubits() {
    // Gives 4 * 4 * 4 = 64 strings. Bit 0 of each counter belongs to qubit 0, so bitsx = 2 means
    // an X component on qubit 1 only.
    std::vector<PauliString> out;
    for (int bitsx = 0; bitsx < 4; ++bitsx) {
        for (int bitsz = 0; bitsz < 4; ++bitsz) {
            for (int phase = 0; phase < 4; ++phase) {
                PauliString p;
                p.x = {std::uint8_t(bitsx & 1), std::uint8_t(bitsx >> 1)};
                p.z = {std::uint8_t(bitsz & 1), std::uint8_t(bitsz >> 1)};
                p.phase = phase;
                out.push_back(p);
            }
        }
    }
    return out;
}

TEST(PauliSign, AgreesWithTheOperatorForEveryString) {
    for (const PauliString& p : all_strings_two_qubits()) {
        std::string letters;
        // The index is x + 2z, so 0, 1, 2 and 3 pick I, X, Z and Y. The loop runs down from qubit
        // 1 because a label ends with qubit 0.
        for (int q = 1; q >= 0; --q) letters += "IXZY"[p.x[q] + 2 * p.z[q]];
        // The coefficient c in P = c * letters, read off by a trace.
        const Unitary m = matrix_of(p);
        const Unitary h = testing::letters_matrix(letters);
        Complex c = 0;
        // Summing conj(h) * m over the entries gives the trace of h^dagger m. The letters' matrix
        // is unitary, so for m = c * h this is c times the dimension, which the next step divides
        // out.
        for (std::size_t i = 0; i < m.entries.size(); ++i) c += std::conj(h.entries[i]) * m.entries[i];
        c /= static_cast<double>(m.dim);
        const int expected = std::abs(c - Complex(-1, 0)) < 1e-9 ? -1 : 1;
        EXPECT_EQ(p.rotation_sign(), expected) << letters << " phase " << p.phase;
    }
}

// One gate in both forms: its in-place update of a string and its action on a matrix.
struct Conjugation {
    std::string name;
    std::function<void(PauliString&)> on_string;
    std::function<void(Unitary&)> on_matrix;
};

TEST(PauliConjugation, MatchesTheGateMatrixExactlyPhaseIncluded) {
    using testing::apply_one;
    // Each gate acts on either qubit, and cx runs in both directions, so mixed-up indices or a
    // swapped control and target would show.
    const std::vector<Conjugation> gates = {
        {"h(0)", [](PauliString& p) { p.apply_h(0); }, [](Unitary& u) { apply_one(u, 0, testing::gate_h); }},
        {"h(1)", [](PauliString& p) { p.apply_h(1); }, [](Unitary& u) { apply_one(u, 1, testing::gate_h); }},
        {"s(0)", [](PauliString& p) { p.apply_s(0); }, [](Unitary& u) { apply_one(u, 0, testing::gate_s); }},
        {"s(1)", [](PauliString& p) { p.apply_s(1); }, [](Unitary& u) { apply_one(u, 1, testing::gate_s); }},
        {"sx(0)", [](PauliString& p) { p.apply_sx(0); }, [](Unitary& u) { apply_one(u, 0, testing::gate_sx); }},
        {"sx(1)", [](PauliString& p) { p.apply_sx(1); }, [](Unitary& u) { apply_one(u, 1, testing::gate_sx); }},
        // cx (a, b): control a, target b.
        {"cx(0,1)", [](PauliString& p) { p.apply_cx(0, 1); }, [](Unitary& u) { testing::apply_cnot(u, 0, 1); }},
        {"cx(1,0)", [](PauliString& p) { p.apply_cx(1, 0); }, [](Unitary& u) { testing::apply_cnot(u, 1, 0); }},
    };
    for (const Conjugation& gate : gates) {
        Unitary g = Unitary::identity(2);
        gate.on_matrix(g);
        for (const PauliString& p : all_strings_two_qubits()) {
            // The update works in place, so a copy is changed and `p` stays available for the
            // expected matrix and the message.
            PauliString conjugated = p;
            gate.on_string(conjugated);
            // This is G P G^dagger. A global phase of G cancels here, while the phase of the
            // string does not, so the comparison covers it exactly.
            const Unitary expected = testing::multiply(testing::multiply(g, matrix_of(p)), testing::adjoint(g));
            const Unitary got = matrix_of(conjugated);
            double distance = 0;
            for (std::size_t i = 0; i < got.entries.size(); ++i) distance += std::abs(got.entries[i] - expected.entries[i]);
            EXPECT_LT(distance, 1e-9) << gate.name << " on x=" << bits(p.x) << " z=" << bits(p.z)
                                      << " phase=" << p.phase;
        }
    }
}

TEST(PauliConjugation, NamedCases) {
    struct Case {
        std::string label;
        std::function<void(PauliString&)> gate;
        std::string expected;  ///< the label of the result
    };
    // The sx rows follow the H, S, H steps. Z becomes X, then Y with phase 1, and the last H adds
    // 2, giving phase 3, which is -Y. In the last row the phase is (2 + 2) & 3 = 0 and cx leaves
    // it there. It clears x on qubit 1 and z on qubit 0, which reads as ZX.
    const std::vector<Case> cases = {
        {"Y", [](PauliString& p) { p.apply_h(0); }, "-Y"},
        {"X", [](PauliString& p) { p.apply_s(0); }, "Y"},
        {"Y", [](PauliString& p) { p.apply_s(0); }, "-X"},
        {"Z", [](PauliString& p) { p.apply_sx(0); }, "-Y"},
        {"Y", [](PauliString& p) { p.apply_sx(0); }, "Z"},
        // An X on the control spreads to the target, a Z on the target to the control.
        {"IX", [](PauliString& p) { p.apply_cx(0, 1); }, "XX"},
        {"ZI", [](PauliString& p) { p.apply_cx(0, 1); }, "ZZ"},
        {"XI", [](PauliString& p) { p.apply_cx(0, 1); }, "XI"},
        {"IZ", [](PauliString& p) { p.apply_cx(0, 1); }, "IZ"},
        {"-YY", [](PauliString& p) { p.apply_cx(0, 1); }, "ZX"},
    };
    for (const Case& c : cases) {
        PauliString p = parse(c.label);
        c.gate(p);
        // Equality covers z, x and phase, so a wrong sign fails even when the letters agree.
        EXPECT_EQ(p, parse(c.expected)) << c.label << " -> " << c.expected;
        EXPECT_EQ(p.rotation_sign(), parse(c.expected).rotation_sign()) << c.label;
    }
}

TEST(PauliConjugation, QubitBeyondTheStringIsAFault) {
    PauliString p = parse("XZ");
    // Qubit 2 is the first index past a two-qubit string. The cx call below has a valid control,
    // so its target alone must raise the fault.
    EXPECT_THROW(p.apply_h(2), InternalFault);
    EXPECT_THROW(p.apply_cx(0, 2), InternalFault);
}

TEST(PauliCommutation, CountsOverlappingDifferentLetters) {
    // Two strings anticommute when an odd number of qubits carry different letters, neither being
    // I. XYZ and ZYX differ that way on two qubits, so they commute; XYZ and IYX do on one, so
    // they do not. Coefficients play no part, as the -iY row shows.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"XX", "ZZ", false}, {"X", "Z", true},    {"II", "XY", false}, {"XYZ", "ZYX", false},
        {"XYZ", "IYX", true}, {"-iY", "Z", true}, {"YI", "YX", false},
    };
    for (const auto& [a, b, expected] : cases) {
        EXPECT_EQ(anticommutes(parse(a), parse(b)), expected) << a << " " << b;
        // The relation is symmetric, so the swapped call must agree.
        EXPECT_EQ(anticommutes(parse(b), parse(a)), expected) << b << " " << a;
    }
}

TEST(PauliCount, CountsYQubits) {
    EXPECT_EQ(parse("IXYZ").y_count(), 1u);
    EXPECT_EQ(parse("-YYIY").y_count(), 3u);
    EXPECT_EQ(parse("").y_count(), 0u);
}

}  // namespace
}  // namespace korvex::pauli
