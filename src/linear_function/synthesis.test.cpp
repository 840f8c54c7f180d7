#include "linear_function/synthesis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/catalogue.hpp"
#include "models/json.hpp"
#include "support/fault.hpp"

namespace korvex::linear_function {
namespace {

const LinearFunctionModels& loaded_models() {
    static const LinearFunctionModels models = load_linear_function_models();
    return models;
}

/// A GF(2) matrix as one bit mask per row, bit k for column k.
using BitRows = std::vector<std::uint32_t>;

std::vector<float> to_floats(const BitRows& rows) {
    const std::size_t n = rows.size();
    std::vector<float> data(n * n);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t k = 0; k < n; ++k) data[r * n + k] = static_cast<float>((rows[r] >> k) & 1u);
    }
    return data;
}

BitRows identity_rows(std::uint64_t n) {
    BitRows rows(n);
    for (std::uint64_t r = 0; r < n; ++r) rows[r] = 1u << r;
    return rows;
}

bool invertible(BitRows rows) {
    for (std::size_t column = 0; column < rows.size(); ++column) {
        const auto pivot = std::find_if(rows.begin() + column, rows.end(),
                                        [&](std::uint32_t row) { return (row >> column) & 1u; });
        if (pivot == rows.end()) return false;
        std::iter_swap(rows.begin() + column, pivot);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (r != column && ((rows[r] >> column) & 1u)) rows[r] ^= rows[column];
        }
    }
    return true;
}

/// Uniform invertible n x n matrices, by rejection of singular ones.
BitRows random_invertible(std::uint64_t n, std::mt19937_64& bits) {
    for (;;) {
        BitRows rows(n);
        for (auto& row : rows) row = static_cast<std::uint32_t>(bits() & ((1u << n) - 1));
        if (invertible(rows) && rows != identity_rows(n)) return rows;
    }
}

std::string read_source_file(const std::filesystem::path& relative) {
    const auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    std::ifstream file(root / relative, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// Trained weights are listed in models/manifest.json and committed under
/// models/; they count only once this build embeds that very file, so that a
/// build configured before a file landed is not held to the trained standard.
bool has_trained_weights(std::size_t model_id) {
    static const Result<models::JsonValue> manifest = models::parse_json(read_source_file("models/manifest.json"));
    if (!manifest) {
        ADD_FAILURE() << "models/manifest.json: " << manifest.failure().message;
        return false;
    }
    const models::JsonValue* files = manifest.value().find("files");
    char name[64];
    std::snprintf(name, sizeof name, "linear-function-ai-models/linear_function_%02zu.safetensors", model_id);
    if (files == nullptr || files->find(name) == nullptr) return false;
    const std::string committed = read_source_file(std::filesystem::path("models") / name);
    const models::WeightBlob embedded = models::linear_function_blob(model_id);
    const bool embeds_it = committed.size() == embedded.size() &&
                           std::memcmp(committed.data(), embedded.data(), embedded.size()) == 0;
    if (!embeds_it) std::printf("model %zu: trained weights listed but not embedded in this build\n", model_id);
    return embeds_it;
}

std::string pairs_text(const QubitPairList& pairs) {
    std::string text;
    for (const auto& [q1, q2] : pairs) text.append("(").append(std::to_string(q1)).append(",").append(std::to_string(q2)).append(")");
    return text;
}

/// Checks one successful result against the input independently of the
/// engine: every pair an edge of the model, and the pairs applied in order
/// (row q2 ^= row q1) reduce the input to the identity.
void expect_solves(std::size_t model_id, const BitRows& input, const QubitPairList& pairs) {
    const BuiltinModelSpec& table_row = builtin_model_table()[model_id];
    const auto edges_end = table_row.actions.begin() + 2 * (table_row.qubits - 1);
    BitRows rows = input;
    for (const auto& [q1, q2] : pairs) {
        ASSERT_NE(QubitPair(q1, q2), QubitPair(0, 0));
        ASSERT_NE(std::find(table_row.actions.begin(), edges_end, QubitPair(q1, q2)), edges_end)
            << "(" << q1 << "," << q2 << ") is not an edge of model " << model_id;
        rows[q2] ^= rows[q1];
    }
    EXPECT_EQ(rows, identity_rows(table_row.qubits)) << pairs_text(pairs);
}

// Untrained networks walk at random, so only the 3- and 4-qubit groups reach
// the identity quickly; once a model's trained weights are committed, it is
// checked on many more matrices, whatever its size.
TEST(LinearFunctionSynthesis, ResultsAreEdgesThatReduceTheInputToTheIdentity) {
    std::size_t checked_trained = 0;
    for (std::size_t id = 0; id < builtin_model_count; ++id) {
        const std::uint64_t n = builtin_model_table()[id].qubits;
        const bool trained = has_trained_weights(id);
        const int matrices = trained ? 25 : n == 3 ? 6 : n == 4 ? 1 : 0;
        if (trained) ++checked_trained;
        std::mt19937_64 bits(id);
        RandomGenerator random(100 + id);
        for (int m = 0; m < matrices; ++m) {
            SCOPED_TRACE("model " + std::to_string(id) + ", matrix " + std::to_string(m));
            const BitRows input = random_invertible(n, bits);
            const Result<QubitPairList> result = synthesize(loaded_models(), id, to_floats(input), random);
            ASSERT_TRUE(result.ok()) << result.failure().message;
            EXPECT_FALSE(result.value().empty());
            expect_solves(id, input, result.value());
        }
    }
    std::printf("models with trained weights checked: %zu of %zu\n", checked_trained, builtin_model_count);
}

// The reference runs the attempts step by step as run schedules them: up to
// run_lanes at a time, the lanes sampled in order each round, a finished or
// stopped attempt's lane taking the next one. It keeps every finished attempt
// and picks the shortest, earliest first, itself; an attempt stops only once it
// is longer than the best so far, or as long and not finished. One gate away
// from the identity, ties are common; the reversal of the line takes several
// gates, so attempts stop unfinished. (A later attempt finishes before an
// earlier one of the same length only after the earlier one drew no-ops,
// which the trained model hardly does.)
TEST(LinearFunctionSynthesis, RunKeepsTheFirstOfTheShortestAttempts) {
    const BuiltinModelSpec& table_row = builtin_model_table()[0];
    const std::vector<float> identity = to_floats(identity_rows(3));
    int ties = 0;
    int abandoned = 0;
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const BitRows input = seed % 2 == 0 ? BitRows{0b001, 0b010, 0b101}  // row 2 ^= row 0 away
                                            : BitRows{0b100, 0b010, 0b001};
        const std::uint64_t num_runs = 9;
        RandomGenerator attempts_random(seed);
        struct Attempt {
            std::uint64_t index;
            std::vector<float> matrix;
            QubitPairList gates;
        };
        std::vector<std::pair<std::uint64_t, QubitPairList>> finished;  // (attempt, gates)
        std::vector<Attempt> lanes;
        std::uint64_t started = 0;
        const auto best_so_far = [&]() -> std::optional<std::size_t> {
            std::optional<std::size_t> best;
            for (const auto& [index, gates] : finished) {
                if (!best || gates.size() < *best) best = gates.size();
            }
            return best;
        };
        while (lanes.size() < run_lanes && started < num_runs) lanes.push_back({started++, to_floats(input), {}});
        StepScratch scratch;
        while (!lanes.empty()) {
            std::vector<Attempt> going;
            for (Attempt& lane : lanes) {
                const std::optional<std::size_t> best = best_so_far();
                if (lane.matrix == identity) {
                    expect_solves(0, input, lane.gates);
                    if (best && lane.gates.size() == *best) ++ties;
                    finished.emplace_back(lane.index, lane.gates);
                } else if (best && lane.gates.size() >= *best) {
                    ++abandoned;
                } else {
                    going.push_back(std::move(lane));
                    continue;
                }
                if (started < num_runs) going.push_back({started++, to_floats(input), {}});
            }
            lanes = std::move(going);
            for (Attempt& lane : lanes) {
                rollout_step(loaded_models().networks[0], table_row, lane.matrix, scratch, attempts_random,
                             lane.gates);
            }
        }
        ASSERT_FALSE(finished.empty());
        const auto shortest = std::min_element(finished.begin(), finished.end(), [](const auto& a, const auto& b) {
            return a.second.size() != b.second.size() ? a.second.size() < b.second.size() : a.first < b.first;
        });

        RandomGenerator run_random(seed);
        const Result<QubitPairList> best = run(loaded_models(), 0, num_runs, to_floats(input), run_random);
        ASSERT_TRUE(best.ok());
        EXPECT_EQ(pairs_text(best.value()), pairs_text(shortest->second));
        // run draws exactly what the reference drew
        EXPECT_EQ(run_random.next_u64(), attempts_random.next_u64());
    }
    EXPECT_GT(ties, 0) << "no attempt as short as the best: the tie rule went untested";
    EXPECT_GT(abandoned, 0) << "no attempt stopped unfinished: stopping at the best length went untested";
}

// The trainers bound their calls: an attempt that has taken the limit's steps
// unfinished is dropped, and a limit that no attempt can meet fails the call.
// A limit that is never reached changes nothing, draws included.
TEST(LinearFunctionSynthesis, RunDropsAttemptsAtTheStepLimit) {
    const std::vector<float> reversal = to_floats({0b100, 0b010, 0b001});  // several gates on the line
    RandomGenerator unlimited_random(9);
    RandomGenerator limited_random(9);
    const Result<QubitPairList> unlimited = run(loaded_models(), 0, 5, reversal, unlimited_random);
    const Result<QubitPairList> limited = run(loaded_models(), 0, 5, reversal, limited_random, 1'000'000);
    ASSERT_TRUE(unlimited.ok() && limited.ok());
    EXPECT_EQ(pairs_text(unlimited.value()), pairs_text(limited.value()));
    EXPECT_EQ(unlimited_random.next_u64(), limited_random.next_u64());
    RandomGenerator random(9);
    const Result<QubitPairList> refused = run(loaded_models(), 0, 5, reversal, random, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.failure().message.find("within 1 steps"), std::string::npos) << refused.failure().message;
}

TEST(LinearFunctionSynthesis, IdentityInputReturnsEmptyWithoutDrawing) {
    for (const std::size_t id : {0u, 7u, 28u}) {
        SCOPED_TRACE("model " + std::to_string(id));
        const std::vector<float> identity = to_floats(identity_rows(builtin_model_table()[id].qubits));
        RandomGenerator random(5);
        RandomGenerator untouched(5);
        const Result<QubitPairList> single = synthesize(loaded_models(), id, identity, random);
        const Result<QubitPairList> best = run(loaded_models(), id, 4, identity, random);
        ASSERT_TRUE(single.ok());
        ASSERT_TRUE(best.ok());
        EXPECT_TRUE(single.value().empty());
        EXPECT_TRUE(best.value().empty());
        EXPECT_EQ(random.next_u64(), untouched.next_u64());
    }
    // -0.0 compares equal to 0.0, so it still spells the identity
    RandomGenerator random(5);
    const Result<QubitPairList> negative_zeros =
        synthesize(loaded_models(), 0, {1.0f, -0.0f, -0.0f, -0.0f, 1.0f, 0.0f, 0.0f, -0.0f, 1.0f}, random);
    ASSERT_TRUE(negative_zeros.ok());
    EXPECT_TRUE(negative_zeros.value().empty());
}

TEST(LinearFunctionSynthesis, RunWithoutAttemptsReturnsEmpty) {
    RandomGenerator random(5);
    const Result<QubitPairList> best = run(loaded_models(), 0, 0, to_floats({0b011, 0b010, 0b100}), random);
    ASSERT_TRUE(best.ok());
    EXPECT_TRUE(best.value().empty());
}

// Input the row additions can never bring to the identity is refused before
// the first step (the generator is untouched), with the reason in the message.
TEST(LinearFunctionSynthesis, UnreachableInputIsRefusedAtOnce) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::size_t model_id;
        std::vector<float> data;
        const char* reason;
    };
    std::vector<float> all_ones_9(81, 1.0f);
    std::vector<float> identity_9 = to_floats(identity_rows(9));
    std::vector<float> two_in_9 = identity_9;
    two_in_9[80] = 2.0f;
    const std::vector<Case> cases = {
        {"two on the diagonal", 0, {1, 0, 0, 0, 2, 0, 0, 0, 1}, "0 or 1"},
        {"one half", 0, {1, 0.5f, 0, 0, 1, 0, 0, 0, 1}, "0 or 1"},
        {"minus one", 0, {1, 0, 0, -1, 1, 0, 0, 0, 1}, "0 or 1"},
        {"NaN", 0, {1, 0, 0, 0, nan, 0, 0, 0, 1}, "0 or 1"},
        {"infinity", 0, {1, 0, inf, 0, 1, 0, 0, 0, 1}, "0 or 1"},
        {"NaN in a singular matrix", 0, {0, 0, 0, 0, 0, 0, 0, 0, nan}, "0 or 1"},
        {"zero matrix", 0, std::vector<float>(9, 0.0f), "singular"},
        {"equal rows", 0, {1, 1, 0, 1, 1, 0, 0, 0, 1}, "singular"},
        {"row sum of two others", 0, {1, 0, 1, 0, 1, 1, 1, 1, 0}, "singular"},
        {"zero column", 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "singular"},
        {"all ones, 9 qubits", 19, all_ones_9, "singular"},
        {"a two, 9 qubits", 28, two_in_9, "0 or 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RandomGenerator random(9);
        RandomGenerator untouched(9);
        const Result<QubitPairList> single = synthesize(loaded_models(), c.model_id, c.data, random);
        const Result<QubitPairList> best = run(loaded_models(), c.model_id, 3, c.data, random);
        ASSERT_FALSE(single.ok());
        ASSERT_FALSE(best.ok());
        EXPECT_NE(single.failure().message.find(c.reason), std::string::npos) << single.failure().message;
        EXPECT_EQ(best.failure().message, single.failure().message);
        EXPECT_EQ(random.next_u64(), untouched.next_u64());
    }
}

// An unknown model and a matrix of the wrong length are internal faults, as
// before the input check existed; the length fault wins over the check.
TEST(LinearFunctionSynthesis, BrokenCallsAreInternalFaults) {
    const std::vector<float> identity_3 = to_floats(identity_rows(3));
    struct Case {
        const char* name;
        std::size_t model_id;
        std::vector<float> data;
    };
    const std::vector<Case> faults = {
        {"model 29 with the identity", 29, identity_3},
        {"model 1000 with the identity", 1000, identity_3},
        {"identity prefix, too short", 0, {1, 0, 0, 0, 1, 0, 0, 0}},
        {"not the identity, too short", 0, {0, 1, 0, 1, 0}},
        {"empty", 0, {}},
        {"invertible, too long", 0, {0, 1, 0, 1, 0, 0, 0, 0, 1, 0}},
        {"singular, too long", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"not 0/1, too short", 0, {2, 0, 0}},
    };
    for (const Case& c : faults) {
        SCOPED_TRACE(c.name);
        RandomGenerator random(3);
        EXPECT_THROW(synthesize(loaded_models(), c.model_id, c.data, random), InternalFault);
        EXPECT_THROW(run(loaded_models(), c.model_id, 2, c.data, random), InternalFault);
    }
    // Only the first n^2 entries are tested for the identity.
    RandomGenerator random(3);
    std::vector<float> long_identity = identity_3;
    long_identity.insert(long_identity.end(), {7.0f, 0.5f});
    const Result<QubitPairList> result = synthesize(loaded_models(), 0, long_identity, random);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value().empty());
}

}  // namespace
}  // namespace korvex::linear_function
