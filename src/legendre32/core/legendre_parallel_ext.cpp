// The Python boundary of legendre_parallel_ext, the entry points under the public functions:
// parse and check with the interpreter lock held, make or check the result, then range-check and
// evaluate with the lock released, across worker threads, interruptible by a signal. Errors are
// exceptions only: these entries write nothing to standard output.
#include "legendre_binding.hpp"
#include "legendre_kernels.hpp"
#include "legendre_parallel.hpp"
#include "legendre_reciprocal.hpp"

#ifndef LEGENDRE_BUILD_FLAGS
#define LEGENDRE_BUILD_FLAGS ""
#endif

namespace {

// The calling thread's part while the pool works: on the main thread, take the lock back briefly
// every poll and let the interpreter run its signal handlers (Ctrl-C raises KeyboardInterrupt there,
// which stops the call). Other threads never run signal handlers, so they work instead of polling;
// that also keeps a daemon thread from taking the lock back while the interpreter shuts down,
// which would end it in the middle of the pool's bookkeeping.
struct released_lock {
    PyThreadState* state;
    legendre32::spread how;

    released_lock(unsigned workers, bool interruptible) : state(PyEval_SaveThread()) {
        how.workers = workers;
        if (!interruptible) return;
        how.poll = [this] {
            PyEval_RestoreThread(state);
            const bool interrupted = PyErr_CheckSignals() < 0;
            state = PyEval_SaveThread();
            return interrupted;
        };
    }
    void relock() { PyEval_RestoreThread(state); }
};

// "require -1 <= x <= 1, but got x=..." with the element as NumPy shows a float32: the shortest
// digits that read back as the same float32.
void element_error(float value) {
    PyArray_Descr* float32 = PyArray_DescrFromType(NPY_FLOAT);  // owned: PyArray_Scalar only borrows it
    PyObject* scalar = PyArray_Scalar(&value, float32, nullptr);
    PyObject* shown = scalar != nullptr ? PyObject_Str(scalar) : nullptr;
    if (shown != nullptr) PyErr_Format(PyExc_ValueError, "require -1 <= x <= 1, but got x=%U", shown);
    Py_XDECREF(shown);
    Py_XDECREF(scalar);
    Py_DECREF(float32);
}

// out as given when it is a writable, native float32 ndarray of the expected shape; else null
// with TypeError or ValueError naming what is wrong.
PyArrayObject* checked_out(PyObject* out, int ndim, const npy_intp* shape) {
    if (!PyArray_Check(out)) {
        PyErr_Format(PyExc_TypeError, "out must be a numpy.ndarray, not %.200s", Py_TYPE(out)->tp_name);
        return nullptr;
    }
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(out);
    if (PyArray_DESCR(array)->type_num != NPY_FLOAT || !PyArray_ISNOTSWAPPED(array)) {
        PyErr_Format(PyExc_TypeError, "out must have dtype float32, not %S", reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
        return nullptr;
    }
    bool same = PyArray_NDIM(array) == ndim;
    for (int d = 0; same && d < ndim; ++d) same = PyArray_DIM(array, d) == shape[d];
    if (!same) {
        PyObject* expected = PyArray_IntTupleFromIntp(ndim, const_cast<npy_intp*>(shape));
        PyObject* got = PyArray_IntTupleFromIntp(PyArray_NDIM(array), PyArray_DIMS(array));
        if (expected != nullptr && got != nullptr)
            PyErr_Format(PyExc_ValueError, "out must have shape %S, not %S", expected, got);
        Py_XDECREF(expected);
        Py_XDECREF(got);
        return nullptr;
    }
    if (!PyArray_ISWRITEABLE(array)) {
        PyErr_SetString(PyExc_ValueError, "out is read-only");
        return nullptr;
    }
    return array;
}

// What both entries do first: parse (degree, order, x, out, workers, whether the caller is the
// main thread), check the order, take x as
// float32 (a copy owned through *copy when needed), and check out or make the result (a new
// reference through *result either way). rows > 0 asks for shape (rows,) + x.shape.
bool begin_parallel_call(PyObject* args, bool every_degree, long* nu, long* mu, unsigned* workers, bool* interruptible,
                         PyArrayObject** source, PyArrayObject** copy, PyArrayObject** result) {
    PyArrayObject* x = nullptr;
    PyObject* out = nullptr;
    int requested_workers = 1, main_thread = 0;
    if (!PyArg_ParseTuple(args, "llO!Oip", nu, mu, &PyArray_Type, &x, &out, &requested_workers, &main_thread))
        return false;
    *interruptible = main_thread != 0;
    if (*mu < 0 || *mu > *nu) {
        order_error(*mu, *nu);
        return false;
    }
    if (requested_workers < 1) {
        PyErr_Format(PyExc_ValueError, "workers must be at least 1 here, got %d", requested_workers);
        return false;
    }
    *workers = static_cast<unsigned>(requested_workers);

    const int ndim = PyArray_NDIM(x) + (every_degree ? 1 : 0);
    npy_intp shape[NPY_MAXDIMS + 1];
    if (every_degree) {
        const unsigned long rows = static_cast<unsigned long>(*nu - *mu) + 1;
        if (rows > static_cast<unsigned long>(NPY_MAX_INTP)) return PyErr_NoMemory(), false;
        shape[0] = static_cast<npy_intp>(rows);
    }
    std::memcpy(shape + (every_degree ? 1 : 0), PyArray_DIMS(x), sizeof(npy_intp) * PyArray_NDIM(x));
    if (out != Py_None) {
        PyArrayObject* given = checked_out(out, ndim, shape);
        if (given == nullptr) return false;
        Py_INCREF(out);
        *result = given;
    }
    *source = float32_source(x, copy);
    if (*source == nullptr) return false;
    if (*result == nullptr) {
        if (!allocatable(ndim, shape)) return false;
        *result = reinterpret_cast<PyArrayObject*>(PyArray_Empty(ndim, shape, PyArray_DescrFromType(NPY_FLOAT), 0));
        if (*result == nullptr) return ensure_memory_error(), false;
    }
    return true;
}

// The range check and the evaluation without the interpreter lock. False with the exception set
// (ValueError naming the first bad element, or what a signal handler raised).
template <class Evaluate>
bool check_and_evaluate(PyArrayObject* source, unsigned workers, bool interruptible, Evaluate evaluate) {
    const legendre32::strided_array x = strided_of(source);
    std::ptrdiff_t bad = 0;
    bool complete = false;
    released_lock unlocked(workers, interruptible);
    bad = legendre32::first_out_of_range(x, unlocked.how);
    if (bad == x.size) complete = evaluate(x, unlocked.how);
    unlocked.relock();
    if (bad >= 0 && bad < x.size) {
        float value;
        element_error(*legendre32::strided_cursor(x, bad).read(1, &value));
        return false;
    }
    // Stopped: the signal handler's exception is set (a handler that did not raise still stops it).
    if (!complete && !PyErr_Occurred()) PyErr_SetString(PyExc_KeyboardInterrupt, "");
    return complete;
}

PyObject* evaluate_entry(PyObject* args, bool every_degree) {
    long nu = 0, mu = 0;
    unsigned workers = 1;
    bool interruptible = false;
    PyArrayObject* x_f32 = nullptr;   // owned float32 copy, only when x's dtype needs one
    PyArrayObject* source = nullptr;  // borrowed: the caller's x, or x_f32
    PyArrayObject* result = nullptr;  // owned: the caller's out, or the new result
    PyArrayObject* staging = nullptr; // owned: C-ordered rows for an out of another layout
    PyObject* returned = nullptr;

    if (!begin_parallel_call(args, every_degree, &nu, &mu, &workers, &interruptible, &source, &x_f32, &result)) goto done;
    {
        const legendre32::order_plan plan = legendre32::make_order_plan(mu);
        bool complete = false;
        if (!every_degree) {
            const legendre32::strided_array out = strided_of(result);
            complete = check_and_evaluate(source, workers, interruptible, [&](const legendre32::strided_array& x, const legendre32::spread& how) {
                return legendre32::evaluate(x, out, plan, nu, how);
            });
        } else {
            // The row kernel writes C-ordered rows; any other out is filled from a staging copy.
            PyArrayObject* rows = result;
            if (!PyArray_IS_C_CONTIGUOUS(result)) {
                staging = reinterpret_cast<PyArrayObject*>(
                    PyArray_Empty(PyArray_NDIM(result), PyArray_DIMS(result), PyArray_DescrFromType(NPY_FLOAT), 0));
                if (staging == nullptr) {
                    ensure_memory_error();
                    goto done;
                }
                rows = staging;
            }
            float* data = reinterpret_cast<float*>(PyArray_DATA(rows));
            complete = check_and_evaluate(source, workers, interruptible, [&](const legendre32::strided_array& x, const legendre32::spread& how) {
                return legendre32::evaluate_rows(x, data, plan, nu, how);
            });
            if (complete && staging != nullptr && PyArray_CopyInto(result, staging) < 0) goto done;
        }
        if (!complete) goto done;
    }
    returned = reinterpret_cast<PyObject*>(result);
    result = nullptr;

done:
    // The single exit: release everything this call made or took a reference to.
    Py_XDECREF(reinterpret_cast<PyObject*>(staging));
    Py_XDECREF(reinterpret_cast<PyObject*>(result));
    Py_XDECREF(reinterpret_cast<PyObject*>(x_f32));
    return returned;
}

PyObject* evaluate_one_degree(PyObject* /*self*/, PyObject* args) { return evaluate_entry(args, false); }
PyObject* evaluate_every_degree(PyObject* /*self*/, PyObject* args) { return evaluate_entry(args, true); }

// What ran: the kernel variant, the CPU features dispatch looked at, the compiler and the flags
// that decide the bits, and the pool's current size.
PyObject* config(PyObject* /*self*/, PyObject* /*args*/) {
    std::size_t count = 0;
    const legendre32::kernel_variant* variants = legendre32::kernel_variants(&count);
    PyObject* supported = PyDict_New();
    for (std::size_t i = 0; supported != nullptr && i < count; ++i) {
        if (PyDict_SetItemString(supported, variants[i].name, variants[i].supported() ? Py_True : Py_False) < 0)
            Py_CLEAR(supported);
    }
    if (supported == nullptr) return nullptr;
    return Py_BuildValue("{s:s,s:N,s:s,s:s,s:I,s:O}", "kernel", legendre32::best_variant().name, "variants", supported,
                         "compiler", "GCC " __VERSION__, "flags", LEGENDRE_BUILD_FLAGS, "pool_threads",
                         legendre32::pool_threads(), "division_free",
                         legendre32::division_free_enabled() ? Py_True : Py_False);
}

PyMethodDef parallelmethods[] = {
    {"_evaluate", evaluate_one_degree, METH_VARARGS, nullptr},
    {"_evaluate_all", evaluate_every_degree, METH_VARARGS, nullptr},
    {"_config", config, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT, "legendre_parallel_ext", nullptr, -1, parallelmethods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_legendre_parallel_ext(void) { return with_numpy_api(PyModule_Create(&moduledef)); }
