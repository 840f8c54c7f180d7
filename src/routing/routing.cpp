#include "routing/routing.hpp"

#include "support/fault.hpp"

namespace korvex::routing {

Result<RoutedCircuit> route(const RouterSettings&, const std::vector<HostGate>&, std::uint64_t, const Device&) {
    throw NotImplemented("CircuitRouting.route is not implemented yet");
}

Result<RoutedCircuit> transpile(const RouterSettings&, const std::vector<HostGate>&, const TranspileOptions&,
                                const Device&) {
    throw NotImplemented("CircuitRouting.transpile is not implemented yet");
}

}  // namespace korvex::routing
