/*
 * Moves gates from an input dependency graph on labels to an output graph on physical qubits,
 * adding swaps until the waiting gates become coupled. A step peels layers off the input front,
 * shuffles them, gathers candidate edges, scores them, applies the chosen one and runs what became
 * ready; each stage reads buffers the one before it filled, so the order is fixed. The two layout
 * vectors stay inverse to each other, and after construction only the swap step changes them.
 * Peeled layers and the label index are cached behind flags that running a gate makes stale.
 */
#include "routing/env.hpp"

#include <algorithm>
#include <utility>

#include "support/fault.hpp"

namespace korvex::routing {
namespace {

// Uniform Fisher-Yates shuffle, from the last position down to position 1.
template <typename T>
void shuffle(std::vector<T>& items, RandomGenerator& random) {
    // The test sees `i` before the decrement and the body after it: three items draw `below(3)`
    // and then `below(2)`, while zero or one item draws nothing.
    for (std::size_t i = items.size(); i-- > 1;) {
        const std::uint64_t j = random.below(i + 1);
        std::swap(items[i], items[j]);
    }
}

std::vector<std::uint64_t> identity(std::uint64_t n) {
    std::vector<std::uint64_t> labels(n);
    for (std::uint64_t i = 0; i < n; ++i) labels[i] = i;
    return labels;
}

}  // namespace

// The input graph is not simplified, so each gate given is routed as it stands; the output graph
// simplifies, so inserted swaps can cancel or merge there.
RoutingEnv::RoutingEnv(const std::vector<RoutingGate>& circuit, const Device& device, bool absorb_leading_swaps)
    : device_(device),
      distances_(device.dists, device.num_qubits),
      input_(device.num_qubits, DagFlags{.simplify = false, .absorb_leading_swaps = false, .track_front = true}),
      output_(device.num_qubits,
              DagFlags{.simplify = true, .absorb_leading_swaps = absorb_leading_swaps, .track_front = false}),
      incident_edges_(build_incident_edges(device.coupling_map, device.num_qubits)),
      phys_to_log_(identity(device.num_qubits)),
      log_to_phys_(identity(device.num_qubits)),
      gate_of_label_(max_lookahead_layers * device.num_qubits, no_gate) {
    for (const RoutingGate& gate : circuit) input_.insert_gate(gate);
    // Needs every gate inserted first; from here on `retire` keeps the front current as gates
    // leave.
    input_.rebuild_front();
    actions_.reserve(max_candidates);
}

void RoutingEnv::execute_ready() {
    // A private copy, because `retire` updates the front while this queue is being walked.
    run_queue_.assign(input_.front().ready.begin(), input_.front().ready.end());
    for (std::size_t head = 0; head < run_queue_.size(); ++head) {
        const NodeId id = run_queue_[head];
        RoutingGate placed = input_.node(id);
        const std::uint64_t p0 = at(log_to_phys_, placed.q0);
        const std::uint64_t p1 = at(log_to_phys_, placed.q1);
        // A gate skipped here stays in the input graph. It need not be retried in this call, since
        // the layout does not move until the next swap.
        if (distances_(p0, p1) >= 2) continue;  // not coupled
        placed.q0 = p0;
        placed.q1 = p1;
        output_.insert_gate(placed);
        // Successors are noted, and the front updated, while the node's edges still exist;
        // `take_node` removes them.
        noted_successors_.clear();
        for (NodeId successor : input_.graph().successors(id)) noted_successors_.push_back(successor);
        input_.retire(id);
        // The input DAG gets no further insertions, so its latest-node map is left alone.
        input_.take_node(id);
        front_layers_current_ = false;
        for (NodeId successor : noted_successors_) {
            // The node is already gone, so a gate waiting on two predecessors is queued only once
            // the second has run.
            if (input_.graph().in_degree(successor) == 0) run_queue_.push_back(successor);
        }
    }
}

void RoutingEnv::lookahead_layers() {
    if (!front_layers_current_) {
        peel_front_layers();
        front_layers_current_ = true;
        label_index_current_ = false;
    }
    // Copied afresh each step, so every shuffle starts from the order of the front and not from
    // the last step's shuffle.
    layer_count_ = front_layer_count_;
    for (std::size_t l = 0; l < layer_count_; ++l) layers_[l].assign(front_layers_[l].begin(), front_layers_[l].end());
}

void RoutingEnv::peel_front_layers() {
    // The layers are peeled off the front in place and the front is restored
    // from an undo log afterwards: cheaper than copying the pending counts.
    TopoFront& front = input_.front();
    saved_ready_.assign(front.ready.begin(), front.ready.end());
    undo_log_.clear();
    front_layer_count_ = 0;
    while (front_layer_count_ < max_lookahead_layers && !front.ready.empty()) {
        std::vector<NodeId>& current = front_layers_[front_layer_count_];
        // Hands the ready list over without copying; `ready` receives the layer's old contents,
        // hence the clear below.
        current.swap(front.ready);
        front.ready.clear();  // from here on the next layer's queue
        for (NodeId id : current) {
            for (NodeId successor : input_.graph().successors(id)) {
                std::int64_t& count = front.pending.entry(successor);
                // Logs the count before the decrement, so an entry erased at zero can be put back.
                undo_log_.emplace_back(successor, count);
                if (--count == 0) {
                    front.pending.erase(successor);
                    front.ready.push_back(successor);
                }
            }
        }
        ++front_layer_count_;
    }
    // Newest first, so the oldest value is written last: a count of 2 logged as 2 and then 1 is
    // set to 1, then back to 2.
    for (auto entry = undo_log_.rbegin(); entry != undo_log_.rend(); ++entry) {
        front.pending.entry(entry->first) = entry->second;
    }
    front.ready.assign(saved_ready_.begin(), saved_ready_.end());
}

// Layers keep their order, so nearer gates claim candidate places first; the shuffle decides which
// gates of a layer get in before the cap.
void RoutingEnv::shuffle_layers(RandomGenerator& random) {
    for (std::size_t l = 0; l < layer_count_; ++l) {
        if (layers_[l].size() >= 2) shuffle(layers_[l], random);
    }
}

void RoutingEnv::collect_candidates(RandomGenerator& random) {
    actions_.clear();
    // A lambda, so that reaching the cap leaves all the nested loops at once and the shuffle after
    // it still runs.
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

void RoutingEnv::index_layer_labels() {
    constexpr std::size_t stride = max_lookahead_layers;
    // Clears just the entries the previous index wrote, found through its own label pairs and
    // layer count, as `front_layer_count_` already describes the new layers.
    for (std::size_t l = 0; l < indexed_layer_count_; ++l) {
        for (const auto& [q0, q1] : layer_labels_[l]) {
            gate_of_label_[q0 * stride + l] = gate_of_label_[q1 * stride + l] = no_gate;
        }
        layer_labels_[l].clear();
    }
    for (std::size_t l = 0; l < front_layer_count_; ++l) {
        bool shared = false;
        for (NodeId id : front_layers_[l]) {
            const RoutingGate& gate = input_.node(id);
            // A label beyond the layout faults here, as it would when placed.
            at(log_to_phys_, gate.q0);
            at(log_to_phys_, gate.q1);
            const auto index = static_cast<std::uint32_t>(layer_labels_[l].size());
            layer_labels_[l].emplace_back(gate.q0, gate.q1);
            for (const std::uint64_t label : {gate.q0, gate.q1}) {
                std::uint32_t& owner = gate_of_label_[label * stride + l];
                if (owner == no_gate) {
                    owner = index;
                } else if (owner != index) {
                    // The first gate keeps the label: for gates (2, 5) and (5, 7), label 5 stays
                    // with index 0 and the layer is marked, so its index entries are not used for
                    // features.
                    shared = true;
                }
            }
        }
        layer_shares_label_[l] = shared;
    }
    indexed_layer_count_ = front_layer_count_;
    label_index_current_ = true;
}

void RoutingEnv::swap_features() {
    // Slots without a candidate keep zero features.
    features_.fill(0.0f);
    if (layer_count_ == 0) return;
    if (!label_index_current_) index_layer_labels();
    for (std::size_t slot = 0; slot < actions_.size(); ++slot) {
        const auto [a, b] = at(device_.coupling_map, actions_[slot]);
        // Edge endpoints were checked against the qubit count when the
        // incident lists were built.
        const std::uint64_t label_a = phys_to_log_[a];
        const std::uint64_t label_b = phys_to_log_[b];
        // Positions are looked up now because the layout moves while the index stays. With hop
        // distances on a line, swapping (0, 1) for a gate on 0 and 3 gains 3 - 2 = 1.
        const auto gain = [&](const QubitPair& labels) {
            return static_cast<float>(swap_gain(a, b, {log_to_phys_[labels.first], log_to_phys_[labels.second]}));
        };
        for (std::size_t l = 0; l < layer_count_; ++l) {
            float& feature = features_[max_lookahead_layers * slot + l];
            if (layer_shares_label_[l]) {
                // Rare: every gate of the layer in its shuffled order.
                for (NodeId id : layers_[l]) {
                    const RoutingGate& gate = input_.node(id);
                    feature += gain({gate.q0, gate.q1});
                }
                continue;
            }
            // At most two gates touch the edge, one per endpoint, and a sum
            // of two terms is the same in either order.
            const std::uint32_t first = gate_of_label_[label_a * max_lookahead_layers + l];
            const std::uint32_t second = gate_of_label_[label_b * max_lookahead_layers + l];
            if (first != no_gate) feature += gain(layer_labels_[l][first]);
            // A gate on both endpoints is found twice but counted once; its gain is 0, as the swap
            // merely exchanges its ends.
            if (second != no_gate && second != first) feature += gain(layer_labels_[l][second]);
        }
    }
}

void RoutingEnv::apply_slot(std::size_t slot) {
    // The layout stays put, yet the caller still counts a decision, so the step cap bounds such
    // choices too.
    if (slot >= actions_.size()) return;
    const auto [a, b] = at(device_.coupling_map, actions_[slot]);
    RoutingGate swap;
    swap.kind = GateKind::Swap;
    swap.q0 = a;
    swap.q1 = b;
    output_.insert_gate(swap);
    std::swap(at(phys_to_log_, a), at(phys_to_log_, b));
    // The inverse is repaired from the labels just exchanged: with labels 4 on `a` and 7 on `b`,
    // label 7 now maps to `a` and label 4 to `b`.
    at(log_to_phys_, phys_to_log_[a]) = a;
    at(log_to_phys_, phys_to_log_[b]) = b;
}

RoutingResult RoutingEnv::result() const {
    const auto order = output_.topological_order();
    if (!order) raise_fault("The circuit is ill formed! This should not be reached.");
    RoutingResult result;
    result.gates.reserve(order->size());
    // Scores the simplified output, so swaps that cancelled or were folded into the start layout
    // are not counted.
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

// Expects `execute_ready` to have run already; otherwise the first decision is spent on gates that
// may need no swap.
std::uint64_t route_with_policy(RoutingEnv& env, const RoutingPolicy& policy, RandomGenerator& random,
                                std::uint64_t step_cap) {
    std::uint64_t step = 0;
    for (; !env.finished() && step < step_cap; ++step) {
        env.lookahead_layers();
        env.shuffle_layers(random);
        env.collect_candidates(random);
        env.swap_features();
        env.apply_slot(policy.choose_slot(env.features()));
        env.execute_ready();
    }
    return step;
}

RoutingResult run_episode(const std::vector<RoutingGate>& circuit, const Device& device, bool absorb_leading_swaps,
                          const RoutingPolicy& policy, RandomGenerator& random, std::uint64_t step_cap) {
    RoutingEnv env(circuit, device, absorb_leading_swaps);
    // Runs what the identity placement already allows, so a circuit needing no swaps finishes with
    // no decisions and no random draws.
    env.execute_ready();
    route_with_policy(env, policy, random, step_cap);
    return env.result();
}

}  // namespace korvex::routing
