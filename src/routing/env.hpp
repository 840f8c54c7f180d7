#pragma once
/// One routing run: a circuit on labels placed on physical qubits by the
/// identity, routed by running every gate that is ready and coupled and
/// otherwise inserting one swap chosen by the routing policy from up to 16
/// candidate edges near the front of the circuit.

#include <array>
#include <cstdint>
#include <vector>

#include "routing/dag.hpp"
#include "routing/device.hpp"
#include "routing/metrics.hpp"
#include "routing/policy.hpp"
#include "routing/routing.hpp"
#include "support/random.hpp"

namespace korvex::routing {

/// Lookahead layers read per step.
inline constexpr std::size_t max_lookahead_layers = 8;
/// Candidate swaps per step.
inline constexpr std::size_t max_candidates = 16;

/// What one run returns.
struct RoutingResult {
    /// The routed gates on physical qubits, in topological order.
    std::vector<RoutingGate> gates;
    /// Physical qubit -> label at the start (not the identity when swaps were absorbed).
    std::vector<std::uint64_t> start;
    /// Physical qubit -> label at the end.
    std::vector<std::uint64_t> phys_to_log;
    /// Label -> physical qubit at the end.
    std::vector<std::uint64_t> log_to_phys;
    Score score;
    /// False when the step cap ended the run with gates still unrouted.
    bool complete = true;
};

/// The state of one run. The input DAG loses gates as they run; the output
/// DAG receives them (on physical qubits) together with the inserted swaps.
/// All scratch buffers are owned here, so a step allocates nothing once they
/// have grown to their working size.
class RoutingEnv {
public:
    /// Places label i on physical qubit i and builds the input DAG from `circuit`.
    /// `device` must outlive the run.
    RoutingEnv(const std::vector<RoutingGate>& circuit, const Device& device, bool absorb_leading_swaps);

    /// Runs every ready gate whose qubits are coupled, and the gates that this
    /// makes ready, until none of the ready gates can run.
    void execute_ready();
    /// Up to 8 layers of the input DAG from its front, read without changing it.
    /// They are recomputed only after a gate has run: a step that inserts
    /// just a swap leaves the front, and so the layers, as they were.
    void lookahead_layers();
    /// Shuffles each layer of two or more nodes, layer 0 first.
    void shuffle_layers(RandomGenerator& random);
    /// The edges incident to the layers' qubits, in walk order, at most 16, shuffled.
    void collect_candidates(RandomGenerator& random);
    /// Per candidate slot and layer, the total distance its swap gains.
    void swap_features();
    /// Inserts the swap of candidate `slot`; a slot past the candidates inserts nothing.
    void apply_slot(std::size_t slot);

    /// Whether every gate of the circuit has been routed.
    bool finished() const noexcept { return input_.node_count() == 0; }
    /// The routed circuit in topological order with its layouts and score.
    RoutingResult result() const;

    std::size_t layer_count() const noexcept { return layer_count_; }
    const std::vector<NodeId>& layer(std::size_t index) const { return at(layers_, index); }
    const std::vector<std::uint64_t>& actions() const noexcept { return actions_; }
    const std::array<float, policy_feature_count>& features() const noexcept { return features_; }
    const CircuitDag& input() const noexcept { return input_; }
    const CircuitDag& output() const noexcept { return output_; }
    const std::vector<std::uint64_t>& log_to_phys() const noexcept { return log_to_phys_; }

private:
    const Device& device_;
    DistanceReader distances_;
    CircuitDag input_;
    CircuitDag output_;
    IndexLists incident_edges_;
    std::vector<std::uint64_t> phys_to_log_;
    std::vector<std::uint64_t> log_to_phys_;

    std::array<std::vector<NodeId>, max_lookahead_layers> layers_;
    std::size_t layer_count_ = 0;
    /// The layers as read from the front, before any shuffle, and whether
    /// they still describe the front.
    std::array<std::vector<NodeId>, max_lookahead_layers> front_layers_;
    std::size_t front_layer_count_ = 0;
    bool front_layers_current_ = false;
    std::vector<std::uint64_t> actions_;
    std::array<float, policy_feature_count> features_{};

    // Scratch of the step functions.
    std::vector<NodeId> run_queue_;
    std::vector<NodeId> noted_successors_;
    std::vector<NodeId> saved_ready_;
    std::vector<std::pair<NodeId, std::int64_t>> undo_log_;

    // Which gate of each layer a label belongs to, for the features: the
    // layers' gate sets stay put across the steps that only insert a swap,
    // while the layout moves, so the index is kept by label.
    /// Per layer, the gates' label pairs in the order of `front_layers_`.
    std::array<std::vector<QubitPair>, max_lookahead_layers> layer_labels_;
    /// Per layer, whether two of its gates share a label.
    std::array<bool, max_lookahead_layers> layer_shares_label_{};
    /// Entry label * 8 + layer: the index in `layer_labels_` of the label's
    /// gate in that layer, or `no_gate`; a label's layers share a cache line.
    std::vector<std::uint32_t> gate_of_label_;
    std::size_t indexed_layer_count_ = 0;
    bool label_index_current_ = false;
    static constexpr std::uint32_t no_gate = ~std::uint32_t{0};

    /// Rebuilds the label index from the layers.
    void index_layer_labels();

    /// Reads the layers from the front into `front_layers_`.
    void peel_front_layers();
    /// The distance a swap of edge (a, b) gains for a gate placed on `pair`.
    std::int32_t swap_gain(std::uint64_t a, std::uint64_t b, const QubitPair& pair) const {
        // Each term reads the row of the qubit that would move, before and
        // after the swap, and the column of the gate's other qubit.
        const auto [p0, p1] = pair;
        if (p0 == a && p1 != b) return wrapping_difference(distances_(a, p1), distances_(b, p1));
        if (p0 == b && p1 != a) return wrapping_difference(distances_(b, p1), distances_(a, p1));
        if (p1 == a && p0 != b) return wrapping_difference(distances_(a, p0), distances_(b, p0));
        if (p1 == b && p0 != a) return wrapping_difference(distances_(b, p0), distances_(a, p0));
        return 0;  // the swap leaves this gate's distance alone
    }

    /// The signed 32-bit difference, wrapping like the hardware rather than
    /// overflowing (the unreachable-pair distance is the largest int32).
    static std::int32_t wrapping_difference(std::int32_t x, std::int32_t y) noexcept {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(y));
    }
};

/// The policy's decisions from the state of `env` on, each running what becomes
/// ready, until the circuit is used up or `step_cap` decisions have been taken;
/// returns the decisions taken.
std::uint64_t route_with_policy(RoutingEnv& env, const RoutingPolicy& policy, RandomGenerator& random,
                                std::uint64_t step_cap);

/// One complete run: routes until the circuit is used up or `step_cap`
/// decisions have been taken, then scores the result. Faults (an index out of
/// range, an unknown metric name) are raised as internal faults.
RoutingResult run_episode(const std::vector<RoutingGate>& circuit, const Device& device, bool absorb_leading_swaps,
                          const RoutingPolicy& policy, RandomGenerator& random,
                          std::uint64_t step_cap = max_routing_steps);

}  // namespace korvex::routing
