/*
 * Stores the circuit's dependencies in reusable node slots and tracks which nodes can run next. An
 * edge is recorded twice, in its source's out list and its target's in list, and removal relies on
 * the two agreeing. The front is filled once from the graph and then advanced node by node: retire
 * reads the node's successors, so it has to come before remove_node.
 */
#include "routing/graph.hpp"

#include <algorithm>

#include "support/fault.hpp"

namespace korvex::routing {
namespace {

// Removes the first occurrence of `value`, keeping the order of the rest.
void erase_one(std::vector<NodeId>& list, NodeId value) {
    const auto found = std::find(list.begin(), list.end(), value);
    expect(found != list.end(), "graph edge lists disagree");
    list.erase(found);
}

}  // namespace

const DependencyGraph::Slot& DependencyGraph::slot(NodeId id) const {
    expect(contains(id), "missing node in the circuit graph");
    return slots_[id];
}

DependencyGraph::Slot& DependencyGraph::slot(NodeId id) {
    expect(contains(id), "missing node in the circuit graph");
    return slots_[id];
}

NodeId DependencyGraph::add_node() {
    NodeId id;
    if (!vacant_.empty()) {
        id = vacant_.back();
        vacant_.pop_back();
    } else {
        id = slots_.size();
        slots_.emplace_back();
    }
    // A reused slot needs no reset here, because remove_node emptied both of its edge lists when
    // it vacated it.
    slots_[id].live = true;
    ++live_count_;
    return id;
}

void DependencyGraph::add_edge(NodeId from, NodeId to) {
    Slot& source = slot(from);
    Slot& target = slot(to);
    source.out.push_back(to);
    target.in.push_back(from);
}

bool DependencyGraph::has_edge(NodeId from, NodeId to) const {
    const auto& out = slot(from).out;
    return std::find(out.begin(), out.end(), to) != out.end();
}

void DependencyGraph::remove_node(NodeId id) {
    Slot& gone = slot(id);
    for (NodeId target : gone.out) {
        // A self-edge is skipped because erasing it would change the list being walked; both lists
        // are cleared below anyway. Parallel edges appear once per copy, so each pass erases one
        // matching entry.
        if (target != id) erase_one(slots_[target].in, id);
    }
    for (NodeId source : gone.in) {
        if (source != id) erase_one(slots_[source].out, id);
    }
    // Keep the vectors' capacity: the slot is likely reused by the next insertion.
    gone.out.clear();
    gone.in.clear();
    gone.live = false;
    vacant_.push_back(id);
    --live_count_;
}

std::int64_t& PendingCounts::entry(NodeId id) {
    // Growing the table fills the gap with absent and may move it, so a reference returned earlier
    // must not be kept across this call.
    if (id >= counts_.size()) counts_.resize(id + 1, absent);
    if (counts_[id] == absent) {
        counts_[id] = 0;
        ++size_;
    }
    return counts_[id];
}

std::int64_t PendingCounts::count(NodeId id) const {
    expect(contains(id), "node is not pending");
    return counts_[id];
}

void PendingCounts::erase(NodeId id) noexcept {
    if (contains(id)) {
        counts_[id] = absent;
        --size_;
    }
}

void PendingCounts::clear() noexcept {
    counts_.clear();
    size_ = 0;
}

void TopoFront::rebuild(const DependencyGraph& graph) {
    ready.clear();
    pending.clear();
    for (NodeId id = 0; id < graph.slot_bound(); ++id) {
        if (!graph.contains(id)) continue;
        const std::uint64_t degree = graph.in_degree(id);
        if (degree == 0) {
            ready.push_back(id);
        } else {
            pending.entry(id) = static_cast<std::int64_t>(degree);
        }
    }
}

void TopoFront::retire(const DependencyGraph& graph, NodeId id) {
    const auto found = std::find(ready.begin(), ready.end(), id);
    if (found != ready.end()) ready.erase(found);
    // Parallel edges count down separately, matching the in-degree: with two edges to the same
    // successor its count goes 2, 1, 0, and it joins ready once, on the second pass.
    for (NodeId successor : graph.successors(id)) {
        if (pending.empty() || !pending.contains(successor)) continue;
        std::int64_t& count = pending.entry(successor);
        if (--count == 0) {
            pending.erase(successor);
            ready.push_back(successor);
        }
    }
}

}  // namespace korvex::routing
