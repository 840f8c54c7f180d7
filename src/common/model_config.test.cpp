/*
 * Checks integer parsing, gate conversion, the stable argsort and the three builders that turn
 * model descriptions into records. The builder tests start from inputs that work, spoil one or two
 * parts, and compare both the returned map and the exact text printed. Spoiling two parts at once
 * fixes the order of checks, since only the earlier one may be reported. The success tests load
 * weights by path, and compare permutation and Pauli layers with a network loaded separately.
 */
#include "common/model_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "common/argsort.hpp"
#include "models/catalogue.hpp"
#include "support/fault.hpp"
#include "support/random.hpp"

namespace korvex::common {
namespace {

const std::string permutation_path = "/models/permutation-ai-models";
const std::string permutation_name = "permutation_sb3_8qL_v1";
const std::string pauli_path = "/models/pauli-ai-models";
const std::string pauli_name = "pauli_network_4q_L_4";
const std::string clifford_path = "/models/clifford-ai-models";
const std::string clifford_name = "mc_ft_3qL_v2";

// Edges (0, 1), (1, 2) and so on: line(8) has seven. Writing the bound as i + 1 < qubits gives no
// edges for 0 or 1 qubits, where qubits - 1 would wrap for 0.
std::vector<QubitPair> line(std::uint64_t qubits) {
    std::vector<QubitPair> edges;
    for (std::uint64_t i = 0; i + 1 < qubits; ++i) edges.emplace_back(i, i + 1);
    return edges;
}

// Loads weights without the builder, as a reference for its results. One activation and ones order
// serve both families because the tests compare only stored columns and biases. A blob or tensor
// failure is not checked for, so the path has to exist.
models::DenseNetwork raw_network(models::ModelFamily family, const std::string& path) {
    const auto blob = models::find_weight_blob(family, path);
    const auto tensors = models::parse_safetensors(blob.value());
    return models::load_dense_network(tensors.value(), models::Activation::relu, models::OnesOrder::bias_then_columns)
        .value();
}

// ---- integer parsing ------------------------------------------------------

TEST(ParseUnsigned, AcceptsAnOptionalPlusAndDigitsOnly) {
    struct Case {
        std::string text;
        std::uint64_t value;
    };
    // The last two rows sit at the largest 64-bit value; leading zeros must not count towards the
    // overflow test.
    const std::vector<Case> good = {
        {"8", 8},
        {"+8", 8},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"+00018446744073709551615", 18446744073709551615ull},
    };
    for (const Case& c : good) {
        const auto parsed = parse_unsigned(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.value(), c.value) << c.text;
    }
}

TEST(ParseUnsigned, ReportsTheStandardDescriptions) {
    const std::string empty = "cannot parse integer from empty string";
    const std::string invalid = "invalid digit found in string";
    const std::string large = "number too large to fit in target type";
    // Covers signs, blanks, prefixes, exponents and non-ASCII bytes, which are all invalid digits.
    // 18446744073709551616 is one above the maximum, so it is the smallest input that must be too
    // large.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", empty},          {" 8", invalid},  {"8 ", invalid}, {"-8", invalid},
        {"+", invalid},       {"-", invalid},   {"++8", invalid}, {"-0", invalid},
        {"8a", invalid},      {"0x10", invalid}, {"1e3", invalid}, {"\xd9\xa3", invalid},
        {"18446744073709551616", large},         {"99999999999999999999999", large},
    };
    for (const auto& [text, message] : bad) {
        const auto parsed = parse_unsigned(text);
        ASSERT_FALSE(parsed.ok()) << '"' << text << '"';
        EXPECT_EQ(parsed.failure().message, message) << '"' << text << '"';
    }
}

// ---- gate conversion and inverses -----------------------------------------

TEST(ToActions, NamesMapToKindsAndEverythingElseIsSx) {
    // The mixed list covers a surplus index (9 after cnot, 6 after s), the upper-case name "CX",
    // which is not a cx gate here, and an unlisted name "x".
    const std::vector<GateSpec> gates = {
        {"cx", {0, 1}}, {"cnot", {3, 2, 9}}, {"h", {4}}, {"s", {5, 6}}, {"x", {7}}, {"CX", {1, 0}}, {"sx", {2}},
    };
    const auto actions = to_actions(gates);
    ASSERT_EQ(actions.size(), gates.size());
    const std::vector<std::tuple<ActionKind, std::uint64_t, std::uint64_t>> expected = {
        {ActionKind::cx, 0, 1}, {ActionKind::cx, 3, 2}, {ActionKind::h, 4, 0}, {ActionKind::s, 5, 0},
        {ActionKind::sx, 7, 0}, {ActionKind::sx, 1, 0}, {ActionKind::sx, 2, 0},
    };
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto& [kind, first, second] = expected[i];
        EXPECT_EQ(actions[i].kind, kind) << gates[i].first;
        EXPECT_EQ(actions[i].first, first) << gates[i].first;
        // `second` has no meaning for other kinds, so the filler zeros in the table are not
        // compared.
        if (kind == ActionKind::cx) {
            EXPECT_EQ(actions[i].second, second) << gates[i].first;
        }
    }
}

TEST(ToActions, TooFewQubitIndicesAreAFault) {
    // Each short gate follows a valid one, so the fault has to come from the later element; cx
    // needs two indices and the other kinds one.
    for (const GateSpec& gate : std::vector<GateSpec>{{"cx", {0}}, {"cnot", {}}, {"h", {}}, {"x", {}}}) {
        EXPECT_THROW(to_actions({{"h", {0}}, gate}), InternalFault) << gate.first;
    }
}

// In the first case keys[1] = 0 puts index 1 first, then index 2 (key 1) and index 0 (key 2). The
// second has two keys of 1, and their indices 0 and 1 must stay in that order after index 2.
TEST(StableArgsort, InvertsPermutationsAndOrdersOtherListsStably) {
    EXPECT_EQ(stable_argsort(std::vector<std::uint64_t>{2, 0, 1}), (std::vector<std::uint64_t>{1, 2, 0}));
    EXPECT_EQ(stable_argsort(std::vector<std::uint64_t>{1, 1, 0}), (std::vector<std::uint64_t>{2, 0, 1}));
    EXPECT_EQ(stable_argsort(std::vector<std::uint64_t>{}), (std::vector<std::uint64_t>{}));
    // Oracle: ordinary sort of (key, index) pairs, which is the stable order.
    RandomGenerator random(17);
    // Even trials use true permutations and odd ones arbitrary keys, so both the inverting pass
    // and the sorting fallback are exercised.
    for (int trial = 0; trial < 200; ++trial) {
        const std::uint64_t length = random.below(12);
        std::vector<std::uint64_t> keys(length);
        const bool permutation = trial % 2 == 0;
        // The bound lies above the length, so odd trials can contain repeated keys as well as keys
        // that are no valid index.
        for (std::uint64_t i = 0; i < length; ++i) keys[i] = permutation ? i : random.below(length + 3);
        if (permutation) {
            // Shuffles the identity by swapping, which keeps it a permutation. Stopping at i > 1
            // leaves out the pointless swap of the first element with itself and copes with length
            // 0.
            for (std::uint64_t i = length; i > 1; --i) std::swap(keys[i - 1], keys[random.below(i)]);
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        for (std::uint64_t i = 0; i < length; ++i) pairs.emplace_back(keys[i], i);
        // Pairs compare by key first and index second, so equal keys end up in index order without
        // a stable sort. For keys {1, 1, 0} the sorted pairs are (0, 2), (1, 0), (1, 1), giving
        // {2, 0, 1}.
        std::sort(pairs.begin(), pairs.end());
        std::vector<std::uint64_t> expected;
        for (const auto& pair : pairs) expected.push_back(pair.second);
        EXPECT_EQ(stable_argsort(keys), expected) << ::testing::PrintToString(keys);
    }
}

// ---- PermutationSynthesis walk -------------------------------------------

struct PermutationInputs {
    ModelInfoList model_info;
    CouplingMaps cmap;
    IndexListsByModel valid_perms;
    std::string models_path = permutation_path;

    // Overwrites `printed` with the messages of this run only, so a string can be reused across
    // builds.
    PermutationModels build(std::string& printed) const {
        std::ostringstream out;
        PermutationModels models = build_permutation_models(model_info, cmap, valid_perms, models_path, out);
        printed = out.str();
        return models;
    }
};

// A description that passes every check, with one key the builder does not read. Tests change the
// returned copy, so they do not affect each other.
PermutationInputs permutation_inputs() {
    PermutationInputs inputs;
    inputs.model_info = {{{"model_name", permutation_name},
                          {"qubits", "8"},
                          {"topology", "line"},
                          {"coupling_map_hash", "abc"},
                          {"default_n_steps", "50"},
                          {"unused", "ignored"}}};
    inputs.cmap[permutation_name] = line(8);
    // The first two lists are their own inverses; only {2, 0, 1}, whose inverse is {1, 2, 0}, can
    // show that the inverse was computed and not copied.
    inputs.valid_perms[permutation_name] = {{0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {2, 0, 1}};
    return inputs;
}

TEST(PermutationModels, AUsableEntryBecomesARecord) {
    const PermutationInputs inputs = permutation_inputs();
    std::string printed;
    const PermutationModels models = inputs.build(printed);
    EXPECT_EQ(printed, "");
    ASSERT_EQ(models.size(), 1u);
    const PermutationModel& model = models.at(permutation_name);
    EXPECT_EQ(model.qubits, 8u);
    EXPECT_EQ(model.topology, "line");
    EXPECT_EQ(model.coupling_map_hash, "abc");
    EXPECT_EQ(model.step_limit, 50u);
    EXPECT_EQ(model.coupling_map, line(8));
    EXPECT_EQ(model.valid_perms, inputs.valid_perms.at(permutation_name));
    const IndexLists inverses = {{0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {1, 2, 0}};
    EXPECT_EQ(model.inverse_valid_perms, inverses);

    EXPECT_EQ(model.network.activation, models::Activation::tanh);
    EXPECT_EQ(model.network.ones_order, models::OnesOrder::columns_then_bias);
    // The first layer is adjusted once, the others are as stored.
    models::DenseNetwork stored = raw_network(models::ModelFamily::permutation,
                                              permutation_path + "/" + permutation_name + ".safetensors");
    // The adjustment leaves the columns alone and changes the bias, so the raw bias has to differ
    // until the reference is adjusted too.
    EXPECT_EQ(model.network.layers[0].columns, stored.layers[0].columns);
    EXPECT_NE(model.network.layers[0].bias, stored.layers[0].bias);
    models::adjust_first_layer(stored.layers[0]);
    EXPECT_EQ(model.network.layers[0].bias, stored.layers[0].bias);
    // A later layer is compared with the raw load, since the builder adjusts layer 0 only.
    EXPECT_EQ(model.network.layers[2].bias, stored.layers[2].bias);
}

// Without the key the entry is still accepted and the field stays empty, with nothing printed.
TEST(PermutationModels, TopologyIsOptional) {
    PermutationInputs inputs = permutation_inputs();
    inputs.model_info[0].erase("topology");
    std::string printed;
    const PermutationModels models = inputs.build(printed);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(models.at(permutation_name).topology, "");
}

// Each paired case breaks two steps and expects the message of the one that runs first. Together
// the pairs pin the chain weights, coupling map, valid permutations, qubits, hash, steps; swapping
// two neighbouring checks would change a printed text.
TEST(PermutationModels, ChecksRunInTheirOrderAndTheFirstFailureIsPrinted) {
    struct Case {
        const char* what;
        std::function<void(PermutationInputs&)> spoil;
        std::string error;
    };
    // The returned closures keep the raw pointer, which works for the string literals used here
    // because they last for the whole program.
    auto drop_key = [](const char* key) { return [key](PermutationInputs& in) { in.model_info[0].erase(key); }; };
    auto set_key = [](const char* key, const char* value) {
        return [key, value](PermutationInputs& in) { in.model_info[0][key] = value; };
    };
    auto both = [](std::function<void(PermutationInputs&)> a, std::function<void(PermutationInputs&)> b) {
        return [a, b](PermutationInputs& in) { a(in), b(in); };
    };
    // The extra slash leads to a double slash in the path, and the lookup must then find no model:
    // the path is not normalised first.
    auto wrong_path = [](PermutationInputs& in) { in.models_path += "/"; };
    auto no_cmap = [](PermutationInputs& in) { in.cmap.clear(); };
    auto no_perms = [](PermutationInputs& in) { in.valid_perms.clear(); };
    const std::string not_found =
        "Model not found: /models/permutation-ai-models//permutation_sb3_8qL_v1.safetensors";
    // Besides the pairs, the table covers values that are present but do not parse, and a Clifford
    // model name, which must not be found among permutation weights.
    const std::vector<Case> cases = {
        {"weights", wrong_path, not_found},
        {"weights before cmap", both(wrong_path, no_cmap), not_found},
        {"cmap before perms", both(no_cmap, no_perms), "Mising coupling map"},
        {"perms before qubits", both(no_perms, drop_key("qubits")), "Mising valid perms"},
        {"qubits before hash", both(drop_key("qubits"), drop_key("coupling_map_hash")), "Mising num qubits"},
        {"qubits parse", both(set_key("qubits", " 8"), drop_key("coupling_map_hash")),
         "invalid digit found in string"},
        {"hash before steps", both(drop_key("coupling_map_hash"), drop_key("default_n_steps")),
         "Missing coupling map hash"},
        {"steps", drop_key("default_n_steps"), "Missing default_n_steps"},
        {"steps parse", set_key("default_n_steps", ""), "cannot parse integer from empty string"},
        {"steps too large", set_key("default_n_steps", "18446744073709551616"),
         "number too large to fit in target type"},
        {"clifford weights", set_key("model_name", "mc_ft_3qL_v2"),
         "Model not found: /models/permutation-ai-models/mc_ft_3qL_v2.safetensors"},
    };
    for (const Case& c : cases) {
        PermutationInputs inputs = permutation_inputs();
        c.spoil(inputs);
        std::string printed;
        const PermutationModels models = inputs.build(printed);
        // Read after spoiling, because one case replaces the name that the message contains.
        const std::string name = inputs.model_info[0].at("model_name");
        EXPECT_EQ(printed, "Error loading model infor for " + name + ": " + c.error + "\n") << c.what;
        EXPECT_TRUE(models.empty()) << c.what;
    }
}

// Two kinds of bad entry surround a good one. The messages must follow list order, and the good
// entry must survive errors on both sides of it.
TEST(PermutationModels, BadEntriesAreReportedInOrderAndSkipped) {
    PermutationInputs inputs = permutation_inputs();
    TextMap nameless = inputs.model_info[0];
    nameless.erase("model_name");
    TextMap unknown = inputs.model_info[0];
    unknown["model_name"] = "other";
    // The braced list copies its elements before the assignment replaces the old contents, so
    // reading model_info[0] on the right is valid.
    inputs.model_info = {nameless, unknown, inputs.model_info[0], nameless};
    std::string printed;
    const PermutationModels models = inputs.build(printed);
    EXPECT_EQ(printed,
              "Error getting model_name\n"
              "Error loading model infor for other: Model not found: "
              "/models/permutation-ai-models/other.safetensors\n"
              "Error getting model_name\n");
    ASSERT_EQ(models.size(), 1u);
    EXPECT_TRUE(models.contains(permutation_name));
}

// Three entries share one name: step limit 50, step limit 7, and a broken qubit count. The second
// replaces the first, and the third is reported without removing the second, so 7 remains.
TEST(PermutationModels, TheLastUsableEntryForANameWins) {
    PermutationInputs inputs = permutation_inputs();
    TextMap second = inputs.model_info[0];
    second["default_n_steps"] = "+7";
    TextMap broken = inputs.model_info[0];
    broken["qubits"] = "-8";
    inputs.model_info = {inputs.model_info[0], second, broken};
    std::string printed;
    const PermutationModels models = inputs.build(printed);
    EXPECT_EQ(printed, "Error loading model infor for " + permutation_name + ": invalid digit found in string\n");
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models.at(permutation_name).step_limit, 7u);
}

TEST(PermutationModels, NoUsableEntryGivesAnEmptyMap) {
    std::ostringstream out;
    EXPECT_TRUE(build_permutation_models({}, {}, {}, permutation_path, out).empty());
    EXPECT_EQ(out.str(), "");
}

// ---- PauliSynthesis walk --------------------------------------------------

struct TableInputs {
    // Inputs for both the Pauli and the Clifford builder, which take the same set of tables.
    ModelInfoList model_info;
    GateSpecsByModel act_gates;
    IndexListsByModel valid_perms;
    IndexListsByModel act_perms;
    std::string models_path;
};

// A Pauli entry that passes every check. The step limit is written "+20" so the optional plus is
// also tried through the builder.
TableInputs pauli_inputs() {
    TableInputs inputs;
    inputs.models_path = pauli_path;
    inputs.model_info = {{{"model_name", pauli_name},
                          {"qubits", "4"},
                          {"topology", "L"},
                          {"horizon", "3"},
                          {"default_n_steps", "+20"}}};
    inputs.act_gates[pauli_name] = {{"cx", {0, 1}}, {"h", {2}}, {"x", {3}}};
    inputs.act_perms[pauli_name] = {{0, 1, 2}, {2, 1, 0}};
    inputs.valid_perms[pauli_name] = {{0, 1, 2, 3}, {3, 2, 1, 0}};
    return inputs;
}

PauliModels build_pauli(const TableInputs& in, std::string& printed) {
    std::ostringstream out;
    PauliModels models = build_pauli_models(in.model_info, in.act_gates, in.valid_perms, in.act_perms,
                                            in.models_path, out);
    printed = out.str();
    return models;
}

TEST(PauliModels, AUsableEntryBecomesARecordWithAnUnadjustedReluNetwork) {
    const TableInputs inputs = pauli_inputs();
    std::string printed;
    const PauliModels models = build_pauli(inputs, printed);
    EXPECT_EQ(printed, "");
    const PauliModel& model = models.at(pauli_name);
    EXPECT_EQ(model.qubits, 4u);
    EXPECT_EQ(model.topology, "L");
    EXPECT_EQ(model.horizon, 3u);
    EXPECT_EQ(model.step_limit, 20u);
    EXPECT_EQ(model.act_perms, inputs.act_perms.at(pauli_name));
    EXPECT_EQ(model.valid_perms, inputs.valid_perms.at(pauli_name));
    ASSERT_EQ(model.actions.size(), 3u);
    EXPECT_EQ(model.actions[0].kind, ActionKind::cx);
    EXPECT_EQ(model.actions[2].kind, ActionKind::sx);
    EXPECT_EQ(model.network.activation, models::Activation::relu);
    EXPECT_EQ(model.network.ones_order, models::OnesOrder::bias_then_columns);
    const models::DenseNetwork stored =
        raw_network(models::ModelFamily::pauli_network, pauli_path + "/" + pauli_name + ".safetensors");
    // Equal to the raw load, where the permutation test expects a difference; an adjustment
    // slipped in here would show.
    EXPECT_EQ(model.network.layers[0].bias, stored.layers[0].bias);
    EXPECT_EQ(model.network.layers[0].columns, stored.layers[0].columns);
}

// Pins the chain qubits, weights, gates, action permutations, valid permutations, horizon, steps.
// Qubits are read before the weights here, the reverse of the permutation builder.
TEST(PauliModels, ChecksRunInTheirOrder) {
    struct Case {
        const char* what;
        std::function<void(TableInputs&)> spoil;
        std::string error;
    };
    auto drop_key = [](const char* key) { return [key](TableInputs& in) { in.model_info[0].erase(key); }; };
    auto both = [](std::function<void(TableInputs&)> a, std::function<void(TableInputs&)> b) {
        return [a, b](TableInputs& in) { a(in), b(in); };
    };
    auto wrong_path = [](TableInputs& in) { in.models_path = permutation_path; };
    auto no_gates = [](TableInputs& in) { in.act_gates.clear(); };
    auto no_act_perms = [](TableInputs& in) { in.act_perms.clear(); };
    auto no_valid_perms = [](TableInputs& in) { in.valid_perms.clear(); };
    const std::vector<Case> cases = {
        {"qubits before weights", both(drop_key("qubits"), wrong_path), "Mising num qubits"},
        {"weights before gates", both(wrong_path, no_gates),
         "Model not found: /models/permutation-ai-models/pauli_network_4q_L_4.safetensors"},
        {"gates before action perms", both(no_gates, no_act_perms), "Mising action gates"},
        {"action perms before valid perms", both(no_act_perms, no_valid_perms), "Mising action permutations"},
        {"valid perms before horizon", both(no_valid_perms, drop_key("horizon")), "Mising valid permutations"},
        {"horizon before steps", both(drop_key("horizon"), drop_key("default_n_steps")),
         "Missing horizon value in model config."},
        {"steps", drop_key("default_n_steps"), "Missing default_n_steps"},
    };
    for (const Case& c : cases) {
        TableInputs inputs = pauli_inputs();
        c.spoil(inputs);
        std::string printed;
        EXPECT_TRUE(build_pauli(inputs, printed).empty()) << c.what;
        EXPECT_EQ(printed, "Error loading model infor for " + pauli_name + ": " + c.error + "\n") << c.what;
    }
}

TEST(PauliModels, NeedsNoHashButAHorizonUnlikePermutations) {
    // The same description: the permutation walk wants a hash, the Pauli walk a horizon.
    const TextMap entry = {{"qubits", "4"}, {"default_n_steps", "5"}};
    TextMap permutation_entry = entry;
    permutation_entry["model_name"] = permutation_name;
    PermutationInputs permutation = permutation_inputs();
    permutation.model_info = {permutation_entry};
    std::string printed;
    // Topology is absent as well, which neither builder objects to; the tables are intact, so the
    // walk gets as far as the hash.
    EXPECT_TRUE(permutation.build(printed).empty());
    EXPECT_EQ(printed, "Error loading model infor for " + permutation_name + ": Missing coupling map hash\n");

    TextMap pauli_entry = entry;
    pauli_entry["model_name"] = pauli_name;
    TableInputs pauli = pauli_inputs();
    pauli.model_info = {pauli_entry};
    EXPECT_TRUE(build_pauli(pauli, printed).empty());
    EXPECT_EQ(printed, "Error loading model infor for " + pauli_name + ": Missing horizon value in model config.\n");
}

// Unlike a missing key, a cnot with one index is not reported and skipped: the fault passes
// through the loop and no map is returned.
TEST(PauliModels, AShortActionGateEndsTheWalkWithAFault) {
    TableInputs inputs = pauli_inputs();
    inputs.act_gates[pauli_name].push_back({"cnot", {1}});
    std::string printed;
    EXPECT_THROW(build_pauli(inputs, printed), InternalFault);
}

// ---- CliffordSynthesis walk -----------------------------------------------

TableInputs clifford_inputs() {
    // A Clifford entry that passes every check, without a horizon or a hash, which this builder
    // does not read.
    TableInputs inputs;
    inputs.models_path = clifford_path;
    inputs.model_info = {{{"model_name", clifford_name},
                          {"qubits", "3"},
                          {"topology", "L"},
                          {"default_n_steps", "30"}}};
    inputs.act_gates[clifford_name] = {{"h", {0}}, {"s", {1}}, {"cx", {0, 1}}};
    inputs.act_perms[clifford_name] = {{0, 1, 2}};
    // Nine entries because these permute the 3 * 3 cells, not the 3 qubits.
    inputs.valid_perms[clifford_name] = {{0, 1, 2, 3, 4, 5, 6, 7, 8}};
    return inputs;
}

CliffordModels build_clifford(const TableInputs& in, std::string& printed) {
    std::ostringstream out;
    CliffordModels models = build_clifford_models(in.model_info, in.act_gates, in.valid_perms, in.act_perms,
                                                  in.models_path, out);
    printed = out.str();
    return models;
}

// Pins the chain qubits, gates, action permutations, valid permutations, steps, weights. The
// weights close the list, so a wrong path shows only when everything else is in order.
TEST(CliffordModels, ChecksRunInTheirOrderWithTheWeightsLast) {
    struct Case {
        const char* what;
        std::function<void(TableInputs&)> spoil;
        std::string error;
    };
    auto drop_key = [](const char* key) { return [key](TableInputs& in) { in.model_info[0].erase(key); }; };
    auto both = [](std::function<void(TableInputs&)> a, std::function<void(TableInputs&)> b) {
        return [a, b](TableInputs& in) { a(in), b(in); };
    };
    auto wrong_path = [](TableInputs& in) { in.models_path = pauli_path; };
    auto no_gates = [](TableInputs& in) { in.act_gates.clear(); };
    auto no_act_perms = [](TableInputs& in) { in.act_perms.clear(); };
    auto no_valid_perms = [](TableInputs& in) { in.valid_perms.clear(); };
    const std::vector<Case> cases = {
        {"qubits before gates", both(drop_key("qubits"), no_gates), "Mising num qubits"},
        {"gates before action perms", both(no_gates, no_act_perms), "Mising action gates"},
        {"action perms before valid perms", both(no_act_perms, no_valid_perms), "Mising action permutations"},
        {"valid perms before steps", both(no_valid_perms, drop_key("default_n_steps")),
         "Mising valid permutations"},
        {"steps before weights", both(drop_key("default_n_steps"), wrong_path), "Missing default_n_steps"},
        {"weights last", wrong_path,
         "Model not found: /models/pauli-ai-models/mc_ft_3qL_v2.safetensors"},
    };
    for (const Case& c : cases) {
        TableInputs inputs = clifford_inputs();
        c.spoil(inputs);
        std::string printed;
        EXPECT_TRUE(build_clifford(inputs, printed).empty()) << c.what;
        EXPECT_EQ(printed, "Error loading model infor for " + clifford_name + ": " + c.error + "\n") << c.what;
    }
}

TEST(CliffordModels, AUsableEntryBecomesARecordWithATransposeMap) {
    TableInputs inputs = clifford_inputs();
    // Topology is dropped so that its empty default is checked on the way.
    inputs.model_info[0].erase("topology");
    std::string printed;
    const CliffordModels models = build_clifford(inputs, printed);
    EXPECT_EQ(printed, "");
    const CliffordModel& model = models.at(clifford_name);
    EXPECT_EQ(model.qubits, 3u);
    EXPECT_EQ(model.topology, "");
    EXPECT_EQ(model.step_limit, 30u);
    // Entry l * 3 + m holds m * 3 + l: index 5, with l = 1 and m = 2, holds 2 * 3 + 1 = 7.
    EXPECT_EQ(model.transpose_map, (std::vector<std::uint64_t>{0, 3, 6, 1, 4, 7, 2, 5, 8}));
    ASSERT_EQ(model.actions.size(), 3u);
    EXPECT_EQ(model.actions[2].kind, ActionKind::cx);
    EXPECT_EQ(model.network.qubits, 3u);
}

}  // namespace
}  // namespace korvex::common
