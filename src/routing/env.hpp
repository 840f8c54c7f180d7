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
    CircuitDag input_;
    CircuitDag output_;
    IndexLists incident_edges_;
    std::vector<std::uint64_t> phys_to_log_;
    std::vector<std::uint64_t> log_to_phys_;

    std::array<std::vector<NodeId>, max_lookahead_layers> layers_;
    std::size_t layer_count_ = 0;
    std::vector<std::uint64_t> actions_;
    std::array<float, policy_feature_count> features_{};

    // Scratch of the step functions.
    std::vector<NodeId> run_queue_;
    std::vector<NodeId> noted_successors_;
    std::vector<NodeId> saved_ready_;
    std::vector<std::pair<NodeId, std::int64_t>> undo_log_;
    std::vector<QubitPair> placed_pairs_;
    /// Per physical qubit, the index in `placed_pairs_` of the gate on it.
    std::vector<std::uint64_t> pair_of_qubit_;
    static constexpr std::uint64_t no_pair = ~std::uint64_t{0};

    /// The distance a swap of edge (a, b) gains for a gate placed on `pair`.
    std::int32_t swap_gain(std::uint64_t a, std::uint64_t b, const QubitPair& pair) const;
};

/// One complete run: routes until the circuit is used up or `step_cap`
/// decisions have been taken, then scores the result. Faults (an index out of
/// range, an unknown metric name) are raised as internal faults.
RoutingResult run_episode(const std::vector<RoutingGate>& circuit, const Device& device, bool absorb_leading_swaps,
                          const RoutingPolicy& policy, RandomGenerator& random,
                          std::uint64_t step_cap = max_routing_steps);

}  // namespace korvex::routing
