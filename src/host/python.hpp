#pragma once
/// The one include of the CPython API; only files under src/host include it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
