#pragma once
/// The dependency graph under a circuit DAG (node slots that are reused, edges
/// without payload) and its topological front, the set of nodes whose
/// predecessors are all gone.

#include <cstdint>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

namespace korvex::routing {

/// A node's slot number; slots are reused after removal.
using NodeId = std::uint64_t;

/// A directed graph with stable node slots. An edge p -> n means that p must
/// run before n. Edges are kept per node in the order they were added, so that
/// neighbours can be enumerated newest first; removal keeps the order of the
/// remaining edges. Nodes of a routing DAG have few edges (two predecessors
/// for most gates), so plain vectors beat linked edge lists here.
class DependencyGraph {
public:
    /// Adds a node in the most recently vacated slot, else in a new slot at the end.
    NodeId add_node();
    /// Adds the edge from -> to (parallel edges are kept and count separately).
    void add_edge(NodeId from, NodeId to);
    /// Takes a node and all its edges out; its slot becomes vacant.
    void remove_node(NodeId id);
    /// Whether `from` already has an edge to `to`.
    bool has_edge(NodeId from, NodeId to) const;

    /// Whether `id` names a live node.
    bool contains(NodeId id) const noexcept { return id < slots_.size() && slots_[id].live; }
    /// Number of live nodes.
    std::uint64_t node_count() const noexcept { return live_count_; }
    /// One past the largest slot number ever used.
    std::uint64_t slot_bound() const noexcept { return slots_.size(); }

    /// Successors of a live node, most recently added edge first.
    auto successors(NodeId id) const { return std::views::reverse(std::span<const NodeId>(slot(id).out)); }
    /// Predecessors of a live node, most recently added edge first.
    auto predecessors(NodeId id) const { return std::views::reverse(std::span<const NodeId>(slot(id).in)); }
    /// Number of edges into a live node.
    std::uint64_t in_degree(NodeId id) const { return slot(id).in.size(); }

private:
    struct Slot {
        bool live = false;
        /// Targets of outgoing edges, oldest first.
        std::vector<NodeId> out;
        /// Sources of incoming edges, oldest first.
        std::vector<NodeId> in;
    };

    /// The live slot `id`; a vacant or nonexistent slot is an internal fault.
    const Slot& slot(NodeId id) const;
    Slot& slot(NodeId id);

    std::vector<Slot> slots_;
    /// Vacated slots, the most recently vacated last.
    std::vector<NodeId> vacant_;
    std::uint64_t live_count_ = 0;
};

/// Remaining incoming-edge counts of the nodes that are not ready, indexed by
/// slot. A dense table: the lookahead touches it on every routing step, and a
/// hash map there costs more than the whole feature computation.
class PendingCounts {
public:
    bool empty() const noexcept { return size_ == 0; }
    std::uint64_t size() const noexcept { return size_; }
    bool contains(NodeId id) const noexcept { return id < counts_.size() && counts_[id] != absent; }
    /// The count of `id`, inserting 0 if it is missing.
    std::int64_t& entry(NodeId id);
    /// The count of a present entry; a missing one is an internal fault.
    std::int64_t count(NodeId id) const;
    void erase(NodeId id) noexcept;
    void clear() noexcept;

private:
    static constexpr std::int64_t absent = std::numeric_limits<std::int64_t>::min();
    std::vector<std::int64_t> counts_;
    std::uint64_t size_ = 0;
};

/// The nodes that can run now (`ready`, in arrival order) and the remaining
/// predecessor count of every other node (`pending`). A node is in at most one
/// of the two.
struct TopoFront {
    std::vector<NodeId> ready;
    PendingCounts pending;

    /// `ready` gets every live node without incoming edges in increasing slot
    /// order; `pending` maps every other live node to its in-degree.
    void rebuild(const DependencyGraph& graph);
    /// Front update for node `id`, still in `graph`, that is about to leave:
    /// it leaves `ready` (keeping the order of the rest), and each successor
    /// whose count reaches 0 moves from `pending` to the back of `ready`.
    void retire(const DependencyGraph& graph, NodeId id);
};

}  // namespace korvex::routing
