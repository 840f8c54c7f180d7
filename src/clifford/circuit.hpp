#pragma once
/// Gate records of the Clifford and Pauli-network results, and the metrics by
/// which their `run` methods rank circuits.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/types.hpp"

namespace korvex::clifford {

/// One gate of a result circuit; the host sees (name, (q0, q1), (extra.0, extra.1)).
struct NamedGate {
    std::string name;
    QubitPair qubits{0, 0};
    /// (0, 0) for h, s, sx, cx; (rotation index, sign) for rx, ry, rz.
    std::pair<std::uint64_t, std::int8_t> extra{0, 0};
};

using NamedGateList = std::vector<NamedGate>;

}  // namespace korvex::clifford
