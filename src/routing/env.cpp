#include "routing/env.hpp"

#include <algorithm>
#include <utility>

#include "support/fault.hpp"

namespace korvex::routing {
namespace {

// Uniform Fisher-Yates shuffle, from the last position down to position 1.
template <typename T>
void shuffle(std::vector<T>& items, RandomGenerator& random) {
    for (std::size_t i = items.size(); i-- > 1;) {
        const std::uint64_t j = random.below(i + 1);
        std::swap(items[i], items[j]);
    }
}

// The signed 32-bit difference, wrapping like the hardware rather than
// overflowing (the unreachable-pair distance is the largest int32).
std::int32_t wrapping_difference(std::int32_t x, std::int32_t y) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(y));
}

std::vector<std::uint64_t> identity(std::uint64_t n) {
    std::vector<std::uint64_t> labels(n);
    for (std::uint64_t i = 0; i < n; ++i) labels[i] = i;
    return labels;
}

}  // namespace

RoutingEnv::RoutingEnv(const std::vector<RoutingGate>& circuit, const Device& device, bool absorb_leading_swaps)
    : device_(device),
      input_(device.num_qubits, DagFlags{.simplify = false, .absorb_leading_swaps = false, .track_front = true}),
      output_(device.num_qubits,
              DagFlags{.simplify = true, .absorb_leading_swaps = absorb_leading_swaps, .track_front = false}),
      incident_edges_(build_incident_edges(device.coupling_map, device.num_qubits)),
      phys_to_log_(identity(device.num_qubits)),
      log_to_phys_(identity(device.num_qubits)),
      pair_of_qubit_(device.num_qubits, no_pair) {
    for (const RoutingGate& gate : circuit) input_.insert_gate(gate);
    input_.rebuild_front();
    actions_.reserve(max_candidates);
}

void RoutingEnv::execute_ready() {
    run_queue_.assign(input_.front().ready.begin(), input_.front().ready.end());
    for (std::size_t head = 0; head < run_queue_.size(); ++head) {
        const NodeId id = run_queue_[head];
        RoutingGate placed = input_.node(id);
        const std::uint64_t p0 = at(log_to_phys_, placed.q0);
        const std::uint64_t p1 = at(log_to_phys_, placed.q1);
        if (!coupled(device_.dists, p0, p1)) continue;
        placed.q0 = p0;
        placed.q1 = p1;
        output_.insert_gate(placed);
        noted_successors_.clear();
        for (NodeId successor : input_.graph().successors(id)) noted_successors_.push_back(successor);
        input_.retire(id);
        // The input DAG gets no further insertions, so its latest-node map is left alone.
        input_.take_node(id);
        for (NodeId successor : noted_successors_) {
            if (input_.graph().in_degree(successor) == 0) run_queue_.push_back(successor);
        }
    }
}

void RoutingEnv::lookahead_layers() {
    // The layers are peeled off the front in place and the front is restored
    // from an undo log afterwards: cheaper than copying the pending counts.
    TopoFront& front = input_.front();
    saved_ready_.assign(front.ready.begin(), front.ready.end());
    undo_log_.clear();
    layer_count_ = 0;
    while (layer_count_ < max_lookahead_layers && !front.ready.empty()) {
        std::vector<NodeId>& current = layers_[layer_count_];
        current.swap(front.ready);
        front.ready.clear();  // from here on the next layer's queue
        for (NodeId id : current) {
            for (NodeId successor : input_.graph().successors(id)) {
                std::int64_t& count = front.pending.entry(successor);
                undo_log_.emplace_back(successor, count);
                if (--count == 0) {
                    front.pending.erase(successor);
                    front.ready.push_back(successor);
                }
            }
        }
        ++layer_count_;
    }
    for (auto entry = undo_log_.rbegin(); entry != undo_log_.rend(); ++entry) {
        front.pending.entry(entry->first) = entry->second;
    }
    front.ready.assign(saved_ready_.begin(), saved_ready_.end());
}

void RoutingEnv::shuffle_layers(RandomGenerator& random) {
    for (std::size_t l = 0; l < layer_count_; ++l) {
        if (layers_[l].size() >= 2) shuffle(layers_[l], random);
    }
}

void RoutingEnv::collect_candidates(RandomGenerator& random) {
    actions_.clear();
    const auto walk = [&] {
        for (std::size_t l = 0; l < layer_count_; ++l) {
            for (NodeId id : layers_[l]) {
                const RoutingGate& gate = input_.node(id);
                for (const std::uint64_t qubit : {gate.q0, gate.q1}) {
                    for (std::uint64_t edge : at(incident_edges_, at(log_to_phys_, qubit))) {
                        if (std::find(actions_.begin(), actions_.end(), edge) != actions_.end()) continue;
                        actions_.push_back(edge);
                        if (actions_.size() == max_candidates) return;
                    }
                }
            }
        }
    };
    walk();
    shuffle(actions_, random);
}

void RoutingEnv::swap_features() {
    features_.fill(0.0f);
    for (std::size_t l = 0; l < layer_count_; ++l) {
        // Only the gates with a qubit on the candidate's edge contribute. The
        // gates of a layer normally share no qubit, so a per-qubit index finds
        // the (at most two) contributing gates directly; a layer where two
        // gates do share a qubit is walked in full.
        placed_pairs_.clear();
        bool shared_qubit = false;
        for (NodeId id : layers_[l]) {
            const RoutingGate& gate = input_.node(id);
            const std::uint64_t index = placed_pairs_.size();
            placed_pairs_.emplace_back(at(log_to_phys_, gate.q0), at(log_to_phys_, gate.q1));
            for (const std::uint64_t p : {placed_pairs_.back().first, placed_pairs_.back().second}) {
                std::uint64_t& owner = pair_of_qubit_[p];
                if (owner == no_pair) {
                    owner = index;
                } else if (owner != index) {
                    shared_qubit = true;
                }
            }
        }
        for (std::size_t slot = 0; slot < actions_.size(); ++slot) {
            const auto [a, b] = at(device_.coupling_map, actions_[slot]);
            float& feature = features_[max_lookahead_layers * slot + l];
            if (shared_qubit) {
                for (const QubitPair& pair : placed_pairs_) feature += static_cast<float>(swap_gain(a, b, pair));
                continue;
            }
            // In layer order, as the full walk would add them.
            std::uint64_t first = at(pair_of_qubit_, a);
            std::uint64_t second = at(pair_of_qubit_, b);
            if (second < first) std::swap(first, second);
            if (first != no_pair) feature += static_cast<float>(swap_gain(a, b, placed_pairs_[first]));
            if (second != no_pair && second != first) {
                feature += static_cast<float>(swap_gain(a, b, placed_pairs_[second]));
            }
        }
        for (const auto& [p0, p1] : placed_pairs_) pair_of_qubit_[p0] = pair_of_qubit_[p1] = no_pair;
    }
}

std::int32_t RoutingEnv::swap_gain(std::uint64_t a, std::uint64_t b, const QubitPair& pair) const {
    // Each term reads the row of the qubit that would move, before and after
    // the swap, and the column of the gate's other qubit.
    const auto [p0, p1] = pair;
    if (p0 == a && p1 != b) return wrapping_difference(distance(device_.dists, a, p1), distance(device_.dists, b, p1));
    if (p0 == b && p1 != a) return wrapping_difference(distance(device_.dists, b, p1), distance(device_.dists, a, p1));
    if (p1 == a && p0 != b) return wrapping_difference(distance(device_.dists, a, p0), distance(device_.dists, b, p0));
    if (p1 == b && p0 != a) return wrapping_difference(distance(device_.dists, b, p0), distance(device_.dists, a, p0));
    return 0;  // the swap leaves this gate's distance alone
}

void RoutingEnv::apply_slot(std::size_t slot) {
    if (slot >= actions_.size()) return;
    const auto [a, b] = at(device_.coupling_map, actions_[slot]);
    RoutingGate swap;
    swap.kind = GateKind::Swap;
    swap.q0 = a;
    swap.q1 = b;
    output_.insert_gate(swap);
    std::swap(at(phys_to_log_, a), at(phys_to_log_, b));
    at(log_to_phys_, phys_to_log_[a]) = a;
    at(log_to_phys_, phys_to_log_[b]) = b;
}

RoutingResult RoutingEnv::result() const {
    const auto order = output_.topological_order();
    if (!order) raise_fault("The circuit is ill formed! This should not be reached.");
    RoutingResult result;
    result.gates.reserve(order->size());
    RoutingMetrics metrics(device_.num_qubits, device_.metrics_names, device_.err_map);
    for (NodeId id : *order) {
        result.gates.push_back(output_.node(id));
        metrics.add_gate(result.gates.back());
    }
    result.start = output_.start_layout();
    result.phys_to_log = phys_to_log_;
    result.log_to_phys = log_to_phys_;
    result.score = metrics.score();
    result.complete = finished();
    return result;
}

RoutingResult run_episode(const std::vector<RoutingGate>& circuit, const Device& device, bool absorb_leading_swaps,
                          const RoutingPolicy& policy, RandomGenerator& random, std::uint64_t step_cap) {
    RoutingEnv env(circuit, device, absorb_leading_swaps);
    env.execute_ready();
    for (std::uint64_t step = 0; !env.finished() && step < step_cap; ++step) {
        env.lookahead_layers();
        env.shuffle_layers(random);
        env.collect_candidates(random);
        env.swap_features();
        env.apply_slot(policy.choose_slot(env.features()));
        env.execute_ready();
    }
    return env.result();
}

}  // namespace korvex::routing
