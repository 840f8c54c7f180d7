#include "leaf_elimination.hpp"

#include <array>
#include <bitset>
#include <cstdint>

#include "support/fault.hpp"

namespace korvex::training {
namespace {

// Bits of a block code: the X and Z parts on the row's qubit of P, the image of X_column (8 and 2), and of
// Q, the image of Z_column (4 and 1).
constexpr std::uint8_t p_x = 8, p_z = 2, q_x = 4, q_z = 1;

using QubitSet = std::bitset<Tree::max_qubits>;
using Columns = std::uint16_t;  // one bit per column j
static_assert(sizeof(Columns) * 8 >= Tree::max_qubits);

/// One tableau being reduced, with the gates spent on it so far. Each qubit's row is kept as four bit
/// planes over the columns (one per bit of the block code), so a gate is a few word operations
/// instead of one per cell.
struct Tableau {
    /// planes[qubit][plane]: plane 0 holds bit 8 of every cell of the row, 1 bit 4, 2 bit 2, 3 bit 1.
    std::array<std::array<Columns, 4>, Tree::max_qubits> planes{};
    ReductionCount count;
    /// Where the gates go when they are wanted (never during the search, so trials copy no list).
    std::vector<ReductionGate>* gates = nullptr;

    void note(bool column_side, std::uint8_t kind, std::size_t first, std::size_t second) {
        if (gates != nullptr) {
            gates->push_back({column_side, kind, static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)});
        }
    }

    static constexpr std::size_t plane_of(std::uint8_t mask) { return mask == 8 ? 0 : mask == 4 ? 1 : mask == 2 ? 2 : 3; }
    bool bit(std::size_t qubit, std::size_t leaf, std::uint8_t mask) const {
        return ((planes[qubit][plane_of(mask)] >> leaf) & 1U) != 0;
    }
    void h(std::size_t qubit) {  // X and Z parts trade places: bits (8, 4) with (2, 1)
        auto& row = planes[qubit];
        std::swap(row[0], row[2]);
        std::swap(row[1], row[3]);
        ++count.singles;
        note(false, 0, qubit, qubit);
    }
    void s(std::size_t qubit) {  // the X parts (bits 8 and 4) are added into the Z parts (2 and 1)
        auto& row = planes[qubit];
        row[2] ^= row[0];
        row[3] ^= row[1];
        ++count.singles;
        note(false, 1, qubit, qubit);
    }
    void cx(std::size_t first, std::size_t second) {  // as the reference: a ^= b & 0011, then b ^= a & 1100
        auto& a = planes[first];
        auto& b = planes[second];
        a[2] ^= b[2];
        a[3] ^= b[3];
        b[0] ^= a[0];
        b[1] ^= a[1];
        ++count.cnots;
        note(false, 2, first, second);
    }
    // Column side: the images P of X_column and Q of Z_column (bits 8 and 2 of the column's cells, and 4
    // and 1).
    void column_h(std::size_t column, std::size_t qubits) {  // P and Q trade places
        const auto bit = static_cast<Columns>(1U << column);
        for (std::size_t i = 0; i < qubits; ++i) {
            auto& row = planes[i];
            for (std::size_t p_plane : {0, 2}) {
                const Columns differ = (row[p_plane] ^ row[p_plane + 1]) & bit;
                row[p_plane] ^= differ;
                row[p_plane + 1] ^= differ;
            }
        }
        ++count.singles;
        note(true, 0, column, column);
    }
    void column_s(std::size_t column, std::size_t qubits) {  // P becomes P Q
        const auto bit = static_cast<Columns>(1U << column);
        for (std::size_t i = 0; i < qubits; ++i) {
            auto& row = planes[i];
            row[0] ^= row[1] & bit;
            row[2] ^= row[3] & bit;
        }
        ++count.singles;
        note(true, 1, column, column);
    }
};

/// (node, parent) pairs of the remaining tree rooted at `root`, every node after all of its
/// descendants, the root left out; children are visited from the highest-numbered down, as the
/// reference's stack does.
std::size_t post_order(std::size_t root, const std::array<QubitSet, Tree::max_qubits>& neighbours,
                       std::size_t qubits, std::array<std::pair<std::size_t, std::size_t>, Tree::max_qubits>& order) {
    struct Frame {
        std::size_t node, parent;
        bool done;
    };
    constexpr std::size_t none = Tree::max_qubits;
    std::array<Frame, 2 * Tree::max_qubits> stack;
    std::size_t depth = 0, length = 0;
    stack[depth++] = {root, none, false};
    while (depth > 0) {
        const Frame frame = stack[--depth];
        if (frame.done) {
            if (frame.parent != none) order[length++] = {frame.node, frame.parent};
            continue;
        }
        stack[depth++] = {frame.node, frame.parent, true};
        for (std::size_t other = 0; other < qubits; ++other) {
            if (neighbours[frame.node][other] && other != frame.parent) stack[depth++] = {other, frame.node, false};
        }
    }
    return length;
}

/// The remaining tree as a leaf's reduction walks it: its (node, parent) pairs in post order, and its
/// nodes with the leaf first. The same for every dressing tried on the leaf, so it is built once.
struct LeafWalk {
    std::array<std::pair<std::size_t, std::size_t>, Tree::max_qubits> order;
    std::array<std::size_t, Tree::max_qubits> support;
    std::size_t length = 0;

    LeafWalk(std::size_t leaf, const std::array<QubitSet, Tree::max_qubits>& neighbours, std::size_t qubits)
        : length(post_order(leaf, neighbours, qubits, order)) {
        support[0] = leaf;
        for (std::size_t i = 0; i < length; ++i) support[i + 1] = order[i].first;
    }
};

/// Frees `leaf` of the tableau: afterwards its images of X_leaf and Z_leaf are X_leaf and Z_leaf. Gives up
/// (false) as soon as it has spent `cnot_bound` CNOTs, since the search keeps only strictly cheaper stages.
bool disentangle(Tableau& t, std::size_t leaf, const LeafWalk& walk, std::int64_t cnot_bound = INT64_MAX) {
    const auto& order = walk.order;
    const auto& support = walk.support;
    const std::size_t length = walk.length;

    for (std::size_t i = 0; i <= length; ++i) {  // the image of X_leaf: all X on its support
        const std::size_t v = support[i];
        const bool x = t.bit(v, leaf, p_x), z = t.bit(v, leaf, p_z);
        if (z && !x) t.h(v);
        if (z && x) t.s(v);
    }
    for (std::size_t i = 0; i < length; ++i) {  // folded onto the leaf
        const auto [v, parent] = order[i];
        if (!t.bit(v, leaf, p_x)) continue;
        if (!t.bit(parent, leaf, p_x)) t.cx(v, parent);
        t.cx(parent, v);
        if (t.count.cnots >= cnot_bound) return false;
    }
    if (t.bit(leaf, leaf, q_x)) {  // the image of Z_leaf anticommutes with X_leaf: make it Z there
        t.h(leaf);
        t.s(leaf);
        t.h(leaf);
    }
    for (std::size_t i = 1; i <= length; ++i) {  // all Z elsewhere, then folded onto the leaf
        const std::size_t v = support[i];
        const bool x = t.bit(v, leaf, q_x), z = t.bit(v, leaf, q_z);
        if (x && z) t.s(v);
        if (x) t.h(v);
    }
    for (std::size_t i = 0; i < length; ++i) {
        const auto [v, parent] = order[i];
        if (!t.bit(v, leaf, q_z)) continue;
        if (parent != leaf && !t.bit(parent, leaf, q_z)) t.cx(parent, v);
        t.cx(v, parent);
        if (t.count.cnots >= cnot_bound) return false;
    }
    return true;
}

/// The six single-qubit Cliffords as h (0) / s (1) words: which of P, Q and PQ become the images of X and Z.
constexpr std::array<std::array<int, 3>, 6> dressing_words{{{-1, -1, -1}, {0, -1, -1}, {1, -1, -1}, {0, 1, -1},
                                                             {1, 0, -1}, {0, 1, 0}}};

void dress(Tableau& t, std::size_t leaf, std::size_t word, std::size_t qubits) {
    for (const int kind : dressing_words[word]) {
        if (kind == 0) t.column_h(leaf, qubits);
        if (kind == 1) t.column_s(leaf, qubits);
    }
}

}  // namespace

ReductionCount leaf_elimination_count(std::span<const std::uint8_t> codes, const Tree& tree, bool dressed,
                                      std::vector<ReductionGate>* gates) {
    const std::size_t n = tree.qubits;
    expect(n >= 1 && n <= Tree::max_qubits, "tree size out of range");
    expect(codes.size() == n * n, "tableau does not fit the tree");
    std::array<QubitSet, Tree::max_qubits> adjacent{};
    for (const auto& [a, b] : tree.edges) {
        expect(a < n && b < n && a != b, "edge outside the tree");
        adjacent[a][b] = adjacent[b][a] = true;
    }
    Tableau current;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint8_t code = codes[i * n + j];
            expect(code < 16, "a block code has four bits");
            for (std::size_t plane = 0; plane < 4; ++plane) {
                if ((code >> (3 - plane)) & 1U) current.planes[i][plane] |= static_cast<Columns>(1U << j);
            }
        }
    }
    QubitSet remaining;
    for (std::size_t q = 0; q < n; ++q) remaining[q] = true;

    while (remaining.any()) {
        std::array<QubitSet, Tree::max_qubits> neighbours{};
        for (std::size_t q = 0; q < n; ++q) {
            if (remaining[q]) neighbours[q] = adjacent[q] & remaining;
        }
        Tableau best;
        std::size_t best_leaf = n, best_word = 0;
        for (std::size_t leaf = 0; leaf < n; ++leaf) {
            if (!remaining[leaf] || neighbours[leaf].count() > 1) continue;
            const LeafWalk walk(leaf, neighbours, n);
            for (std::size_t word = 0; word < (dressed ? dressing_words.size() : 1); ++word) {
                Tableau trial = current;
                trial.gates = nullptr;
                trial.count = {};
                dress(trial, leaf, word, n);
                if (!disentangle(trial, leaf, walk, best_leaf == n ? INT64_MAX : best.count.cnots)) continue;
                if (best_leaf == n || trial.count.cnots < best.count.cnots) {
                    best = trial;
                    best_leaf = leaf;
                    best_word = word;
                }
            }
        }
        expect(best_leaf < n, "the remaining qubits are not a tree");
        if (gates != nullptr) {  // the chosen stage again, this time writing its gates down
            best = current;
            best.gates = gates;
            best.count = {};
            dress(best, best_leaf, best_word, n);
            disentangle(best, best_leaf, LeafWalk(best_leaf, neighbours, n));
        }
        current.planes = best.planes;
        current.count.cnots += best.count.cnots;
        current.count.singles += best.count.singles;
        remaining[best_leaf] = false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::array<Columns, 4> own{static_cast<Columns>(1U << i), 0, 0, static_cast<Columns>(1U << i)};
        expect(current.planes[i] == own, "leaf elimination did not reach the identity");
    }
    return current.count;
}

std::vector<std::int64_t> leaf_elimination_costs(std::span<const std::uint8_t> codes, const Tree& tree,
                                                 std::int64_t cx_cost, bool dressed) {
    const std::size_t cells = tree.qubits * tree.qubits;
    expect(cells > 0 && codes.size() % cells == 0, "tableaux do not fit the tree");
    std::vector<std::int64_t> costs(codes.size() / cells);
    for (std::size_t i = 0; i < costs.size(); ++i) {
        const ReductionCount count = leaf_elimination_count(codes.subspan(i * cells, cells), tree, dressed);
        costs[i] = cx_cost * count.cnots + count.singles;
    }
    return costs;
}

}  // namespace korvex::training
