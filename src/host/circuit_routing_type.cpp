
/*
 * Defines the Python type CircuitRouting, whose instances hold only router settings. Each call to
 * route or transpile brings its own circuit and device description; the wrapper gathers the
 * converted arguments into a Device, and for transpile also a TranspileOptions, calls the routing
 * library and passes the outcome to deliver. The methods find their type through
 * circuit_routing_type, so create_circuit_routing_type must run before any of them is called.
 */
#include "host/classes.hpp"
#include "host/instance.hpp"
#include "routing/routing.hpp"

namespace korvex::host {
namespace {

using State = routing::RouterSettings;
using HostCircuit = std::vector<std::pair<std::uint64_t, QubitPair>>;

// Null until the type is created. It is a plain pointer that adds no reference to the type.
PyTypeObject* circuit_routing_type = nullptr;

// The order is part of the contract: positional arguments bind in this order, and it must match
// both the value types and the lambda parameters in route(). A name moved here alone would send
// values to the wrong parameter.
constexpr const char* route_names[] = {"circuit", "runs", "coupling_map", "dists", "err_map", "metrics_names",
                                       "num_qubits"};
constexpr const char* transpile_names[] = {"circuit",     "runs", "inner_its",     "its",
                                           "shots",       "layout", "coupling_map", "dists",
                                           "err_map",     "metrics_names", "num_qubits", "max_seconds"};

// The empty parameter list makes the constructor refuse every argument, positional or keyword.
const Signature constructor_signature{"CircuitRouting.__new__()", {}};
const Signature route_signature{"CircuitRouting.route()", route_names};
const Signature transpile_signature{"CircuitRouting.transpile()", transpile_names};

// Rebuilds the nested pairs as HostGate records in the same order, so (5, (0, 1)) becomes code 5
// on qubits 0 and 1. An empty circuit gives an empty list.
std::vector<routing::HostGate> to_gates(const HostCircuit& circuit) {
    std::vector<routing::HostGate> gates;
    gates.reserve(circuit.size());
    for (const auto& [code, qubits] : circuit) gates.push_back({code, qubits});
    return gates;
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_constructor<State>(type, constructor_signature, args, kwargs, [] { return State{}; });
}

// Registered as static, so it needs no instance, and both parameters are ignored.
PyObject* get_dists_max_value(PyObject*, PyObject*) { return PyLong_FromLong(routing::dists_max_value); }

PyObject* route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<State, HostCircuit, std::uint64_t, std::vector<QubitPair>,
                       std::vector<std::vector<std::int32_t>>, routing::ErrorMap, std::vector<std::string>,
                       std::uint64_t>(
        circuit_routing_type, route_signature, self, args, nargs, kwnames,
        [](const State& settings, HostCircuit& circuit, std::uint64_t runs, std::vector<QubitPair>& coupling_map,
           std::vector<std::vector<std::int32_t>>& dists, routing::ErrorMap& err_map,
           std::vector<std::string>& metrics_names, std::uint64_t num_qubits) {
            // The converted arguments belong to this call alone, so the containers are moved
            // rather than copied; they must not be read after this line.
            const routing::Device device{std::move(coupling_map), std::move(dists), std::move(err_map),
                                         std::move(metrics_names), num_qubits};
            return deliver(routing::route(settings, to_gates(circuit), runs, device));
        });
}

// Several neighbouring parameters share the type std::uint64_t, so swapping two of them in the
// names, the type list or the lambda still compiles but changes their meaning. Keep the three
// lists in step.
PyObject* transpile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<State, HostCircuit, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, IndexLists,
                       std::vector<QubitPair>, std::vector<std::vector<std::int32_t>>, routing::ErrorMap,
                       std::vector<std::string>, std::uint64_t, std::uint64_t>(
        circuit_routing_type, transpile_signature, self, args, nargs, kwnames,
        [](const State& settings, HostCircuit& circuit, std::uint64_t runs, std::uint64_t inner_its,
           std::uint64_t its, std::uint64_t shots, IndexLists& layout, std::vector<QubitPair>& coupling_map,
           std::vector<std::vector<std::int32_t>>& dists, routing::ErrorMap& err_map,
           std::vector<std::string>& metrics_names, std::uint64_t num_qubits, std::uint64_t max_seconds) {
            const routing::Device device{std::move(coupling_map), std::move(dists), std::move(err_map),
                                         std::move(metrics_names), num_qubits};
            // The order here differs from the argument order: num_qubits went to the device above,
            // and max_seconds closes the options.
            const routing::TranspileOptions options{runs, inner_its, its, shots, std::move(layout), max_seconds};
            return deliver(routing::transpile(settings, to_gates(circuit), options, device));
        });
}

// The four-parameter functions are stored as PyCFunction through a neutral function pointer type,
// and the METH_FASTCALL and METH_KEYWORDS flags tell the interpreter how to call them. Flags and
// function signature must therefore change together. The null entry ends the table.
PyMethodDef methods[] = {
    {"get_dists_max_value", get_dists_max_value, METH_STATIC | METH_NOARGS, "get_dists_max_value()\n--\n\n"},
    {"transpile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(transpile)),
     METH_FASTCALL | METH_KEYWORDS,
     "transpile($self, circuit, runs, inner_its, its, shots, layout, coupling_map, dists, err_map, "
     "metrics_names, num_qubits, max_seconds)\n--\n\n"},
    {"route", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(route)), METH_FASTCALL | METH_KEYWORDS,
     "route($self, circuit, runs, coupling_map, dists, err_map, metrics_names, num_qubits)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* create_circuit_routing_type() {
    // The instance size, construct and deallocate_instance must all use the same State, or the
    // memory of an instance would be misread.
    PyObject* type = make_type("builtins.CircuitRouting", "CircuitRouting()\n--\n\n", sizeof(Instance<State>),
                               construct, deallocate_instance<State>, methods);
    // Stored even when creation failed, in which case both the pointer and the result are null.
    circuit_routing_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace korvex::host
