/*
 * Turns the host's list of model descriptions into records keyed by model name, with one builder
 * per synthesis class. Each builder hands its own steps to a shared loop, which runs them on one
 * description at a time and keeps the record only if they all succeed. The steps read text keys,
 * look up side tables under the same model name and load weights, returning at the first failure,
 * so their order decides which message is printed. A failure skips one entry, while a fault is not
 * caught here.
 */
#include "common/model_config.hpp"

#include <limits>
#include <utility>

#include "common/argsort.hpp"
#include "models/catalogue.hpp"
#include "models/safetensors.hpp"
#include "support/fault.hpp"

namespace korvex::common {
namespace {

// The three integer-parse errors, in the standard parser's wording.
constexpr const char* empty_text = "cannot parse integer from empty string";
// Also the answer for a lone "+": once the sign is removed, the empty rest counts as a bad digit,
// not as empty text.
constexpr const char* invalid_digit = "invalid digit found in string";
constexpr const char* too_large = "number too large to fit in target type";

// Returns a pointer into the entry, so it is valid only while the entry lives unchanged. Null
// means the key is absent; a key with an empty value still gives a non-null pointer, which lets
// callers tell "missing" from "unparsable".
const std::string* find_text(const TextMap& entry, const char* key) {
    const auto found = entry.find(key);
    return found == entry.end() ? nullptr : &found->second;
}

template <typename Map>
const typename Map::mapped_type* find_table(const Map& tables, const std::string& model_name) {
    const auto found = tables.find(model_name);
    return found == tables.end() ? nullptr : &found->second;
}

/// A required unsigned key: `missing` when absent, else the parse result.
Result<std::uint64_t> read_unsigned(const TextMap& entry, const char* key, const char* missing) {
    const std::string* text = find_text(entry, key);
    if (text == nullptr) return Failure{missing};
    return parse_unsigned(*text);
}

std::string optional_text(const TextMap& entry, const char* key) {
    const std::string* text = find_text(entry, key);
    return text == nullptr ? std::string() : *text;
}

// Finds the weights, parses them into tensors and builds the network, passing the first failure on
// unchanged. Activation and ones order are parameters because the permutation and Pauli builders
// share these steps with different settings.
Result<models::DenseNetwork> load_network(models::ModelFamily family, const std::string& models_path,
                                          const std::string& model_name, models::Activation activation,
                                          models::OnesOrder order) {
    const Result<models::WeightBlob> blob =
        models::find_weight_blob(family, models::weight_path(models_path, model_name));
    if (!blob) return blob.failure();
    const Result<models::TensorMap> tensors = models::parse_safetensors(blob.value());
    if (!tensors) return tensors.failure();
    return models::load_dense_network(tensors.value(), activation, order);
}

// Fills an n x n table stored row by row, where cell (l, m) holds the index of cell (m, l). With 3
// qubits, entry 0 * 3 + 1 = 1 holds 1 * 3 + 0 = 3, and entry 3 holds 1, so applying the map twice
// gives back the starting index.
std::vector<std::uint64_t> transpose_map(std::uint64_t qubits) {
    // Must come before the multiplication below: it bounds the table at 1024 * 1024 entries, 8
    // MiB, and keeps qubits * qubits from overflowing. Too large a count is raised as a fault, not
    // returned as a Failure.
    if (qubits > max_clifford_qubits) {
        raise_fault("qubit count " + std::to_string(qubits) + " too large for a Clifford model (at most " +
                    std::to_string(max_clifford_qubits) + ")");
    }
    std::vector<std::uint64_t> map(qubits * qubits);
    for (std::uint64_t l = 0; l < qubits; ++l) {
        for (std::uint64_t m = 0; m < qubits; ++m) map[l * qubits + m] = m * qubits + l;
    }
    return map;
}

/// The walk shared by the three classes: `build` runs the class's steps for
/// one named entry; a failed step is reported and the entry skipped, and a
/// later entry under the same name replaces an earlier one.
template <typename Record, typename Build>
std::unordered_map<std::string, Record> walk(const ModelInfoList& model_info, std::ostream& out, Build build) {
    std::unordered_map<std::string, Record> records;
    for (const TextMap& entry : model_info) {
        const std::string* model_name = find_text(entry, "model_name");
        if (model_name == nullptr) {
            out << "Error getting model_name\n";
            continue;
        }
        Result<Record> record = build(*model_name, entry);
        if (!record) {
            out << "Error loading model infor for " << *model_name << ": " << record.failure().message << "\n";
            continue;
        }
        // Reached only after every step succeeded, so a later broken entry leaves an earlier good
        // record of the same name in place.
        records.insert_or_assign(*model_name, std::move(record).value());
    }
    return records;
}

}  // namespace

// Accumulates the value digit by digit, testing for overflow before each step. Leading zeros are
// accepted, so "007" gives 7; blanks, a minus sign and a second plus are invalid digits.
Result<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.empty()) return Failure{empty_text};
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return Failure{invalid_digit};
    }
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    // Left to right, so the first offending character decides the error.
    for (const char c : text) {
        if (c < '0' || c > '9') return Failure{invalid_digit};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Both tests avoid computing a value that would wrap. With value 1844674407370955161, a
        // next digit 5 gives exactly the maximum 18446744073709551615 and passes, while 6 fails
        // because 18446744073709551610 exceeds the maximum minus 6. The first test guards the
        // multiplication in the second.
        if (value > limit / 10 || value * 10 > limit - digit) return Failure{too_large};
        value = value * 10 + digit;
    }
    return value;
}

// Keeps the order and length of the gate list, so action i comes from gate i. Surplus qubit
// indices are ignored: {"cnot", {3, 2, 9}} becomes cx on 3 and 2.
std::vector<Action> to_actions(const std::vector<GateSpec>& gates) {
    std::vector<Action> actions;
    actions.reserve(gates.size());
    for (const auto& [name, qubits] : gates) {
        Action action;
        if (name == "cx" || name == "cnot") {
            expect(qubits.size() >= 2, "a cx action gate needs two qubit indices");
            action.kind = ActionKind::cx;
            action.second = qubits[1];
        } else {
            expect(!qubits.empty(), "an action gate needs a qubit index");
            // Names are matched exactly, in lower case; whatever is not h or s here, including "x"
            // or "CX", becomes sx. `second` stays 0.
            action.kind = name == "h" ? ActionKind::h : name == "s" ? ActionKind::s : ActionKind::sx;
        }
        action.first = qubits[0];
        actions.push_back(action);
    }
    return actions;
}

// Order of checks: weights, coupling map, valid permutations, qubits, hash, step limit. Weights
// come first, so a wrong path hides all later errors of the entry.
PermutationModels build_permutation_models(const ModelInfoList& model_info, const CouplingMaps& cmap,
                                           const IndexListsByModel& valid_perms, const std::string& models_path,
                                           std::ostream& out) {
    return walk<PermutationModel>(
        model_info, out, [&](const std::string& model_name, const TextMap& entry) -> Result<PermutationModel> {
            PermutationModel model;
            Result<models::DenseNetwork> network =
                load_network(models::ModelFamily::permutation, models_path, model_name, models::Activation::tanh,
                             models::OnesOrder::columns_then_bias);
            if (!network) return network.failure();
            model.network = std::move(network).value();
            // Changes the loaded bias in place, so it has to run exactly once per freshly loaded
            // network.
            models::adjust_first_layer(model.network.layers[0]);

            const auto* coupling_map = find_table(cmap, model_name);
            if (coupling_map == nullptr) return Failure{"Mising coupling map"};
            model.coupling_map = *coupling_map;

            const auto* perms = find_table(valid_perms, model_name);
            if (perms == nullptr) return Failure{"Mising valid perms"};
            model.valid_perms = *perms;
            model.inverse_valid_perms.reserve(perms->size());
            // Keeps both lists parallel: inverse k belongs to valid permutation k. A list that is
            // no permutation still gets its argsort and does not fail the entry.
            for (const auto& perm : *perms) model.inverse_valid_perms.push_back(stable_argsort(perm));

            const Result<std::uint64_t> qubits = read_unsigned(entry, "qubits", "Mising num qubits");
            if (!qubits) return qubits.failure();
            model.qubits = qubits.value();

            model.topology = optional_text(entry, "topology");

            const std::string* hash = find_text(entry, "coupling_map_hash");
            if (hash == nullptr) return Failure{"Missing coupling map hash"};
            model.coupling_map_hash = *hash;

            const Result<std::uint64_t> steps = read_unsigned(entry, "default_n_steps", "Missing default_n_steps");
            if (!steps) return steps.failure();
            model.step_limit = steps.value();
            return model;
        });
}

// Order of checks: qubits, gates, action permutations, valid permutations, step limit, weights.
// Unlike the other two builders it loads the network last, so errors in the tables show before any
// path error.
CliffordModels build_clifford_models(const ModelInfoList& model_info, const GateSpecsByModel& act_gates,
                                     const IndexListsByModel& valid_perms, const IndexListsByModel& act_perms,
                                     const std::string& models_path, std::ostream& out) {
    return walk<CliffordModel>(
        model_info, out, [&](const std::string& model_name, const TextMap& entry) -> Result<CliffordModel> {
            CliffordModel model;
            const Result<std::uint64_t> qubits = read_unsigned(entry, "qubits", "Mising num qubits");
            if (!qubits) return qubits.failure();
            model.qubits = qubits.value();

            const auto* gates = find_table(act_gates, model_name);
            if (gates == nullptr) return Failure{"Mising action gates"};
            model.actions = to_actions(*gates);

            const auto* action_perms = find_table(act_perms, model_name);
            if (action_perms == nullptr) return Failure{"Mising action permutations"};
            model.act_perms = *action_perms;

            const auto* perms = find_table(valid_perms, model_name);
            if (perms == nullptr) return Failure{"Mising valid permutations"};
            model.valid_perms = *perms;

            model.topology = optional_text(entry, "topology");
            model.transpose_map = transpose_map(model.qubits);

            const Result<std::uint64_t> steps = read_unsigned(entry, "default_n_steps", "Missing default_n_steps");
            if (!steps) return steps.failure();
            model.step_limit = steps.value();

            Result<models::ConvPolicyNetwork> network =
                models::load_conv_policy(models::weight_path(models_path, model_name), model.qubits);
            if (!network) return network.failure();
            model.network = std::move(network).value();
            return model;
        });
}

// Order of checks: qubits, weights, gates, action permutations, valid permutations, horizon, step
// limit. The dense network is used as loaded: the first-layer adjustment of the permutation
// builder is not applied here.
PauliModels build_pauli_models(const ModelInfoList& model_info, const GateSpecsByModel& act_gates,
                               const IndexListsByModel& valid_perms, const IndexListsByModel& act_perms,
                               const std::string& models_path, std::ostream& out) {
    return walk<PauliModel>(
        model_info, out, [&](const std::string& model_name, const TextMap& entry) -> Result<PauliModel> {
            PauliModel model;
            const Result<std::uint64_t> qubits = read_unsigned(entry, "qubits", "Mising num qubits");
            if (!qubits) return qubits.failure();
            model.qubits = qubits.value();

            Result<models::DenseNetwork> network =
                load_network(models::ModelFamily::pauli_network, models_path, model_name, models::Activation::relu,
                             models::OnesOrder::bias_then_columns);
            if (!network) return network.failure();
            model.network = std::move(network).value();

            const auto* gates = find_table(act_gates, model_name);
            if (gates == nullptr) return Failure{"Mising action gates"};
            model.actions = to_actions(*gates);

            const auto* action_perms = find_table(act_perms, model_name);
            if (action_perms == nullptr) return Failure{"Mising action permutations"};
            model.act_perms = *action_perms;

            const auto* perms = find_table(valid_perms, model_name);
            if (perms == nullptr) return Failure{"Mising valid permutations"};
            model.valid_perms = *perms;

            model.topology = optional_text(entry, "topology");

            // Required only by this class, and checked before the step limit, so an entry lacking
            // both reports the horizon.
            const Result<std::uint64_t> horizon =
                read_unsigned(entry, "horizon", "Missing horizon value in model config.");
            if (!horizon) return horizon.failure();
            model.horizon = horizon.value();

            const Result<std::uint64_t> steps = read_unsigned(entry, "default_n_steps", "Missing default_n_steps");
            if (!steps) return steps.failure();
            model.step_limit = steps.value();
            return model;
        });
}

}  // namespace korvex::common
