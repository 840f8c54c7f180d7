#include "linear_function/synthesis.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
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

// One rollout on `matrix`, which it changes in place. An attempt that reaches
// `gate_limit` gates, finished or not, stops there and returns nullopt: `run`
// passes the length of its best attempt so far, which only a strictly shorter
// attempt replaces.
Result<std::optional<QubitPairList>> attempt(const LinearFunctionModels& models, std::uint64_t model_id,
                                             std::span<float> matrix, RandomGenerator& random,
                                             std::size_t gate_limit) {
    const LinearFunctionModel& model = at(models.networks, model_id);
    const std::span<const BuiltinModelSpec, builtin_model_count> table = builtin_model_table();
    const BuiltinModelSpec& table_row = at(table, model_id);
    const std::uint64_t n = table_row.qubits;

    QubitPairList result;
    if (is_identity(matrix, n)) return std::optional<QubitPairList>(std::move(result));
    // The input check sits after the first identity test and after the length
    // check: an identity is invertible and 0/1, so it would pass anyway, and a
    // matrix of the wrong length stays the internal fault it always was. Only
    // input that could never reach the identity gets the new failure.
    expect(matrix.size() == table_row.observation_length(), "observation length differs from the matrix size");
    if (std::optional<Failure> failure = reject_unreachable(matrix, n)) return *std::move(failure);

    StepScratch scratch;
    do {
        rollout_step(model, table_row, matrix, scratch, random, result);
        if (result.size() >= gate_limit) return std::optional<QubitPairList>();
    } while (!is_identity(matrix, n));
    return std::optional<QubitPairList>(std::move(result));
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
    Result<std::optional<QubitPairList>> result = attempt(models, model_id, data, random, unlimited_gates);
    if (!result) return result.failure();
    return *std::move(result).value();
}

Result<QubitPairList> run(const LinearFunctionModels& models, std::uint64_t model_id, std::uint64_t num_runs,
                          const std::vector<float>& data, RandomGenerator& random) {
    // The first finished attempt is always kept, however long: returning the
    // empty list for a matrix that is not the identity would be a wrong circuit.
    // Later attempts stop as soon as they are as long as the best: only a
    // strictly shorter one replaces it, so among equally short attempts the
    // first stays, and the abandoned tails are steps that could not matter.
    QubitPairList best;
    std::size_t gate_limit = unlimited_gates;
    std::vector<float> matrix;
    for (std::uint64_t run_index = 0; run_index < num_runs; ++run_index) {
        matrix.assign(data.begin(), data.end());
        Result<std::optional<QubitPairList>> result = attempt(models, model_id, matrix, random, gate_limit);
        // Every attempt sees the same input, so a refused input is refused by the first.
        if (!result) return result.failure();
        if (result.value()) {
            best = *std::move(result).value();
            gate_limit = best.size();
        }
    }
    return best;
}

}  // namespace korvex::linear_function
