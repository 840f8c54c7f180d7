/*
 * Tracks how a gate sequence transforms a tableau and a list of rotations. The constructor fills
 * one matrix with both and builds the dependency graph; each action then becomes one or two row
 * operations plus the same gate on the signed strings, and a cx also triggers emission. Emission
 * reads the matrix and the graph but not the strings, so a gate has to update matrix and strings
 * together. Once the graph is empty and the tableau block is the identity, the attempt is solved.
 */
#include "pauli/pauli_network.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/fault.hpp"

namespace korvex::pauli {
namespace {

/// row `target` ^= row `source`, over every column.
void xor_rows(PauliNetwork& network, std::uint64_t target, std::uint64_t source) {
    const std::uint64_t width = network.width();
    std::uint8_t* to = network.matrix.data() + target * width;
    const std::uint8_t* from = network.matrix.data() + source * width;
    for (std::uint64_t c = 0; c < width; ++c) to[c] ^= from[c];
}

void swap_rows(PauliNetwork& network, std::uint64_t first, std::uint64_t second) {
    const std::uint64_t width = network.width();
    std::swap_ranges(network.matrix.begin() + first * width, network.matrix.begin() + (first + 1) * width,
                     network.matrix.begin() + second * width);
}

// Rows q and n + q are both derived from q, so a qubit that is too large could land on a real row
// of another: with n = 2, qubit 2 would name row 2, the Z row of qubit 0.
void check_qubit(const PauliNetwork& network, std::uint64_t q) {
    if (q >= network.num_qubits) {
        raise_fault("action qubit " + std::to_string(q) + " out of range for " +
                    std::to_string(network.num_qubits) + " qubits");
    }
}

}  // namespace

PauliNetwork new_network(std::vector<std::uint8_t> tableau, std::vector<std::string> labels) {
    PauliNetwork network;
    const std::uint64_t length = tableau.size();
    // Rounding down is caught by the comparison with 4n^2 below: 16 gives root 4 and n = 2, while
    // 8 gives root 2 and n = 1, and 4 differs from 8.
    const auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(length)));
    const std::uint64_t n = root / 2;
    network.num_qubits = n;

    network.paulis.reserve(labels.size());
    for (const std::string& label : labels) {
        Result<PauliString> parsed = from_label(label);
        if (!parsed) raise_fault(parsed.failure().message);
        network.paulis.push_back(std::move(parsed).value());
    }

    if (length != 4 * n * n) {
        raise_fault("tableau of " + std::to_string(length) + " entries is not a square of even side");
    }
    const std::uint64_t side = 2 * n;
    const std::uint64_t width = network.width();
    network.matrix.assign(side * width, 0);
    for (std::uint64_t r = 0; r < side; ++r) {
        std::copy_n(tableau.begin() + r * side, side, network.matrix.begin() + r * width);
    }

    const std::uint64_t rotations = network.paulis.size();
    for (std::uint64_t i = 0; i < rotations; ++i) {
        const PauliString& pauli = network.paulis[i];
        if (pauli.num_qubits() != n) {
            raise_fault("Number of qubits differ for Clifford (" + std::to_string(n) + " qubits) and Paulis (" +
                        std::to_string(pauli.num_qubits()) + " qubits)");
        }
        // For XZ with n = 2 and i = 0 the column is 4: X on qubit 1 sets row 1 and Z on qubit 0
        // sets row 2. The sign has no place here and stays in the string.
        for (std::uint64_t q = 0; q < n; ++q) {
            network.matrix[q * width + side + i] = pauli.x[q];
            network.matrix[(n + q) * width + side + i] = pauli.z[q];
        }
    }

    // Nodes enter an empty graph in input order, so here node index and rotation index coincide;
    // the edges below rely on it.
    for (std::uint64_t i = 0; i < rotations; ++i) network.dag.add_node(i);
    // Every anticommuting earlier rotation gets its own edge; no transitive
    // reduction, so a node's front membership is one emptiness test.
    for (std::uint64_t i = 0; i < rotations; ++i) {
        for (std::uint64_t j = 0; j < i; ++j) {
            if (anticommutes(network.paulis[i], network.paulis[j])) {
                network.dag.add_edge(static_cast<NodeIndex>(i), static_cast<NodeIndex>(j));
            }
        }
    }

    network.identity.assign(side * side, 0);
    for (std::uint64_t r = 0; r < side; ++r) network.identity[r * side + r] = 1;
    return network;
}

std::vector<RotationEmission> apply_action(PauliNetwork& network, const common::Action& action) {
    const std::uint64_t n = network.num_qubits;
    const std::uint64_t q = action.first;
    check_qubit(network, q);
    switch (action.kind) {
        // The one-qubit gates turn a non-identity letter on q into another one, so they never
        // change how many qubits a rotation touches and need no emission.
        case common::ActionKind::h:
            swap_rows(network, q, n + q);
            for (PauliString& pauli : network.paulis) pauli.apply_h(q);
            return {};
        case common::ActionKind::s:
            xor_rows(network, n + q, q);
            for (PauliString& pauli : network.paulis) pauli.apply_s(q);
            return {};
        case common::ActionKind::sx:
            xor_rows(network, q, n + q);
            for (PauliString& pauli : network.paulis) pauli.apply_sx(q);
            return {};
        case common::ActionKind::cx: {
            // Control a, target b: X_a -> X_a X_b and Z_b -> Z_a Z_b.
            const std::uint64_t a = q;
            const std::uint64_t b = action.second;
            // Both qubits are checked before the first row changes, so a fault leaves the network
            // as it was.
            check_qubit(network, b);
            xor_rows(network, b, a);
            xor_rows(network, n + a, n + b);
            for (PauliString& pauli : network.paulis) pauli.apply_cx(a, b);
            return emit_rotations(network);
        }
    }
    raise_fault("unknown action kind");
}

std::vector<RotationEmission> emit_rotations(PauliNetwork& network) {
    const std::uint64_t n = network.num_qubits;
    const std::uint64_t width = network.width();
    std::vector<RotationEmission> emissions;
    std::vector<NodeIndex> emitted_nodes;
    for (;;) {
        const std::size_t emitted_before = emissions.size();
        emitted_nodes.clear();
        // Nodes are removed only after the whole pass, so the front this scan
        // sees (ascending node indices without outgoing edges) is fixed for the pass.
        for (NodeIndex k = 0; k < network.dag.node_count(); ++k) {
            if (!network.dag.in_front(k)) continue;
            const std::uint64_t i = network.dag.weight(k);
            const std::uint64_t column = 2 * n + i;
            std::uint64_t touched = 0;
            std::uint64_t qubit = n;
            for (std::uint64_t q = 0; q < n; ++q) {
                if (network.matrix[q * width + column] || network.matrix[(n + q) * width + column]) {
                    if (touched == 0) qubit = q;
                    ++touched;
                }
            }
            if (touched > 1) continue;
            // The identity commutes with everything, so such a rotation has no outgoing edge and
            // is found in the first pass.
            if (touched == 0) raise_fault("rotation " + std::to_string(i) + " acts on no qubit");
            const bool x = network.matrix[qubit * width + column] != 0;
            const bool z = network.matrix[(n + qubit) * width + column] != 0;
            const Axis axis = x && z ? Axis::y : (x ? Axis::x : Axis::z);
            emissions.push_back(RotationEmission{qubit, axis, i});
            // Recorded in ascending order, which the backward removal relies on. With nodes 0 to 3
            // and 0 and 2 marked, removing 2 puts node 3 in slot 2, and removing 0 then moves it
            // on to slot 0.
            emitted_nodes.push_back(k);
            // Row swaps and XORs keep a zero column zero, so later gates cannot bring the rotation
            // back.
            for (std::uint64_t r = 0; r < 2 * n; ++r) network.matrix[r * width + column] = 0;
        }
        // Removing from the highest index down: a node moved into a freed slot
        // comes from above and so was never itself marked.
        for (auto it = emitted_nodes.rbegin(); it != emitted_nodes.rend(); ++it) network.dag.remove_node(*it);
        // A pass without emission removed nothing, so another would find the same front.
        if (emissions.size() == emitted_before) return emissions;
    }
}

bool is_solved(const PauliNetwork& network) {
    if (network.dag.node_count() != 0) return false;
    const std::uint64_t side = 2 * network.num_qubits;
    const std::uint64_t width = network.width();
    for (std::uint64_t r = 0; r < side; ++r) {
        // Rows are width bytes apart but only the first side bytes are compared, so rotation
        // columns play no part.
        if (!std::equal(network.matrix.begin() + r * width, network.matrix.begin() + r * width + side,
                        network.identity.begin() + r * side)) {
            return false;
        }
    }
    return true;
}

}  // namespace korvex::pauli
