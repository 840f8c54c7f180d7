#include "linear_function/synthesis.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "models/dense_network.hpp"
#include "support/fault.hpp"

namespace korvex::linear_function {
namespace {

/// Widest matrix whose rows fit the bit rows of the invertibility check.
constexpr std::uint64_t max_checked_qubits = 16;

// Exact comparisons over the first n^2 entries, so a NaN is never the identity.
// A shorter matrix faults at the first missing entry that the scan reaches.
bool is_identity(std::span<const float> matrix, std::uint64_t n) {
    for (std::uint64_t r = 0; r < n; ++r) {
        for (std::uint64_t k = 0; k < n; ++k) {
            const float entry = at(matrix, r * n + k);
            if (r == k ? entry != 1.0f : entry != 0.0f) return false;
        }
    }
    return true;
}

// Row additions preserve the determinant over GF(2) and only mean XOR on 0/1
// entries, so any other input would be rolled out forever; it is refused
// before the first step instead.
std::optional<Failure> reject_unreachable(std::span<const float> matrix, std::uint64_t n) {
    expect(n <= max_checked_qubits && matrix.size() == n * n, "matrix does not fit the invertibility check");
    std::array<std::uint16_t, max_checked_qubits> rows{};
    for (std::uint64_t r = 0; r < n; ++r) {
        for (std::uint64_t k = 0; k < n; ++k) {
            const float entry = matrix[r * n + k];
            if (entry == 1.0f) {
                rows[r] |= static_cast<std::uint16_t>(1u << k);
            } else if (entry != 0.0f) {
                return Failure{"Linear function matrix has an entry other than 0 or 1"};
            }
        }
    }
    for (std::uint64_t column = 0; column < n; ++column) {
        const auto bit = static_cast<std::uint16_t>(1u << column);
        std::uint64_t pivot = column;
        while (pivot < n && (rows[pivot] & bit) == 0) ++pivot;
        if (pivot == n) return Failure{"Linear function matrix is singular over GF(2)"};
        std::swap(rows[column], rows[pivot]);
        for (std::uint64_t r = 0; r < n; ++r) {
            if (r != column && (rows[r] & bit) != 0) rows[r] ^= rows[column];
        }
    }
    return std::nullopt;
}

// Gumbel-max: the argmax of logits - ln(-ln u) follows softmax(logits). A draw
// u = 0 gives -inf, which loses to every finite score; the greedy scan keeps
// the earlier index on ties and NaNs, so the index stays below the logits width.
std::size_t sample_action(std::span<const float> logits, std::span<float> scores, RandomGenerator& random) {
    for (std::size_t a = 0; a < logits.size(); ++a) {
        const float u = random.uniform_float();
        scores[a] = logits[a] - std::log(-std::log(u));
    }
    return models::greedy_action(scores.first(logits.size()));
}

// Row `target` := |row control - row target|, which is XOR on 0/1 entries.
void add_row(std::span<float> matrix, std::uint64_t n, std::uint64_t control, std::uint64_t target) {
    const float* source = matrix.data() + control * n;
    float* destination = matrix.data() + target * n;
    for (std::uint64_t k = 0; k < n; ++k) destination[k] = std::fabs(source[k] - destination[k]);
}

/// No limit on an attempt's length.
constexpr std::size_t unlimited_gates = std::numeric_limits<std::size_t>::max();

// One rollout on `matrix`, which it changes in place, until the identity.
Result<QubitPairList> attempt(const LinearFunctionModels& models, std::uint64_t model_id, std::span<float> matrix,
                              RandomGenerator& random) {
    const LinearFunctionModel& model = at(models.networks, model_id);
    const std::span<const BuiltinModelSpec, builtin_model_count> table = builtin_model_table();
    const BuiltinModelSpec& table_row = at(table, model_id);
    const std::uint64_t n = table_row.qubits;

    QubitPairList result;
    if (is_identity(matrix, n)) return result;
    // The input check sits after the first identity test and after the length
    // check: an identity is invertible and 0/1, so it would pass anyway, and a
    // matrix of the wrong length stays the internal fault it always was. Only
    // input that could never reach the identity gets the new failure.
    expect(matrix.size() == table_row.observation_length(), "observation length differs from the matrix size");
    if (std::optional<Failure> failure = reject_unreachable(matrix, n)) return *std::move(failure);

    StepScratch scratch;
    do {
        rollout_step(model, table_row, matrix, scratch, random, result);
    } while (!is_identity(matrix, n));
    return result;
}

}  // namespace

// One network evaluation and one row addition; after the first call the
// scratch is sized, so only the growth of `gates` allocates.
void rollout_step(const LinearFunctionModel& model, const BuiltinModelSpec& table_row, std::span<float> matrix,
                  StepScratch& scratch, RandomGenerator& random, QubitPairList& gates) {
    const std::span<const float> logits = evaluate(model, matrix, scratch.network);
    expect(logits.size() <= scratch.scores.size(), "more logits than action slots");
    const std::size_t action = sample_action(logits, scratch.scores, random);
    const auto [control, target] = at(table_row.actions, action);
    // The (0, 0) slot is the no-op: nothing applied, nothing recorded.
    if (control != target) {
        gates.emplace_back(control, target);
        add_row(matrix, table_row.qubits, control, target);
    }
}

Result<QubitPairList> synthesize(const LinearFunctionModels& models, std::uint64_t model_id, std::vector<float> data,
                                 RandomGenerator& random) {
    return attempt(models, model_id, data, random);
}

Result<QubitPairList> run(const LinearFunctionModels& models, std::uint64_t model_id, std::uint64_t num_runs,
                          const std::vector<float>& data, RandomGenerator& random, std::uint64_t step_limit) {
    if (num_runs == 0) return QubitPairList{};
    const LinearFunctionModel& model = at(models.networks, model_id);
    const std::span<const BuiltinModelSpec, builtin_model_count> table = builtin_model_table();
    const BuiltinModelSpec& table_row = at(table, model_id);
    const std::uint64_t n = table_row.qubits;
    // Every attempt sees the same input, so the checks of a single attempt run
    // once, in the same order.
    if (is_identity(data, n)) return QubitPairList{};
    expect(data.size() == table_row.observation_length(), "observation length differs from the matrix size");
    if (std::optional<Failure> failure = reject_unreachable(data, n)) return *std::move(failure);

    // Up to `run_lanes` attempts advance side by side, one batched network
    // evaluation per round, so that each round reads the hidden layers' weights
    // once for all of them. A lane whose attempt ends takes the next attempt.
    // The result is what attempts run one after another would give: the
    // shortest, and among equally short ones the earliest. The first finished
    // attempt is always kept, however long (an empty list for a matrix that is
    // not the identity would be a wrong circuit); an attempt stops as soon as it
    // is as long as the best so far, since finishing could only make it longer
    // and a tie already checked for the identity below.
    // Each lane keeps its matrix's first-layer row sums: a step changes one
    // row, so it recomputes one sum.
    struct Lane {
        std::uint64_t attempt = 0;
        std::uint64_t steps = 0;
        std::vector<float> matrix;
        FirstLayerRows rows;
        QubitPairList gates;
    };
    FirstLayerRows input_rows;
    set_all_row_sums(model, n, data, input_rows);
    std::uint64_t next_attempt = 0;
    const auto start_next = [&](Lane& lane) {
        lane.attempt = next_attempt++;
        lane.steps = 0;
        lane.matrix.assign(data.begin(), data.end());
        lane.rows = input_rows;
        lane.gates.clear();
    };
    std::vector<Lane> lanes;
    while (lanes.size() < run_lanes && next_attempt < num_runs) start_next(lanes.emplace_back());

    QubitPairList best;
    std::size_t best_length = unlimited_gates;
    std::uint64_t best_attempt = std::numeric_limits<std::uint64_t>::max();
    std::vector<const FirstLayerRows*> batch;
    BatchScratch scratch;
    std::array<float, action_slots> scores{};
    while (!lanes.empty()) {
        for (std::size_t i = 0; i < lanes.size();) {
            Lane& lane = lanes[i];
            if (is_identity(lane.matrix, n)) {
                const std::size_t length = lane.gates.size();
                if (length < best_length || (length == best_length && lane.attempt < best_attempt)) {
                    best = std::move(lane.gates);
                    best_length = length;
                    best_attempt = lane.attempt;
                }
            } else if (lane.gates.size() < best_length && lane.steps < step_limit) {
                ++i;
                continue;
            }
            // A fresh attempt starts at the input, which is not the identity
            // and has no gates yet, so it needs no check before its first step.
            if (next_attempt < num_runs) {
                start_next(lane);
                ++i;
            } else {
                lanes.erase(lanes.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (lanes.empty()) break;

        batch.clear();
        for (const Lane& lane : lanes) batch.push_back(&lane.rows);
        const std::span<const float> logits = evaluate_batch(model, batch, scratch);
        const std::size_t width = logits.size() / lanes.size();
        expect(width <= scores.size(), "more logits than action slots");
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            ++lanes[i].steps;
            const std::size_t action = sample_action(logits.subspan(i * width, width), scores, random);
            const auto [control, target] = at(table_row.actions, action);
            // The (0, 0) slot is the no-op: nothing applied, nothing recorded.
            if (control != target) {
                lanes[i].gates.emplace_back(control, target);
                add_row(lanes[i].matrix, n, control, target);
                set_row_sum(model, lanes[i].matrix, target, lanes[i].rows);
            }
        }
    }
    // Only a step limit can leave a matrix that is not the identity without a result.
    if (best_length == unlimited_gates) {
        return Failure{"No linear-function attempt finished within " + std::to_string(step_limit) + " steps"};
    }
    return best;
}

}  // namespace korvex::linear_function
