// What the Python-facing modules share at the NumPy boundary: the two reports, the element-type
// rule, and the walk over x in logical order a block at a time. Included once by each module's
// binding unit, the only unit of that module that includes NumPy (each has its own API table).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdio>
#include <cstring>

#include "parallel/strided.hpp"

namespace {

// Elements per block of the walk: the scratch for gathered strided input, and the run that is
// range-checked before a kernel sees it.
constexpr npy_intp walk_block = 256;

// Reports go to C's stdout, not sys.stdout; flushed so they reach the descriptor before the
// exception surfaces in Python, in order with anything the caller prints there.
void order_error(long mu, long nu) {
    PyErr_Format(PyExc_ValueError, "require 0 <= mu <= nu, but mu=%ld and nu=%ld", mu, nu);
}

void order_report(long mu, long nu) {
    std::puts("Error!: require legendre computation to have 0 <= mu <=nu,");
    std::printf("but mu=%ld and nu=%ld\n", mu, nu);
    std::fflush(stdout);
    order_error(mu, nu);
}

void element_report(float value) {
    std::puts("Error! require -1 <= x <= 1 in the legendre computation.");
    std::printf("but got x=%f\n", static_cast<double>(value));
    std::fflush(stdout);
    char message[160];
    std::snprintf(message, sizeof message, "require -1 <= x <= 1, but got x=%f", static_cast<double>(value));
    PyErr_SetString(PyExc_ValueError, message);
}

// True when rows * (product of dims) float32 fit in the address space; otherwise MemoryError is
// set. NumPy itself would call such a request "too big" with a ValueError, which a caller that
// tells bad input from lack of memory by type would misread.
bool allocatable(int ndim, const npy_intp* dims, npy_intp rows = 1) {
    npy_intp bytes = static_cast<npy_intp>(sizeof(float));
    if (__builtin_mul_overflow(bytes, rows, &bytes)) return PyErr_NoMemory(), false;
    for (int d = 0; d < ndim; ++d)
        if (__builtin_mul_overflow(bytes, dims[d], &bytes)) return PyErr_NoMemory(), false;
    return true;
}

// The array's elements in logical order, for the walks that run without the interpreter.
legendre32::strided_array strided_of(PyArrayObject* a) {
    return legendre32::make_strided(PyArray_BYTES(a), PyArray_NDIM(a), PyArray_DIMS(a), PyArray_STRIDES(a));
}

// NumPy raises MemoryError (or a subclass) itself; this covers a failure that set nothing.
void ensure_memory_error() {
    if (!PyErr_Occurred()) PyErr_NoMemory();
}

// x itself when it holds native float32; else a new float32 copy made as astype would make it,
// owned through *copy. Booleans, integers and real floats convert; anything else has no real
// value to evaluate at and is refused with TypeError. Null on failure, with the exception set.
PyArrayObject* float32_source(PyArrayObject* x, PyArrayObject** copy) {
    PyArray_Descr* dtype = PyArray_DESCR(x);
    if (dtype->type_num == NPY_FLOAT && PyArray_ISNOTSWAPPED(x)) return x;
    const char kind = dtype->kind;
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        PyErr_Format(PyExc_TypeError, "x must have a boolean, integer or real floating dtype, not %S",
                     reinterpret_cast<PyObject*>(dtype));
        return nullptr;
    }
    // CastToType steals the descriptor reference and gives a new C-ordered array.
    *copy = reinterpret_cast<PyArrayObject*>(PyArray_CastToType(x, PyArray_DescrFromType(NPY_FLOAT), 0));
    return *copy;
}

// What every call does first: parse (degree, order, x) as "llO!", refuse an order outside
// 0 <= mu <= nu with the order report before anything is made, and give x as float32 (a
// copy owned through *copy when its dtype needs one). False with the exception set otherwise.
bool begin_call(PyObject* args, long* nu, long* mu, PyArrayObject** source, PyArrayObject** copy) {
    PyArrayObject* x = nullptr;  // borrowed from the caller, never modified
    if (!PyArg_ParseTuple(args, "llO!", nu, mu, &PyArray_Type, &x)) return false;
    if (*mu < 0 || *mu > *nu) {
        order_report(*mu, *nu);
        return false;
    }
    // The result has x's shape: when it cannot exist, neither can a float32 copy of x.
    if (!allocatable(PyArray_NDIM(x), PyArray_DIMS(x))) return false;
    *source = float32_source(x, copy);
    return *source != nullptr;
}

// NumPy's flat iterators take at most 32 dimensions, NumPy 2's arrays up to 64: past 32, the walk
// goes over a one-dimensional C-ordered view of the array (a copy when its layout needs one),
// owned through *flat; the logical order, and so every result and report, is the same.
PyArrayObject* walkable(PyArrayObject* array, PyArrayObject** flat) {
#ifdef NPY_MAXDIMS_LEGACY_ITERS
    if (PyArray_NDIM(array) > NPY_MAXDIMS_LEGACY_ITERS) {
        *flat = reinterpret_cast<PyArrayObject*>(PyArray_Ravel(array, NPY_CORDER));
        if (*flat == nullptr) ensure_memory_error();
        return *flat;
    }
#endif
    (void)flat;
    return array;
}

// A new flat iterator over array, or null with MemoryError.
PyArrayIterObject* new_iterator(PyObject* array) {
    PyObject* it = PyArray_IterNew(array);
    if (it == nullptr) ensure_memory_error();
    return reinterpret_cast<PyArrayIterObject*>(it);
}

// Index of the first element outside [-1, 1] (NaN passes), or count if there is none.
npy_intp first_out_of_range(const float* x, npy_intp count) {
    for (npy_intp i = 0; i < count; ++i)
        if (x[i] < -1.0f || x[i] > 1.0f) return i;
    return count;
}

// Walks itr_x to its end a block at a time: a C-contiguous, aligned source is read in place,
// anything else is gathered into a fixed buffer, so on_block(px, count) always sees contiguous
// float32 in logical order, after the block's range check. False after an element report.
template <class OnBlock>
bool walk_blocks(PyArrayIterObject* itr_x, PyArrayObject* source, OnBlock on_block) {
    const bool in_place = itr_x->contiguous && PyArray_ISALIGNED(source);
    float gathered[walk_block];
    while (PyArray_ITER_NOTDONE(itr_x)) {
        const npy_intp left = itr_x->size - itr_x->index;
        const npy_intp count = left < walk_block ? left : walk_block;
        const float* px = gathered;
        if (in_place) {
            px = reinterpret_cast<const float*>(PyArray_ITER_DATA(itr_x));
            PyArray_ITER_GOTO1D(itr_x, itr_x->index + count);
        } else {
            for (npy_intp i = 0; i < count; ++i) {
                std::memcpy(&gathered[i], PyArray_ITER_DATA(itr_x), sizeof(float));
                PyArray_ITER_NEXT(itr_x);
            }
        }
        const npy_intp bad = first_out_of_range(px, count);
        if (bad < count) {
            element_report(px[bad]);
            return false;
        }
        on_block(px, count);
    }
    return true;
}

// The end of a module's initialisation: take NumPy's API table, or on failure print the
// underlying error, replace it with the classic ImportError and release the new module.
PyObject* with_numpy_api(PyObject* module) {
    if (module == nullptr) return nullptr;
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace
