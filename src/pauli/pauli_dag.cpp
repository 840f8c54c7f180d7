/*
 * Stores each edge twice, in the outgoing list of its source and in the incoming list of its
 * target, and keeps the two in step through insertion and removal. Removal reads the lists of the
 * node it deletes to find the neighbours to update, then fills the slot with the last node, so an
 * index kept across a removal may name another node.
 */
#include "pauli/pauli_dag.hpp"

#include <algorithm>

#include "support/fault.hpp"

namespace korvex::pauli {
namespace {

void erase_one(std::vector<NodeIndex>& list, NodeIndex value) {
    const auto found = std::find(list.begin(), list.end(), value);
    expect(found != list.end(), "pauli dag adjacency lists disagree");
    list.erase(found);
}

void replace_all(std::vector<NodeIndex>& list, NodeIndex from, NodeIndex to) {
    std::replace(list.begin(), list.end(), from, to);
}

}  // namespace

std::uint64_t PauliDag::weight(NodeIndex k) const { return at(nodes, k).rotation; }

bool PauliDag::in_front(NodeIndex k) const { return at(nodes, k).outgoing.empty(); }

NodeIndex PauliDag::add_node(std::uint64_t rotation) {
    expect(nodes.size() < no_index, "pauli dag node capacity exceeded");
    nodes.push_back(Node{rotation, {}, {}});
    return static_cast<NodeIndex>(nodes.size() - 1);
}

void PauliDag::add_edge(NodeIndex from, NodeIndex to) {
    expect(edge_count < no_index, "pauli dag edge capacity exceeded");
    // Looked up before the first list changes, so a bad target cannot leave half an edge behind.
    at(nodes, to);
    at(nodes, from).outgoing.push_back(to);
    nodes[to].incoming.push_back(from);
    ++edge_count;
}

void PauliDag::remove_node(NodeIndex k) {
    Node removed = std::move(at(nodes, k));
    for (const NodeIndex target : removed.outgoing) erase_one(nodes[target].incoming, k);
    for (const NodeIndex source : removed.incoming) erase_one(nodes[source].outgoing, k);
    edge_count -= removed.outgoing.size() + removed.incoming.size();

    const NodeIndex last = static_cast<NodeIndex>(nodes.size() - 1);
    // By now no list names k, so writing k in place of last cannot clash with an old entry.
    if (k != last) {
        // The moved node's neighbours must now point at its new slot.
        for (const NodeIndex target : nodes[last].outgoing) replace_all(nodes[target].incoming, last, k);
        for (const NodeIndex source : nodes[last].incoming) replace_all(nodes[source].outgoing, last, k);
        nodes[k] = std::move(nodes[last]);
    }
    nodes.pop_back();
}

}  // namespace korvex::pauli
