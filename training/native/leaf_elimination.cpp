#include "leaf_elimination.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <unordered_map>

#include "support/fault.hpp"

namespace korvex::training {
namespace {

// Bits of a block code: the X and Z parts on the row's qubit of P, the image of X_column (8 and 2), and of
// Q, the image of Z_column (4 and 1).
constexpr std::uint8_t p_x = 8, p_z = 2, q_x = 4, q_z = 1;

using QubitSet = std::bitset<Tree::max_qubits>;
using Columns = std::uint16_t;  // one bit per column j
using Rows = std::uint32_t;     // one bit per row (qubit) i
static_assert(sizeof(Columns) * 8 >= Tree::max_qubits && sizeof(Rows) * 8 >= Tree::max_qubits);

constexpr Rows row_bit(std::size_t row) { return Rows{1} << row; }

/// One tableau being reduced, with the gates spent on it so far. Each qubit's row is kept as four bit
/// planes over the columns (one per bit of the block code), so a gate is a few word operations
/// instead of one per cell.
struct Tableau {
    /// planes[qubit][plane]: plane 0 holds bit 8 of every cell of the row, 1 bit 4, 2 bit 2, 3 bit 1.
    std::array<std::array<Columns, 4>, Tree::max_qubits> planes{};
    ReductionCount count;
    /// Where the gates go when they are wanted.
    std::vector<ReductionGate>* gates = nullptr;

    void note(bool column_side, std::uint8_t kind, std::size_t first, std::size_t second, bool apply = true) {
        if (gates != nullptr && apply) {
            gates->push_back({column_side, kind, static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)});
        }
    }

    static constexpr std::size_t plane_of(std::uint8_t mask) { return mask == 8 ? 0 : mask == 4 ? 1 : mask == 2 ? 2 : 3; }
    bool bit(std::size_t qubit, std::size_t leaf, std::uint8_t mask) const {
        return ((planes[qubit][plane_of(mask)] >> leaf) & 1U) != 0;
    }
    // The row-side gates take `apply`: the gate when true, nothing when false. A reduction decides every
    // gate by bits no branch predictor guesses, so the work is masked instead of branched around.
    static Columns mask_of(bool apply) { return static_cast<Columns>(0U - static_cast<unsigned>(apply)); }
    void h(std::size_t qubit, bool apply = true) {  // X and Z parts trade places: bits (8, 4) with (2, 1)
        auto& row = planes[qubit];
        const Columns m = mask_of(apply);
        const Columns x_differ = (row[0] ^ row[2]) & m, z_differ = (row[1] ^ row[3]) & m;
        row[0] ^= x_differ;
        row[2] ^= x_differ;
        row[1] ^= z_differ;
        row[3] ^= z_differ;
        count.singles += apply;
        note(false, 0, qubit, qubit, apply);
    }
    // The X parts (bits 8 and 4) are added into the Z parts (2 and 1).
    void s(std::size_t qubit, bool apply = true) {
        auto& row = planes[qubit];
        const Columns m = mask_of(apply);
        row[2] ^= row[0] & m;
        row[3] ^= row[1] & m;
        count.singles += apply;
        note(false, 1, qubit, qubit, apply);
    }
    // As the reference: a ^= b & 0011, then b ^= a & 1100.
    void cx(std::size_t first, std::size_t second, bool apply = true) {
        auto& a = planes[first];
        auto& b = planes[second];
        const Columns m = mask_of(apply);
        a[2] ^= b[2] & m;
        a[3] ^= b[3] & m;
        b[0] ^= a[0] & m;
        b[1] ^= a[1] & m;
        count.cnots += apply;
        note(false, 2, first, second, apply);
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
/// nodes with the leaf first. The same for every dressing tried on the leaf and for every tableau that
/// comes to the same remaining tree, so the reducer builds it once.
struct LeafWalk {
    std::array<std::pair<std::size_t, std::size_t>, Tree::max_qubits> order;
    std::array<std::size_t, Tree::max_qubits> support;
    std::size_t length = 0;
    Rows nodes = 0;  // the remaining tree, the leaf included

    LeafWalk(std::size_t leaf, const std::array<QubitSet, Tree::max_qubits>& neighbours, std::size_t qubits)
        : length(post_order(leaf, neighbours, qubits, order)) {
        support[0] = leaf;
        for (std::size_t i = 0; i < length; ++i) support[i + 1] = order[i].first;
        for (std::size_t i = 0; i <= length; ++i) nodes |= row_bit(support[i]);
    }
};

/// Frees `leaf` of the tableau: afterwards its images of X_leaf and Z_leaf are X_leaf and Z_leaf.
void disentangle(Tableau& t, std::size_t leaf, const LeafWalk& walk) {
    const auto& order = walk.order;
    const auto& support = walk.support;
    const std::size_t length = walk.length;

    for (std::size_t i = 0; i <= length; ++i) {  // the image of X_leaf: all X on its support
        const std::size_t v = support[i];
        const bool x = t.bit(v, leaf, p_x), z = t.bit(v, leaf, p_z);
        t.h(v, z && !x);
        t.s(v, z && x);
    }
    for (std::size_t i = 0; i < length; ++i) {  // folded onto the leaf
        const auto [v, parent] = order[i];
        const bool folded = t.bit(v, leaf, p_x);
        t.cx(v, parent, folded && !t.bit(parent, leaf, p_x));
        t.cx(parent, v, folded);
    }
    const bool turned = t.bit(leaf, leaf, q_x);  // the image of Z_leaf anticommutes with X_leaf: make it Z there
    t.h(leaf, turned);
    t.s(leaf, turned);
    t.h(leaf, turned);
    for (std::size_t i = 1; i <= length; ++i) {  // all Z elsewhere, then folded onto the leaf
        const std::size_t v = support[i];
        const bool x = t.bit(v, leaf, q_x), z = t.bit(v, leaf, q_z);
        t.s(v, x && z);
        t.h(v, x);
    }
    for (std::size_t i = 0; i < length; ++i) {
        const auto [v, parent] = order[i];
        const bool folded = t.bit(v, leaf, q_z);
        t.cx(parent, v, folded && parent != leaf && !t.bit(parent, leaf, q_z));
        t.cx(v, parent, folded);
    }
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

/// A leaf's cell in every row, as four masks over the rows: the X and Z parts of P, the image of X_leaf
/// (bits 8 and 2 of the cells), and of Q, the image of Z_leaf (4 and 1). Freeing the leaf decides every
/// gate by this column alone, so the search prices a stage here, where a gate or a dressing is a few word
/// operations whatever the tree's size, and only the stage it keeps is applied to the whole tableau.
struct LeafColumn {
    Rows px = 0, pz = 0, qx = 0, qz = 0;

    LeafColumn(const Tableau& t, std::size_t leaf, std::size_t qubits) {
        for (std::size_t i = 0; i < qubits; ++i) {
            const auto& row = t.planes[i];
            px |= static_cast<Rows>((row[0] >> leaf) & 1U) << i;
            qx |= static_cast<Rows>((row[1] >> leaf) & 1U) << i;
            pz |= static_cast<Rows>((row[2] >> leaf) & 1U) << i;
            qz |= static_cast<Rows>((row[3] >> leaf) & 1U) << i;
        }
    }
    static void trade(Rows& a, Rows& b, Rows rows) {
        const Rows differ = (a ^ b) & rows;
        a ^= differ;
        b ^= differ;
    }
    void h(Rows rows) {  // Tableau::h on each of `rows`
        trade(px, pz, rows);
        trade(qx, qz, rows);
    }
    void s(Rows rows) {  // Tableau::s on each of `rows`
        pz ^= px & rows;
        qz ^= qx & rows;
    }
    static Rows bit_of(Rows mask, std::size_t row) { return (mask >> row) & 1U; }
    /// Tableau::cx when `apply` is 1, nothing when it is 0: the Z parts of `second` go into `first`, then
    /// the X parts of `first` into `second`. Without a branch, as whether a gate is spent depends on bits
    /// no predictor guesses.
    void cx(std::size_t first, std::size_t second, Rows apply) {
        pz ^= (bit_of(pz, second) & apply) << first;
        qz ^= (bit_of(qz, second) & apply) << first;
        px ^= (bit_of(px, first) & apply) << second;
        qx ^= (bit_of(qx, first) & apply) << second;
    }
    void dress(std::size_t word) {  // Tableau::column_h trades P and Q, Tableau::column_s makes P into P Q
        for (const int kind : dressing_words[word]) {
            if (kind == 0) {
                std::swap(px, qx);
                std::swap(pz, qz);
            }
            if (kind == 1) {
                px ^= qx;
                pz ^= qz;
            }
        }
    }
};

/// The CNOTs `disentangle` spends on the leaf, step by step the same gates, read off its column.
std::int64_t stage_cnots(LeafColumn c, std::size_t leaf, const LeafWalk& walk) {
    const auto& order = walk.order;
    const std::size_t length = walk.length;
    std::int64_t cnots = 0;

    c.h(c.pz & ~c.px & walk.nodes);  // P: all X on its support
    c.s(c.pz & c.px & walk.nodes);
    for (std::size_t i = 0; i < length; ++i) {
        const auto [v, parent] = order[i];
        const Rows folded = LeafColumn::bit_of(c.px, v);
        const Rows carried = folded & ~LeafColumn::bit_of(c.px, parent) & 1U;
        c.cx(v, parent, carried);
        c.cx(parent, v, folded);
        cnots += carried + folded;
    }
    if (LeafColumn::bit_of(c.qx, leaf) != 0) {
        c.h(row_bit(leaf));
        c.s(row_bit(leaf));
        c.h(row_bit(leaf));
    }
    const Rows others = walk.nodes & ~row_bit(leaf);
    const Rows qx = c.qx & others, qz = c.qz & others;
    c.s(qx & qz);  // Q: all Z elsewhere
    c.h(qx);
    for (std::size_t i = 0; i < length; ++i) {
        const auto [v, parent] = order[i];
        const Rows folded = LeafColumn::bit_of(c.qz, v);
        const Rows carried = folded & ~LeafColumn::bit_of(c.qz, parent) & static_cast<Rows>(parent != leaf);
        c.cx(parent, v, carried);
        c.cx(v, parent, folded);
        cnots += carried + folded;
    }
    return cnots;
}

/// Leaf elimination on one tree. The walks of the remaining trees are kept between tableaux: a batch of
/// tableaux meets the same few hundred (remaining tree, leaf) pairs again and again.
class Reducer {
public:
    explicit Reducer(const Tree& tree) : n_(tree.qubits) {
        expect(n_ >= 1 && n_ <= Tree::max_qubits, "tree size out of range");
        for (const auto& [a, b] : tree.edges) {
            expect(a < n_ && b < n_ && a != b, "edge outside the tree");
            adjacent_[a][b] = adjacent_[b][a] = true;
        }
    }

    ReductionCount reduce(std::span<const std::uint8_t> codes, bool dressed, std::vector<ReductionGate>* gates) {
        expect(codes.size() == n_ * n_, "tableau does not fit the tree");
        Tableau current;
        for (std::size_t i = 0; i < n_; ++i) {
            for (std::size_t j = 0; j < n_; ++j) {
                const std::uint8_t code = codes[i * n_ + j];
                expect(code < 16, "a block code has four bits");
                for (std::size_t plane = 0; plane < 4; ++plane) {
                    current.planes[i][plane] |= static_cast<Columns>(((code >> (3 - plane)) & 1U) << j);
                }
            }
        }
        QubitSet remaining;
        for (std::size_t q = 0; q < n_; ++q) remaining[q] = true;

        while (remaining.any()) {
            std::array<QubitSet, Tree::max_qubits> neighbours{};
            for (std::size_t q = 0; q < n_; ++q) {
                if (remaining[q]) neighbours[q] = adjacent_[q] & remaining;
            }
            // The cheapest stage by CNOTs, the first in (leaf, dressing) order among equals.
            const LeafWalk* best_walk = nullptr;
            std::size_t best_leaf = n_, best_word = 0;
            std::int64_t best_cnots = 0;
            for (std::size_t leaf = 0; leaf < n_; ++leaf) {
                if (!remaining[leaf] || neighbours[leaf].count() > 1) continue;
                const LeafWalk& walk = walk_of(remaining, leaf, neighbours);
                const LeafColumn column(current, leaf, n_);
                for (std::size_t word = 0; word < (dressed ? dressing_words.size() : 1); ++word) {
                    LeafColumn trial = column;
                    trial.dress(word);
                    const std::int64_t cnots = stage_cnots(trial, leaf, walk);
                    if (best_leaf == n_ || cnots < best_cnots) {
                        best_walk = &walk;
                        best_leaf = leaf;
                        best_word = word;
                        best_cnots = cnots;
                    }
                }
            }
            expect(best_leaf < n_, "the remaining qubits are not a tree");
            Tableau stage = current;
            stage.gates = gates;
            stage.count = {};
            dress(stage, best_leaf, best_word, n_);
            disentangle(stage, best_leaf, *best_walk);
            expect(stage.count.cnots == best_cnots, "a stage cost other CNOTs than its column said");
            current.planes = stage.planes;
            current.count.cnots += stage.count.cnots;
            current.count.singles += stage.count.singles;
            remaining[best_leaf] = false;
        }
        for (std::size_t i = 0; i < n_; ++i) {
            const std::array<Columns, 4> own{static_cast<Columns>(1U << i), 0, 0, static_cast<Columns>(1U << i)};
            expect(current.planes[i] == own, "leaf elimination did not reach the identity");
        }
        return current.count;
    }

private:
    const LeafWalk& walk_of(const QubitSet& remaining, std::size_t leaf,
                            const std::array<QubitSet, Tree::max_qubits>& neighbours) {
        const auto key = static_cast<std::uint32_t>(remaining.to_ulong() << 4 | leaf);
        auto found = walks_.find(key);
        if (found == walks_.end()) found = walks_.emplace(key, LeafWalk(leaf, neighbours, n_)).first;
        return found->second;
    }

    std::size_t n_;
    std::array<QubitSet, Tree::max_qubits> adjacent_{};
    std::unordered_map<std::uint32_t, LeafWalk> walks_;
};

}  // namespace

ReductionCount leaf_elimination_count(std::span<const std::uint8_t> codes, const Tree& tree, bool dressed,
                                      std::vector<ReductionGate>* gates) {
    return Reducer(tree).reduce(codes, dressed, gates);
}

std::vector<std::int64_t> leaf_elimination_costs(std::span<const std::uint8_t> codes, const Tree& tree,
                                                 std::int64_t cx_cost, bool dressed) {
    const std::size_t cells = tree.qubits * tree.qubits;
    expect(cells > 0 && codes.size() % cells == 0, "tableaux do not fit the tree");
    Reducer reducer(tree);
    std::vector<std::int64_t> costs(codes.size() / cells);
    for (std::size_t i = 0; i < costs.size(); ++i) {
        const ReductionCount count = reducer.reduce(codes.subspan(i * cells, cells), dressed, nullptr);
        costs[i] = cx_cost * count.cnots + count.singles;
    }
    return costs;
}

}  // namespace korvex::training
