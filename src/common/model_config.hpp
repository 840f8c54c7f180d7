#pragma once
/// Configuration of the three configurable synthesis classes: the walk over the
/// host's model descriptions, the per-class checks in their fixed order, and
/// the model records kept per model name.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/conv_network.hpp"
#include "models/dense_network.hpp"
#include "support/result.hpp"
#include "support/types.hpp"

namespace korvex::common {

/// Kind of a configured action.
enum class ActionKind { h, s, sx, cx };

/// One entry of a model's action list; `second` has meaning for `cx` only.
struct Action {
    ActionKind kind = ActionKind::h;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

/// A loaded permutation model.
struct PermutationModel {
    models::DenseNetwork network;  ///< first layer adjusted for 0/1 inputs
    std::vector<QubitPair> coupling_map;
    IndexLists valid_perms;
    IndexLists inverse_valid_perms;  ///< the stable argsort of each valid permutation
    std::uint64_t qubits = 0;
    std::string topology;
    std::string coupling_map_hash;
    std::uint64_t step_limit = 0;
};

/// Largest qubit count of a Clifford model. Its n x n tables are built before
/// its weights are read, so a count in the tens of thousands would ask for
/// gigabytes and end in a swap storm or the kernel's OOM kill instead of an
/// error; the shipped networks have at most 9 qubits.
inline constexpr std::uint64_t max_clifford_qubits = 1024;

/// A loaded Clifford model.
struct CliffordModel {
    models::ConvPolicyNetwork network;
    std::vector<Action> actions;
    IndexLists valid_perms;  ///< cell permutations
    IndexLists act_perms;
    std::vector<std::uint64_t> transpose_map;  ///< entry l * n + m is m * n + l
    std::uint64_t qubits = 0;
    std::string topology;
    std::uint64_t step_limit = 0;
};

/// A loaded Pauli-network model.
struct PauliModel {
    models::DenseNetwork network;
    std::vector<Action> actions;
    IndexLists valid_perms;  ///< qubit permutations
    IndexLists act_perms;
    std::uint64_t qubits = 0;
    std::string topology;
    std::uint64_t step_limit = 0;
    std::uint64_t horizon = 0;
};

using PermutationModels = std::unordered_map<std::string, PermutationModel>;
using CliffordModels = std::unordered_map<std::string, CliffordModel>;
using PauliModels = std::unordered_map<std::string, PauliModel>;

/// Parses an optional "+" and one or more ASCII digits into an unsigned 64-bit
/// value; errors are the standard descriptions (empty, invalid digit, too large).
Result<std::uint64_t> parse_unsigned(std::string_view text);

/// Converts host action gates to actions; a qubit list too short for its kind
/// is an internal fault.
std::vector<Action> to_actions(const std::vector<GateSpec>& gates);

/// Walks `model_info` for `PermutationSynthesis`; bad entries are reported on `out` and skipped.
PermutationModels build_permutation_models(const ModelInfoList& model_info, const CouplingMaps& cmap,
                                           const IndexListsByModel& valid_perms, const std::string& models_path,
                                           std::ostream& out);

/// Walks `model_info` for `CliffordSynthesis`.
CliffordModels build_clifford_models(const ModelInfoList& model_info, const GateSpecsByModel& act_gates,
                                     const IndexListsByModel& valid_perms, const IndexListsByModel& act_perms,
                                     const std::string& models_path, std::ostream& out);

/// Walks `model_info` for `PauliSynthesis`.
PauliModels build_pauli_models(const ModelInfoList& model_info, const GateSpecsByModel& act_gates,
                               const IndexListsByModel& valid_perms, const IndexListsByModel& act_perms,
                               const std::string& models_path, std::ostream& out);

}  // namespace korvex::common
