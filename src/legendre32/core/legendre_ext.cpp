// The Python boundary of legendre_ext: parse and check the arguments, make the result, walk x
// in logical order a block at a time, and report. The arithmetic lives in legendre_numerics.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdio>
#include <cstring>

#include "legendre_kernels.hpp"

namespace {

// Elements per block of the walk: the scratch for gathered strided input, and the run that is
// range-checked before the kernel sees it.
constexpr npy_intp walk_block = 256;

// Reports go to C's stdout, not sys.stdout; flushed so they reach the descriptor before the
// exception surfaces in Python, in order with anything the caller prints there.
void order_report(long mu, long nu) {
    std::puts("Error!: require legendre computation to have 0 <= mu <=nu,");
    std::printf("but mu=%ld and nu=%ld\n", mu, nu);
    std::fflush(stdout);
    PyErr_Format(PyExc_ValueError, "require 0 <= mu <= nu, but mu=%ld and nu=%ld", mu, nu);
}

void element_report(float value) {
    std::puts("Error! require -1 <= x <= 1 in the legendre computation.");
    std::printf("but got x=%f\n", static_cast<double>(value));
    std::fflush(stdout);
    char message[160];
    std::snprintf(message, sizeof message, "require -1 <= x <= 1, but got x=%f", static_cast<double>(value));
    PyErr_SetString(PyExc_ValueError, message);
}

// NumPy raises MemoryError (or a subclass) itself; this covers a failure that set nothing.
void ensure_memory_error() {
    if (!PyErr_Occurred()) PyErr_NoMemory();
}

// Booleans, integers and real floats convert to float32 as astype does; anything else has no
// meaningful real value to evaluate at.
bool convertible_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// Index of the first element outside [-1, 1] (NaN passes), or count if there is none.
npy_intp first_out_of_range(const float* x, npy_intp count) {
    for (npy_intp i = 0; i < count; ++i)
        if (x[i] < -1.0f || x[i] > 1.0f) return i;
    return count;
}

PyObject* legendre(PyObject* /*self*/, PyObject* args) {
    long nu = 0, mu = 0;
    PyArrayObject* x = nullptr;       // borrowed from the caller
    PyArrayObject* x_f32 = nullptr;   // owned float32 copy, only when x's dtype needs one
    PyArrayObject* source = nullptr;  // borrowed: x or x_f32
    PyObject* result = nullptr;       // owned until returned
    PyArrayIterObject* itr_x = nullptr;
    PyArrayIterObject* itr_r = nullptr;
    PyObject* returned = nullptr;

    if (!PyArg_ParseTuple(args, "llO!", &nu, &mu, &PyArray_Type, &x)) return nullptr;
    if (mu < 0 || mu > nu) {
        order_report(mu, nu);
        return nullptr;
    }

    PyArray_Descr* dtype = PyArray_DESCR(x);
    if (dtype->type_num == NPY_FLOAT && PyArray_ISNOTSWAPPED(x)) {
        source = x;
    } else if (convertible_kind(dtype->kind)) {
        // CastToType steals the descriptor reference and gives a new C-ordered array.
        x_f32 = reinterpret_cast<PyArrayObject*>(PyArray_CastToType(x, PyArray_DescrFromType(NPY_FLOAT), 0));
        if (x_f32 == nullptr) goto done;
        source = x_f32;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "x must have a boolean, integer or real floating dtype, not %S", reinterpret_cast<PyObject*>(dtype));
        goto done;
    }

    // Zeros steals the descriptor reference, also when it fails.
    result = PyArray_Zeros(PyArray_NDIM(source), PyArray_DIMS(source), PyArray_DescrFromType(NPY_FLOAT), 0);
    if (result == nullptr) {
        ensure_memory_error();
        goto done;
    }
    itr_x = reinterpret_cast<PyArrayIterObject*>(PyArray_IterNew(reinterpret_cast<PyObject*>(source)));
    if (itr_x == nullptr) {
        ensure_memory_error();
        goto done;
    }
    itr_r = reinterpret_cast<PyArrayIterObject*>(PyArray_IterNew(result));
    if (itr_r == nullptr) {
        ensure_memory_error();
        goto done;
    }

    {
        const legendre32::block_kernel kernel = legendre32::best_kernel();
        const legendre32::order_plan plan = legendre32::make_order_plan(mu);
        // A C-contiguous, aligned source is read in place; anything else is gathered into a
        // fixed buffer, so the kernel always sees contiguous float32 in logical order.
        const bool in_place = itr_x->contiguous && PyArray_ISALIGNED(source);
        float gathered[walk_block];
        while (PyArray_ITER_NOTDONE(itr_x)) {
            const npy_intp count = itr_x->size - itr_x->index < walk_block ? itr_x->size - itr_x->index : walk_block;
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
                goto done;
            }
            // The result is C-contiguous, so its block starts at itr_r and runs on in memory.
            float* pr = reinterpret_cast<float*>(PyArray_ITER_DATA(itr_r));
            kernel(px, pr, static_cast<std::size_t>(count), plan, nu);
            PyArray_ITER_GOTO1D(itr_r, itr_r->index + count);
        }
    }
    returned = result;
    result = nullptr;

done:
    // The single exit: release everything this call made and still owns.
    Py_XDECREF(reinterpret_cast<PyObject*>(itr_r));
    Py_XDECREF(reinterpret_cast<PyObject*>(itr_x));
    Py_XDECREF(result);
    Py_XDECREF(reinterpret_cast<PyObject*>(x_f32));
    return returned;
}

PyMethodDef legendremethods[] = {
    {"_legendre", legendre, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "legendre_ext",
    nullptr,  // no module docstring
    -1,       // single-phase initialisation: state lives in process globals
    legendremethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_legendre_ext(void) {
    PyObject* module = PyModule_Create(&moduledef);
    if (module == nullptr) return nullptr;
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
