#pragma once
/// Conversion of host values into plain owned C++ values, and of results back
/// into fresh host objects. Every converter takes a borrowed object and
/// returns false with the host error set on failure; nothing partly converted
/// survives a failure, and no host object is kept.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clifford/circuit.hpp"
#include "host/owned_ref.hpp"
#include "host/python.hpp"
#include "routing/routing.hpp"
#include "support/types.hpp"

namespace korvex::host {

/// Text: a str (or subclass), copied as UTF-8.
bool convert(PyObject* object, std::string& out);
/// Unsigned 64-bit integer: an int or any object with __index__.
bool convert(PyObject* object, std::uint64_t& out);
/// Signed 32-bit integer.
bool convert(PyObject* object, std::int32_t& out);
/// Unsigned 8-bit integer.
bool convert(PyObject* object, std::uint8_t& out);
/// Double-precision real: a float or anything float() accepts.
bool convert(PyObject* object, double& out);
/// Single-precision real: the double rounded to nearest.
bool convert(PyObject* object, float& out);

/// List: any sequence but str, element by element in iteration order.
template <typename T>
bool convert(PyObject* object, std::vector<T>& out);
/// Pair: a tuple of exactly two items.
template <typename First, typename Second>
bool convert(PyObject* object, std::pair<First, Second>& out);
/// Map: a dict (or subclass); keys and values converted entry by entry.
template <typename Key, typename Value, typename Hash>
bool convert(PyObject* object, std::unordered_map<Key, Value, Hash>& out);

/// Starts a list conversion: refuses str and non-sequences, gives an iterator
/// and a capacity hint.
bool begin_list(PyObject* object, OwnedRef& iterator, std::size_t& capacity_hint);
/// Checks that a dict is a dict; gives its size at the start of the walk.
bool begin_map(PyObject* object, Py_ssize_t& size);
/// Checks, after one entry was converted, that the dict kept its size and
/// that the walk did not see more entries than it had; an internal fault if not.
bool map_unchanged(PyObject* object, Py_ssize_t size, Py_ssize_t walked);
/// The internal fault of a dict whose keys changed during the walk; returns false.
bool map_keys_changed();

template <typename T>
bool convert(PyObject* object, std::vector<T>& out) {
    OwnedRef iterator;
    std::size_t capacity_hint = 0;
    if (!begin_list(object, iterator, capacity_hint)) return false;
    std::vector<T> values;
    values.reserve(capacity_hint);
    while (OwnedRef item{PyIter_Next(iterator.get())}) {
        T value{};
        if (!convert(item.get(), value)) return false;
        values.push_back(std::move(value));
    }
    if (PyErr_Occurred()) return false;
    out = std::move(values);
    return true;
}

template <typename First, typename Second>
bool convert(PyObject* object, std::pair<First, Second>& out) {
    if (!PyTuple_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a tuple", Py_TYPE(object)->tp_name);
        return false;
    }
    if (PyTuple_GET_SIZE(object) != 2) {
        PyErr_Format(PyExc_ValueError, "expected a tuple of length 2, but got a tuple of length %zd",
                     PyTuple_GET_SIZE(object));
        return false;
    }
    std::pair<First, Second> pair{};
    if (!convert(PyTuple_GET_ITEM(object, 0), pair.first)) return false;
    if (!convert(PyTuple_GET_ITEM(object, 1), pair.second)) return false;
    out = std::move(pair);
    return true;
}

template <typename Key, typename Value, typename Hash>
bool convert(PyObject* object, std::unordered_map<Key, Value, Hash>& out) {
    Py_ssize_t size = 0;
    if (!begin_map(object, size)) return false;
    std::unordered_map<Key, Value, Hash> map;
    Py_ssize_t position = 0;
    Py_ssize_t walked = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    while (PyDict_Next(object, &position, &borrowed_key, &borrowed_value)) {
        // Converting may run host code that changes the dict; hold our own references.
        const OwnedRef key_object = OwnedRef::borrow(borrowed_key);
        const OwnedRef value_object = OwnedRef::borrow(borrowed_value);
        Key key{};
        Value value{};
        if (!convert(key_object.get(), key)) return false;
        if (!convert(value_object.get(), value)) return false;
        if (!map_unchanged(object, size, ++walked)) return false;
        map.insert_or_assign(std::move(key), std::move(value));
    }
    if (walked != size) return map_keys_changed();
    out = std::move(map);
    return true;
}

/// A list of (int, int) tuples.
PyObject* to_host(const QubitPairList& pairs);
/// A list of (name, (q0, q1), (extra0, extra1)) tuples.
PyObject* to_host(const clifford::NamedGateList& gates);
/// The routing result (gates, (start, phys_to_log, log_to_phys)).
PyObject* to_host(const routing::RoutedCircuit& routed);

}  // namespace korvex::host
