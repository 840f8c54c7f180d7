#include "permutation/attempt.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/argsort.hpp"
#include "support/fault.hpp"

namespace korvex::permutation {
namespace {

/// Whether the first `qubits` entries are in place; entries past them are not
/// examined, and a state too short to hold them all is a fault.
bool solved(const std::vector<std::uint64_t>& state, std::uint64_t qubits) {
    for (std::uint64_t i = 0; i < qubits; ++i) {
        expect(i < state.size(), "the permutation is shorter than the model's qubit count");
        if (state[i] != i) return false;
    }
    return true;
}

/// The front swaps were recorded while the state held the inverse, so they
/// act on the target from the left and come first; the back swaps act from
/// the right and come last, latest first.
QubitPairList assemble(QubitPairList front, const QubitPairList& back) {
    front.insert(front.end(), back.rbegin(), back.rend());
    return front;
}

}  // namespace

Policy greedy_policy(const models::DenseNetwork& network, models::DenseScratch& scratch) {
    return [&network, &scratch](std::span<const std::uint64_t> ones) {
        return models::greedy_action(models::evaluate(network, ones, scratch));
    };
}

Result<QubitPairList> attempt(const common::PermutationModel& model, std::vector<std::uint64_t> state,
                              RandomGenerator& random, const Policy& policy, AttemptScratch& scratch) {
    const std::uint64_t n = state.size();
    const std::uint64_t perm_count = model.valid_perms.size();
    const std::uint64_t edge_count = model.coupling_map.size();
    scratch.relabelled.assign(n, 0);
    scratch.ones.resize(n);
    scratch.inverse.reserve(n);
    bool inverted = false;
    QubitPairList front;
    QubitPairList back;

    for (std::uint64_t step = 0;; ++step) {
        if (solved(state, model.qubits)) return assemble(std::move(front), back);
        if (step > model.step_limit) return Failure{"Solution not found in permutation synthesis"};

        expect(perm_count > 0, "the model has no valid permutations");
        const std::uint64_t k = random.below(perm_count);
        const std::vector<std::uint64_t>& relabel = model.valid_perms[k];
        const std::vector<std::uint64_t>& unlabel = at(model.inverse_valid_perms, k);
        if (random.coin()) {
            common::stable_argsort(state, scratch.inverse);
            std::swap(state, scratch.inverse);
            inverted = !inverted;
        }

        // The policy sees position j of the relabelled state, which is
        // position unlabel[j] of the real one, holding a value relabelled too.
        for (std::uint64_t j = 0; j < unlabel.size(); ++j) {
            at(scratch.relabelled, j) = at(relabel, at(state, unlabel[j]));
        }
        for (std::uint64_t p = 0; p < n; ++p) scratch.ones[p] = p * n + scratch.relabelled[p];

        const std::size_t action = policy(scratch.ones);
        if (action == edge_count) continue;
        expect(action < edge_count, "the policy chose an action beyond the coupling map");
        const auto [x, y] = model.coupling_map[action];
        if (x == y) continue;
        // Positions x and y of what the policy saw are unlabel[x] and
        // unlabel[y] of the state. (relabel[x], relabel[y]) would agree only
        // for symmetries that are their own inverse, not for a ring rotation.
        const std::uint64_t s = at(unlabel, x);
        const std::uint64_t t = at(unlabel, y);
        (inverted ? front : back).emplace_back(s, t);
        std::swap(at(state, s), at(state, t));
    }
}

Result<SwapMetrics> swap_depth(const common::PermutationModel& model, const QubitPairList& swaps) {
    // Only qubits that occur need a layer counter; the model's count may be large.
    std::uint64_t highest = 0;
    for (const auto& [s, t] : swaps) {
        if (s >= model.qubits) return Failure{"Invalid qubit " + std::to_string(s)};
        if (t >= model.qubits) return Failure{"Invalid qubit " + std::to_string(t)};
        highest = std::max({highest, s + 1, t + 1});
    }
    std::vector<std::uint64_t> layer(highest, 0);
    SwapMetrics metrics;
    for (const auto& [s, t] : swaps) {
        const std::uint64_t next = std::max(layer[s], layer[t]) + 1;
        layer[s] = next;
        layer[t] = next;
        metrics.depth = std::max(metrics.depth, next);
    }
    metrics.count = swaps.size();
    return metrics;
}

Result<QubitPairList> best_attempt(const common::PermutationModel& model, std::uint64_t num_runs,
                                   const std::vector<std::uint64_t>& data, RandomGenerator& random,
                                   const Policy& policy, std::ostream& out) {
    AttemptScratch scratch;
    // The first success is kept whatever its size: a ceiling on the key would
    // report "no solution" for a valid but very deep result.
    SwapMetrics best_key{};
    QubitPairList best;
    bool found = false;
    for (std::uint64_t run = 0; run < num_runs; ++run) {
        Result<QubitPairList> swaps = attempt(model, data, random, policy, scratch);
        if (!swaps) continue;
        const Result<SwapMetrics> metrics = swap_depth(model, swaps.value());
        if (!metrics) {
            out << "Something went wrong getting permutation metrics: " << metrics.failure().message << '\n'
                << std::flush;
            continue;
        }
        if (!found || metrics.value() < best_key) {
            best_key = metrics.value();
            best = std::move(swaps).value();
            found = true;
        }
    }
    if (!found) return Failure{"No solution found in " + std::to_string(num_runs) + " permutation synthesis runs."};
    return best;
}

}  // namespace korvex::permutation
