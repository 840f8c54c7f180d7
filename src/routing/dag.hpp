#pragma once
/// The router's circuit DAG: gate records linked by the latest gate on each
/// qubit, with local simplification (cancellation, merging, pushing gates
/// through swaps), folding of leading swaps into the start layout, and the
/// topological front and order the routing run reads.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "routing/graph.hpp"

namespace korvex::routing {

/// What a gate is. Kinds up to `Fence` have the host codes 0 to 6 in order.
enum class GateKind : std::uint8_t { Cx, Swap, Cz, Block, DoubleCx, Sequenced, Fence, Other };

/// One gate of a routing circuit.
struct RoutingGate {
    GateKind kind = GateKind::Cx;
    /// Cost of an `Other` gate; 3 for every gate that comes from the host.
    std::uint64_t weight = 3;
    /// The host code of an `Other` gate; 0 for every other kind.
    std::uint64_t code = 0;
    /// Insertion number, assigned by the DAG on insertion.
    std::uint64_t seq = 0;
    std::uint64_t q0 = 0;
    std::uint64_t q1 = 0;

    bool operator==(const RoutingGate&) const = default;
};

/// The smallest host code read as an `Other` gate; 7 to 9 have no kind.
inline constexpr std::uint64_t first_other_code = 10;

/// The record for a host gate (code, (q0, q1)) at position `seq` of its list.
/// Codes 7, 8 and 9 are an internal fault.
RoutingGate gate_from_host(std::uint64_t code, std::uint64_t q0, std::uint64_t q1, std::uint64_t seq);
/// The host code of a gate: its kind's number, or its own code for `Other`.
std::uint64_t host_code(const RoutingGate& gate) noexcept;
/// Number of two-qubit updates the gate stands for (`weight` for `Other`).
std::uint64_t gate_cost(const RoutingGate& gate) noexcept;

/// A map from qubit number to node, dense below the qubit count: the DAG
/// looks up the latest gate of two qubits on every insertion. Larger numbers
/// (which only a faulty circuit carries) go to an ordered overflow map.
class LatestNodes {
public:
    explicit LatestNodes(std::uint64_t num_qubits) : dense_(num_qubits, none) {}
    std::optional<NodeId> find(std::uint64_t qubit) const;
    void set(std::uint64_t qubit, NodeId node);
    void erase(std::uint64_t qubit);
    bool empty() const noexcept { return size_ == 0; }
    /// Calls `visit(qubit, node)` for every entry in increasing qubit order.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (std::uint64_t qubit = 0; qubit < dense_.size(); ++qubit) {
            if (dense_[qubit] != none) visit(qubit, dense_[qubit]);
        }
        for (const auto& [qubit, node] : overflow_) visit(qubit, node);
    }

private:
    static constexpr NodeId none = ~NodeId{0};
    std::vector<NodeId> dense_;
    std::map<std::uint64_t, NodeId> overflow_;
    std::uint64_t size_ = 0;
};

/// Behaviour switches of a DAG, fixed at creation.
struct DagFlags {
    /// Apply the cancellation, absorption, push-through and merge rules.
    bool simplify = false;
    /// Fold a swap that comes before every gate on both its qubits into `start_layout`.
    bool absorb_leading_swaps = false;
    /// Keep the front up to date when nodes are removed.
    bool track_front = false;
};

/// A circuit as a dependency graph of gates. Gates only arrive at the end
/// (`insert_gate`); each new gate depends on the latest gate of each of its qubits.
class CircuitDag {
public:
    CircuitDag(std::uint64_t num_qubits, DagFlags flags);

    /// Adds a gate after everything already inserted, applying the rules when
    /// `simplify` is set (the gate may cancel, merge or vanish into the layout).
    void insert_gate(RoutingGate gate);
    /// Takes node `id` out, repairing the latest-node map of its two qubits from
    /// its predecessors, and retiring it from the front when tracked.
    RoutingGate remove_node(NodeId id);
    /// Takes node `id` out of the graph only: for a DAG that gets no further
    /// insertions and whose front the caller has already updated with `retire`.
    RoutingGate take_node(NodeId id);

    /// Recomputes the front from the graph.
    void rebuild_front() { front_.rebuild(graph_); }
    /// The front update for node `id`, which is about to leave.
    void retire(NodeId id) { front_.retire(graph_, id); }

    /// The live nodes in dependency order (depth-first finish order, reversed),
    /// or nothing if the graph has a cycle.
    std::optional<std::vector<NodeId>> topological_order() const;

    /// The gate at a live node; a vacant slot is an internal fault.
    const RoutingGate& node(NodeId id) const;
    const DependencyGraph& graph() const noexcept { return graph_; }
    std::uint64_t node_count() const noexcept { return graph_.node_count(); }
    TopoFront& front() noexcept { return front_; }
    const TopoFront& front() const noexcept { return front_; }
    /// Label held by each physical qubit at the start of the circuit.
    const std::vector<std::uint64_t>& start_layout() const noexcept { return start_layout_; }
    std::optional<NodeId> last_node(std::uint64_t qubit) const { return last_node_.find(qubit); }
    std::optional<NodeId> last_sequenced() const noexcept { return last_sequenced_; }
    std::uint64_t next_seq() const noexcept { return next_seq_; }

private:
    /// Adds a node holding `gate` (already numbered) and returns it.
    NodeId add_node(const RoutingGate& gate);
    void insert_sequenced(const RoutingGate& gate);
    void insert_fence(const RoutingGate& gate);
    void insert_two_qubit(const RoutingGate& gate);

    DagFlags flags_;
    DependencyGraph graph_;
    /// Gate of each slot; meaningful only for live slots.
    std::vector<RoutingGate> gates_;
    std::vector<std::uint64_t> start_layout_;
    TopoFront front_;
    LatestNodes last_node_;
    std::optional<NodeId> last_sequenced_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace korvex::routing
