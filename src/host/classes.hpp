#pragma once
/// The five host classes; each function creates its type once and returns a
/// new reference to it (or nullptr with the host error set).

#include "host/python.hpp"

namespace korvex::host {

PyObject* create_circuit_routing_type();
PyObject* create_clifford_synthesis_type();
PyObject* create_permutation_synthesis_type();
PyObject* create_linear_function_synthesis_type();
PyObject* create_pauli_synthesis_type();

}  // namespace korvex::host
