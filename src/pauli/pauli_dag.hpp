#pragma once
/// The dependency graph of the rotations still to be placed: an edge runs from
/// a rotation to every earlier rotation it anticommutes with, so a node without
/// outgoing edges may be placed now.

#include <cstdint>
#include <limits>
#include <vector>

namespace korvex::pauli {

/// Index of a node in the dense node array.
using NodeIndex = std::uint32_t;

/// Reserved index meaning "no node or edge"; never a valid index.
inline constexpr NodeIndex no_index = std::numeric_limits<NodeIndex>::max();

/// A directed graph without edge data whose nodes live in one dense array.
/// Removal moves the last node into the freed slot, so node indices, and with
/// them the order in which the front is visited, depend on the removal history:
/// the emission order of rotations follows from this rule.
struct PauliDag {
    struct Node {
        /// Index of the rotation in the host's list.
        std::uint64_t rotation = 0;
        /// Targets of the edges leaving this node.
        std::vector<NodeIndex> outgoing;
        /// Sources of the edges entering this node.
        std::vector<NodeIndex> incoming;
    };

    std::vector<Node> nodes;
    std::uint64_t edge_count = 0;

    std::uint64_t node_count() const noexcept { return nodes.size(); }
    /// The rotation index held by node `k`.
    std::uint64_t weight(NodeIndex k) const;
    /// True when node `k` has no outgoing edge.
    bool in_front(NodeIndex k) const;

    /// Appends a node; more than 2^32 - 1 nodes is an internal fault.
    NodeIndex add_node(std::uint64_t rotation);
    /// Adds the edge from -> to; more than 2^32 - 1 edges is an internal fault.
    void add_edge(NodeIndex from, NodeIndex to);
    /// Deletes every edge at `k`, then moves the highest-index node into slot
    /// `k`, re-pointing its edges; all other nodes keep their indices.
    void remove_node(NodeIndex k);
};

}  // namespace korvex::pauli
