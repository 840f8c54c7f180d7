/*
 * Builds a dependency graph gate by gate, linking each new gate to the latest gates on its qubits.
 * insert_gate numbers the gate and passes it to a marker or two-qubit routine; with simplification
 * on, the latter may cancel, merge or reorder it against the one gate both qubits share.
 * last_node_ holds the end of each qubit's chain, so remove_node must restore it from the
 * predecessors, using sequence numbers to choose. Gate data sits in gates_, indexed by graph node
 * id.
 */
#include "routing/dag.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "support/fault.hpp"

namespace korvex::routing {
namespace {

/// What happens to a gate whose two qubits share their latest gate.
enum class Outcome { add, cancel, absorb, push_through, replace };

bool is_marker(GateKind kind) noexcept { return kind == GateKind::Sequenced || kind == GateKind::Fence; }

// Ignores the order of the qubits, so a rule that depends on direction has to compare q0 and q1
// itself.
bool same_pair(const RoutingGate& a, const RoutingGate& b) noexcept {
    return (a.q0 == b.q0 && a.q1 == b.q1) || (a.q0 == b.q1 && a.q1 == b.q0);
}

/// The rule for a new gate `g` whose qubits both have `o` as their latest gate.
Outcome pair_outcome(const RoutingGate& g, const RoutingGate& o) {
    // The rules are identities between two gates on one pair of qubits. A gate
    // that names one qubit twice also shares its latest gate with gates on
    // other pairs (a swap of a qubit with itself after Cx(a, b) would flip the
    // Cx), and a Sequenced or Fence marker must never be merged away: it
    // orders later gates and `last_sequenced` may still name it.
    if (is_marker(o.kind) || !same_pair(g, o)) return Outcome::add;
    using enum GateKind;
    // The order of the two gates matters: a Cx after a Swap is replaced, but a Swap after a Cx is
    // pushed through.
    switch (g.kind) {
        case Cx:
            switch (o.kind) {
                // Only equal directions cancel. Cx(0,1) after Cx(1,0) is added as a second node.
                case Cx: return (o.q0 == g.q0 && o.q1 == g.q1) ? Outcome::cancel : Outcome::add;
                case Swap: return Outcome::replace;
                case Block: return Outcome::absorb;
                case DoubleCx: return Outcome::replace;
                default: return Outcome::add;
            }
        case Swap:
            switch (o.kind) {
                case Swap: return Outcome::cancel;
                case DoubleCx: return Outcome::replace;
                default: return Outcome::push_through;
            }
        case Cz:
            switch (o.kind) {
                // Cz is symmetric in its qubits, so the same pair in either order cancels.
                case Cz: return Outcome::cancel;
                case Block: return Outcome::absorb;
                case DoubleCx: return Outcome::replace;
                default: return Outcome::add;
            }
        case Block:
        case DoubleCx:
            return o.kind == Block ? Outcome::absorb : Outcome::replace;
        case Other:
            switch (o.kind) {
                case Block: return Outcome::absorb;
                case DoubleCx: return Outcome::replace;
                default: return Outcome::add;
            }
        case Sequenced:
        case Fence:
            break;
    }
    raise_fault("marker gates take no pair rule");
}

// Sequence number and weight keep their defaults: insert_gate assigns the number, and gate_cost
// reads the weight only for Other.
RoutingGate plain_gate(GateKind kind, std::uint64_t q0, std::uint64_t q1) {
    RoutingGate gate;
    gate.kind = kind;
    gate.q0 = q0;
    gate.q1 = q1;
    return gate;
}

}  // namespace

RoutingGate gate_from_host(std::uint64_t code, std::uint64_t q0, std::uint64_t q1, std::uint64_t seq) {
    RoutingGate gate;
    // Known codes are cast straight to the enum, so the enumerator values must match the host's
    // numbering. Codes between Fence and first_other_code are rejected.
    if (code <= static_cast<std::uint64_t>(GateKind::Fence)) {
        gate.kind = static_cast<GateKind>(code);
    } else {
        expect(code >= first_other_code, "unknown gate code");
        gate.kind = GateKind::Other;
        gate.code = code;
    }
    gate.weight = 3;
    gate.seq = seq;
    gate.q0 = q0;
    gate.q1 = q1;
    return gate;
}

std::uint64_t host_code(const RoutingGate& gate) noexcept {
    return gate.kind == GateKind::Other ? gate.code : static_cast<std::uint64_t>(gate.kind);
}

std::uint64_t gate_cost(const RoutingGate& gate) noexcept {
    switch (gate.kind) {
        case GateKind::Cx:
        case GateKind::Cz:
            return 1;
        // A swap takes three Cx to build, hence its cost of three.
        case GateKind::Swap:
        case GateKind::Block:
            return 3;
        case GateKind::DoubleCx:
            return 2;
        case GateKind::Sequenced:
        case GateKind::Fence:
            return 0;
        case GateKind::Other:
            return gate.weight;
    }
    return 0;
}

// The size of dense_ alone decides where a qubit is kept. set and erase make the same test, so all
// three agree on the store.
std::optional<NodeId> LatestNodes::find(std::uint64_t qubit) const {
    if (qubit < dense_.size()) {
        if (dense_[qubit] == none) return std::nullopt;
        return dense_[qubit];
    }
    const auto found = overflow_.find(qubit);
    if (found == overflow_.end()) return std::nullopt;
    return found->second;
}

void LatestNodes::set(std::uint64_t qubit, NodeId node) {
    if (qubit < dense_.size()) {
        // size_ counts qubits that have an entry, so overwriting one must not raise it.
        if (dense_[qubit] == none) ++size_;
        dense_[qubit] = node;
        return;
    }
    if (overflow_.insert_or_assign(qubit, node).second) ++size_;
}

void LatestNodes::erase(std::uint64_t qubit) {
    if (qubit < dense_.size()) {
        if (dense_[qubit] != none) --size_;
        dense_[qubit] = none;
        return;
    }
    size_ -= overflow_.erase(qubit);
}

CircuitDag::CircuitDag(std::uint64_t num_qubits, DagFlags flags)
    : flags_(flags), start_layout_(num_qubits), last_node_(num_qubits) {
    for (std::uint64_t i = 0; i < num_qubits; ++i) start_layout_[i] = i;
}

const RoutingGate& CircuitDag::node(NodeId id) const {
    // Removal leaves the old data in gates_, so without this check a removed id would return a
    // stale gate.
    expect(graph_.contains(id), "missing node in the circuit graph");
    return gates_[id];
}

NodeId CircuitDag::add_node(const RoutingGate& gate) {
    const NodeId id = graph_.add_node();
    if (id >= gates_.size()) gates_.resize(id + 1);
    gates_[id] = gate;
    return id;
}

void CircuitDag::insert_gate(RoutingGate gate) {
    // Overwrites any number the caller set. Gates re-inserted by a rewrite are renumbered too, so
    // a higher number means a later insertion.
    gate.seq = next_seq_++;
    switch (gate.kind) {
        case GateKind::Sequenced:
            insert_sequenced(gate);
            return;
        case GateKind::Fence:
            insert_fence(gate);
            return;
        default:
            insert_two_qubit(gate);
            return;
    }
}

void CircuitDag::insert_sequenced(const RoutingGate& gate) {
    const std::optional<NodeId> previous = last_node_.find(gate.q0);
    const NodeId id = add_node(gate);
    if (previous) graph_.add_edge(*previous, id);
    // Sequenced gates form one chain even across different qubits. The test avoids a second edge
    // when the qubit's latest gate is also the last sequenced one.
    if (last_sequenced_ && (!previous || *last_sequenced_ != *previous)) graph_.add_edge(*last_sequenced_, id);
    last_node_.set(gate.q0, id);
    last_sequenced_ = id;
}

void CircuitDag::insert_fence(const RoutingGate& gate) {
    const NodeId id = add_node(gate);
    // A two-qubit gate can be the latest on both its qubits and so come up twice, hence the edge
    // test. last_node_ is updated after the loop so that the fence cannot link to itself.
    last_node_.for_each([&](std::uint64_t, NodeId latest) {
        if (!graph_.has_edge(latest, id)) graph_.add_edge(latest, id);
    });
    last_node_.set(gate.q0, id);
}

void CircuitDag::insert_two_qubit(const RoutingGate& gate) {
    const std::optional<NodeId> first = last_node_.find(gate.q0);
    const std::optional<NodeId> second = last_node_.find(gate.q1);
    const auto add_after = [&](std::initializer_list<NodeId> predecessors) {
        const NodeId id = add_node(gate);
        for (NodeId predecessor : predecessors) graph_.add_edge(predecessor, id);
        last_node_.set(gate.q0, id);
        last_node_.set(gate.q1, id);
    };

    if (!first && !second) {
        // With nothing before it on either qubit, a swap is just a relabelling of the start:
        // Swap(0,2) turns layout [0,1,2] into [2,1,0] and adds no node.
        if (gate.kind == GateKind::Swap && flags_.absorb_leading_swaps) {
            std::swap(at(start_layout_, gate.q0), at(start_layout_, gate.q1));
            return;
        }
        add_after({});
        return;
    }
    if (!first || !second) {
        add_after({first ? *first : *second});
        return;
    }
    if (*first != *second) {
        add_after({*first, *second});
        return;
    }

    const NodeId shared = *first;
    // Copied, because removing the node and inserting others can overwrite its slot or reallocate
    // gates_.
    const RoutingGate other = gates_[shared];
    const Outcome outcome = flags_.simplify ? pair_outcome(gate, other) : Outcome::add;
    switch (outcome) {
        case Outcome::add:
            add_after({shared});
            return;
        case Outcome::cancel:
            // The new gate was never added, so dropping the old one removes the pair.
            remove_node(shared);
            return;
        case Outcome::absorb:
            return;
        case Outcome::push_through: {
            // A gate followed by a swap of its two qubits equals the swap
            // followed by the gate on the exchanged qubits.
            remove_node(shared);
            // The swap goes in first so that it can meet whatever lay before the removed gate. If
            // it stays as the latest gate, Cx(0,1) then Swap(0,1) becomes Swap, Cx(1,0), which the
            // second insertion rewrites as Cx(1,0), Cx(0,1).
            insert_gate(gate);
            RoutingGate exchanged = other;
            std::swap(exchanged.q0, exchanged.q1);
            insert_gate(exchanged);
            return;
        }
        case Outcome::replace: {
            remove_node(shared);
            if (gate.kind == GateKind::Block) {
                insert_gate(gate);
            } else if (gate.kind == GateKind::Cx && other.kind == GateKind::Swap) {
                // A swap equals Cx(0,1), Cx(1,0), Cx(0,1), and a following Cx(0,1) cancels the
                // last of these. The two left cost 2 instead of 4.
                insert_gate(plain_gate(GateKind::Cx, gate.q0, gate.q1));
                insert_gate(plain_gate(GateKind::Cx, gate.q1, gate.q0));
            } else {
                insert_gate(plain_gate(GateKind::Block, gate.q0, gate.q1));
            }
            return;
        }
    }
}

// The node must be the latest on its qubits, since their entries are overwritten. Removing Cx(1,2)
// placed after Cx(0,1) and Cx(2,3) sends qubit 1 back to the first and qubit 2 to the second.
RoutingGate CircuitDag::remove_node(NodeId id) {
    const RoutingGate gate = node(id);
    for (const std::uint64_t qubit : {gate.q0, gate.q1}) {
        std::optional<NodeId> latest;
        for (NodeId predecessor : graph_.predecessors(id)) {
            const RoutingGate& candidate = gates_[predecessor];
            if (candidate.q0 != qubit && candidate.q1 != qubit) continue;
            // Several predecessors may touch the same qubit, and the highest number marks the last
            // inserted.
            if (!latest || candidate.seq > gates_[*latest].seq) latest = predecessor;
        }
        if (latest) {
            last_node_.set(qubit, *latest);
        } else {
            last_node_.erase(qubit);
        }
    }
    // Runs while the node and its edges are still in the graph.
    if (flags_.track_front) retire(id);
    graph_.remove_node(id);
    return gate;
}

// Leaves last_node_ as it was, so it may still name the removed id.
RoutingGate CircuitDag::take_node(NodeId id) {
    const RoutingGate gate = node(id);
    graph_.remove_node(id);
    return gate;
}

// Depth-first search with an explicit stack: a node is listed after its successors, then the list
// is reversed. Returns nothing if the graph has a cycle, and an empty list for an empty graph.
std::optional<std::vector<NodeId>> CircuitDag::topological_order() const {
    const std::uint64_t bound = graph_.slot_bound();
    std::vector<char> discovered(bound, 0);
    std::vector<char> finished(bound, 0);
    std::vector<NodeId> order;
    order.reserve(graph_.node_count());
    std::vector<NodeId> stack;
    for (NodeId root = 0; root < bound; ++root) {
        if (!graph_.contains(root) || discovered[root]) continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const NodeId top = stack.back();
            // On first sight a node stays on the stack beneath its successors; it is finished when
            // it surfaces again.
            if (!discovered[top]) {
                discovered[top] = 1;
                for (NodeId successor : graph_.successors(top)) {
                    // The final check marks a node before looking at its predecessors, so it would
                    // miss a self-loop.
                    if (successor == top) return std::nullopt;
                    if (!discovered[successor]) stack.push_back(successor);
                }
            } else {
                stack.pop_back();
                // Several predecessors can push a node before it is discovered, so later copies
                // are dropped here.
                if (!finished[top]) {
                    finished[top] = 1;
                    order.push_back(top);
                }
            }
        }
    }
    std::reverse(order.begin(), order.end());
    // Every node must come after all of its predecessors.
    std::vector<char> visited(bound, 0);
    // The search itself does not notice longer cycles. For 0 to 1 and back it gives [0,1], and
    // node 0 fails here because its predecessor 1 is not yet visited.
    for (NodeId id : order) {
        if (visited[id]) continue;
        visited[id] = 1;
        for (NodeId predecessor : graph_.predecessors(id)) {
            if (!visited[predecessor]) return std::nullopt;
        }
    }
    return order;
}

}  // namespace korvex::routing
