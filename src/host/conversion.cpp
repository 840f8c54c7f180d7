/*
 * Converts between Python objects and C++ values. On the way in, each convert overload works on a
 * temporary or tests for an error before writing `out`, so a failure leaves the target as it was.
 * The begin_ and map_ functions are the type-independent steps of the list, pair and dict
 * templates, which call back into these overloads for their elements. On the way out, the to_host
 * functions build new objects from nested helpers and pass through result_or_fault, which gives a
 * failure at any depth the same exception.
 */
#include "host/conversion.hpp"

#include <algorithm>
#include <limits>

#include "host/call_protocol.hpp"

namespace korvex::host {
namespace {

// A sequence's length is only a hint: a host object may claim any length, so
// the reservation is bounded and the vector grows past it as usual.
constexpr std::size_t max_reserved_elements = std::size_t{1} << 20;

// Reads an int directly and asks other objects for their __index__, so a float is refused with a
// TypeError. No error may be pending on entry, since the last line relies on that.
bool read_signed(PyObject* object, long& out) {
    if (PyLong_Check(object)) {
        out = PyLong_AsLong(object);
    } else {
        OwnedRef index(PyNumber_Index(object));
        if (!index) return false;
        out = PyLong_AsLong(index.get());
    }
    // -1 is both a valid number and the error mark, so only a pending error tells them apart.
    return !(out == -1 && PyErr_Occurred());
}

// Builds a 2-tuple from two new references (either may be null after a failure).
PyObject* pair_tuple(PyObject* first, PyObject* second) {
    // Both references are taken over before either is tested, so if one is null the other is still
    // released.
    OwnedRef owned_first(first);
    OwnedRef owned_second(second);
    if (!owned_first || !owned_second) return nullptr;
    PyObject* tuple = PyTuple_New(2);
    if (tuple == nullptr) return nullptr;
    // The tuple takes over the reference, hence release(); keeping ownership as well would free
    // the item twice.
    PyTuple_SET_ITEM(tuple, 0, owned_first.release());
    PyTuple_SET_ITEM(tuple, 1, owned_second.release());
    return tuple;
}

PyObject* unsigned_pair(const QubitPair& pair) {
    return pair_tuple(PyLong_FromUnsignedLongLong(pair.first), PyLong_FromUnsignedLongLong(pair.second));
}

PyObject* unsigned_list(const std::vector<std::uint64_t>& values) {
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
        if (item == nullptr) return nullptr;
        // The list takes over each item. If a later item fails, dropping the list also frees those
        // already placed, and its unfilled slots are null, which Python accepts on release.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Running out of memory while building a result is an internal fault, not a
// MemoryError, so that callers see one kind of failure for a broken call.
PyObject* result_or_fault(PyObject* result) {
    // Any null counts as running out of memory here, whatever error was pending, so only results
    // whose sole expected failure is allocation should go through this function.
    if (result == nullptr) {
        PyErr_Clear();
        set_internal_fault("out of memory while building the result", "korvex host conversion");
    }
    return result;
}

// `make_item` must return a new reference, which the list takes over, or null with an error set,
// which abandons the whole list.
template <typename Item, typename MakeItem>
PyObject* list_of(const std::vector<Item>& items, MakeItem make_item) {
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = make_item(items[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace

bool convert(PyObject* object, std::string& out) {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a str", Py_TYPE(object)->tp_name);
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return false;
    // Copies by length, so text with embedded null characters is kept whole.
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

bool convert(PyObject* object, std::uint64_t& out) {
    unsigned long long value = 0;
    if (PyLong_Check(object)) {
        value = PyLong_AsUnsignedLongLong(object);
    } else {
        OwnedRef index(PyNumber_Index(object));
        if (!index) return false;
        value = PyLong_AsUnsignedLongLong(index.get());
    }
    // 18446744073709551615 equals the error mark but is accepted because no error is pending; a
    // Python -1 is refused with an OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool convert(PyObject* object, std::int32_t& out) {
    long value = 0;
    if (!read_signed(object, value)) return false;
    // Needed where long has 64 bits: 2147483648 fits there but not in the target. Where long has
    // 32 bits, PyLong_AsLong has already raised the error.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "value out of range for a signed 32-bit integer");
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

bool convert(PyObject* object, std::uint8_t& out) {
    std::int32_t value = 0;
    // Goes through the 32-bit overload, so 256 fails with the 8-bit message below, while
    // 3000000000 fails earlier with the 32-bit one.
    if (!convert(object, value)) return false;
    if (value < 0 || value > 255) {
        PyErr_SetString(PyExc_OverflowError, "value out of range for an unsigned 8-bit integer");
        return false;
    }
    out = static_cast<std::uint8_t>(value);
    return true;
}

bool convert(PyObject* object, double& out) {
    // A shortcut for exact floats; ints, float subclasses and objects with __float__ take the
    // general path, where -1.0 doubles as the error mark.
    if (PyFloat_CheckExact(object)) {
        out = PyFloat_AS_DOUBLE(object);
        return true;
    }
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool convert(PyObject* object, float& out) {
    double value = 0.0;
    if (!convert(object, value)) return false;
    // Precision may be lost without an error: 16777217 becomes 16777216.
    out = static_cast<float>(value);
    return true;
}

bool begin_list(PyObject* object, OwnedRef& iterator, std::size_t& capacity_hint) {
    // A str is a sequence, but reading one as a list of characters is never meant.
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list");
        return false;
    }
    // Sets and dicts stop here, although they could be iterated.
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a sequence", Py_TYPE(object)->tp_name);
        return false;
    }
    const Py_ssize_t size = PySequence_Size(object);
    // A failing length is forgiven because it only steers the reservation. The error must be
    // cleared, or the template's check after the loop would take it for a failed iteration. A
    // claimed length of 5000000 reserves 1048576 elements.
    if (size < 0) {
        PyErr_Clear();
        capacity_hint = 0;
    } else {
        capacity_hint = std::min(static_cast<std::size_t>(size), max_reserved_elements);
    }
    iterator = OwnedRef(PyObject_GetIter(object));
    return static_cast<bool>(iterator);
}

bool begin_map(PyObject* object, Py_ssize_t& size) {
    if (!PyDict_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a dict", Py_TYPE(object)->tp_name);
        return false;
    }
    // This size is the reference for the checks made after each entry and at the end of the walk.
    size = PyDict_Size(object);
    return true;
}

// Catches host code that changes the dict while an entry is converted. For a dict of 3, an added
// key makes the size 4 and fails at once; swapping one key for another keeps the size at 3 but may
// show the walk a fourth entry, which the second test catches. A walk that ends short is caught by
// the template after its loop.
bool map_unchanged(PyObject* object, Py_ssize_t size, Py_ssize_t walked) {
    if (PyDict_Size(object) != size) {
        set_internal_fault("dictionary changed size during iteration", "korvex host conversion");
        return false;
    }
    if (walked > size) return map_keys_changed();
    return true;
}

bool map_keys_changed() {
    set_internal_fault("dictionary keys changed during iteration", "korvex host conversion");
    return false;
}

PyObject* to_host(const QubitPairList& pairs) { return result_or_fault(list_of(pairs, unsigned_pair)); }

PyObject* to_host(const clifford::NamedGateList& gates) {
    // The return type is spelled out because the lambda returns both nullptr and PyObject*, which
    // cannot be deduced together.
    return result_or_fault(list_of(gates, [](const clifford::NamedGate& gate) -> PyObject* {
        OwnedRef name(PyUnicode_FromStringAndSize(gate.name.data(), static_cast<Py_ssize_t>(gate.name.size())));
        OwnedRef qubits(unsigned_pair(gate.qubits));
        // The first extra value is unsigned and the second signed, so they use different
        // constructors.
        OwnedRef extra(pair_tuple(PyLong_FromUnsignedLongLong(gate.extra.first), PyLong_FromLong(gate.extra.second)));
        if (!name || !qubits || !extra) return nullptr;
        PyObject* record = PyTuple_New(3);
        if (record == nullptr) return nullptr;
        PyTuple_SET_ITEM(record, 0, name.release());
        PyTuple_SET_ITEM(record, 1, qubits.release());
        PyTuple_SET_ITEM(record, 2, extra.release());
        return record;
    }));
}

PyObject* to_host(const routing::RoutedCircuit& routed) {
    OwnedRef gates(list_of(routed.gates, [](const routing::HostGate& gate) {
        // If either part fails, pair_tuple releases the other and returns null, which stops
        // list_of.
        return pair_tuple(PyLong_FromUnsignedLongLong(gate.code), unsigned_pair(gate.qubits));
    }));
    if (!gates) return result_or_fault(nullptr);
    OwnedRef start(unsigned_list(routed.start));
    OwnedRef phys_to_log(unsigned_list(routed.phys_to_log));
    OwnedRef log_to_phys(unsigned_list(routed.log_to_phys));
    if (!start || !phys_to_log || !log_to_phys) return result_or_fault(nullptr);
    // PyTuple_Pack adds its own references, unlike PyTuple_SET_ITEM, so the OwnedRefs keep theirs
    // and release them on return.
    OwnedRef layouts(PyTuple_Pack(3, start.get(), phys_to_log.get(), log_to_phys.get()));
    if (!layouts) return result_or_fault(nullptr);
    return result_or_fault(PyTuple_Pack(2, gates.get(), layouts.get()));
}

}  // namespace korvex::host
