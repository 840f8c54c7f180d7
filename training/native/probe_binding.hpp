/// The CPython plumbing every training probe shares: errors carried out of the
/// C++ code to the one place that sets them, owned references and buffers,
/// flat arrays read from bytes, lists built from C++ values and sequences read
/// back. Only the probes include it; the engines know nothing of Python.

#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "models/safetensors.hpp"
#include "support/fault.hpp"
#include "support/result.hpp"
#include "support/types.hpp"

namespace korvex::probe {

/// A Python error to raise, carried out of the C++ code to the one place that sets it.
struct PythonError {
    PyObject* type;
    std::string message;
};

/// Drops a failed call's pending Python error for our own message.
[[noreturn]] inline void replace_error(PyObject* type, const char* message) {
    PyErr_Clear();
    throw PythonError{type, message};
}

/// Owns one reference, dropped at the end of its scope unless released to the caller.
class Reference {
public:
    explicit Reference(PyObject* object = nullptr) noexcept : object_(object) {}
    ~Reference() { Py_XDECREF(object_); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_;
};

/// Owns a Py_buffer for the length of a call.
struct Buffer {
    Py_buffer view{};
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (view.obj != nullptr) PyBuffer_Release(&view);
    }
    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(view.len)};
    }
};

/// Runs an entry point's body, so C++ failures become Python errors in one place.
template <typename Body>
PyObject* guarded(Body body) {
    try {
        return body();
    } catch (const PythonError& error) {
        PyErr_SetString(error.type, error.message.c_str());
    } catch (const InternalFault& fault) {
        PyErr_SetString(PyExc_RuntimeError, (std::string("internal fault: ") + fault.what()).c_str());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

/// Releases Python's lock for its scope (the engine's own threads and other
/// Python threads run meanwhile) and takes it back however the scope is left.
/// Nothing in the scope may touch a Python object.
class ReleasedLock {
public:
    ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    PyThreadState* state_;
};

/// A reportable result's value, or a Python error of `type` with the failure's message.
template <typename T>
T value_or_raise(Result<T>&& result, PyObject* type = PyExc_ValueError) {
    if (!result) throw PythonError{type, result.failure().message};
    return std::move(result).value();
}

/// The tensors of a weight file given as bytes; a malformed file is a ValueError.
inline models::TensorMap tensors_of(std::span<const std::byte> blob) {
    return value_or_raise(models::parse_safetensors(blob));
}

/// A flat array of `T` copied out of a buffer; `what` names it in the error ("an int64 array").
template <typename T>
std::vector<T> array_of(std::span<const std::byte> bytes, const char* what) {
    if (bytes.size() % sizeof(T) != 0) throw PythonError{PyExc_ValueError, std::string("buffer is not ") + what};
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

/// Unsigned 64-bit words from the bytes of an int64 array (numpy's default integers).
inline std::vector<std::uint64_t> words_of(std::span<const std::byte> bytes) {
    return array_of<std::uint64_t>(bytes, "an int64 array");
}

inline std::vector<std::int64_t> int64s_of(std::span<const std::byte> bytes) {
    return array_of<std::int64_t>(bytes, "an int64 array");
}

inline std::vector<float> floats_of(std::span<const std::byte> bytes) {
    return array_of<float>(bytes, "a float32 array");
}

/// bytes holding a contiguous array's values as they lie in memory, for numpy.frombuffer on the other side.
template <typename Contiguous>
PyObject* bytes_of(const Contiguous& values) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(std::data(values)),
                                     static_cast<Py_ssize_t>(std::size(values) * sizeof(*std::data(values))));
}

/// Appends a new reference to `list` and drops ours; false, with the Python
/// error set, when the item could not be made or appended.
inline bool append_new(PyObject* list, PyObject* item) {
    if (item == nullptr) return false;
    const int status = PyList_Append(list, item);
    Py_DECREF(item);
    return status == 0;
}

/// A list of `convert(value)` for every value; nullptr, with the Python error
/// set, when a conversion fails.
template <typename Range, typename Convert>
PyObject* list_of(const Range& values, Convert convert) {
    Reference list(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
    if (!list) return nullptr;
    Py_ssize_t index = 0;
    for (const auto& value : values) {
        PyObject* item = convert(value);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), index++, item);
    }
    return list.release();
}

/// [int] from unsigned values.
inline PyObject* index_list(std::span<const std::uint64_t> values) {
    return list_of(values, [](std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); });
}

/// [(a, b)] from qubit pairs.
inline PyObject* pair_list(std::span<const QubitPair> pairs) {
    return list_of(pairs, [](const QubitPair& pair) {
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(pair.first),
                             static_cast<unsigned long long>(pair.second));
    });
}

/// Calls `read(item)` for every item of a Python sequence; anything else is a
/// TypeError with `message`.
template <typename Read>
void for_each_item(PyObject* sequence, const char* message, Read read) {
    const Reference fast(PySequence_Fast(sequence, message));
    if (!fast) throw PythonError{PyExc_TypeError, message};
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
    for (Py_ssize_t i = 0; i < size; ++i) read(PySequence_Fast_GET_ITEM(fast.get(), i));
}

/// The non-negative integers of a Python sequence: `message` is the TypeError
/// when it is no sequence, `item_message` when an item is no such integer.
inline std::vector<std::uint64_t> unsigned_list(PyObject* sequence, const char* message, const char* item_message) {
    std::vector<std::uint64_t> values;
    for_each_item(sequence, message, [&](PyObject* item) {
        const unsigned long long value = PyLong_AsUnsignedLongLong(item);
        if (PyErr_Occurred()) replace_error(PyExc_TypeError, item_message);
        values.push_back(value);
    });
    return values;
}

/// A probe module's definition: no per-module state, nothing to traverse or free.
inline PyModuleDef module_definition(const char* name, const char* doc, PyMethodDef* methods) {
    return PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, -1, methods, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace korvex::probe
