// The Python boundary of legendre_parallel_ext, the entry points under the public functions:
// parse and check with the interpreter lock held, make or check the result, then range-check and
// evaluate with the lock released, across worker threads, interruptible by a signal. Errors are
// exceptions only: these entries write nothing to standard output.
#include "bindings/numpy_call.hpp"
#include "parallel/plan.hpp"
#include "parallel/pool.hpp"
#include "kernels/dispatch.hpp"
#include "parallel/split.hpp"
#include "reference/reciprocal.hpp"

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

// The options every entry takes after x: out, the worker count, whether the caller is the main
// thread, the norm (0 unnormalised, 1 ortho, 2 sph, 3 4pi, 4 schmidt) and the phase.
struct options {
    PyObject* out = nullptr;  // borrowed; None for a new result
    unsigned workers = 1;
    bool interruptible = false;
    legendre32::normalisation norm = legendre32::normalisation::none;
    bool csphase = true;
};

bool checked_options(int workers, int main_thread, int norm, int csphase, options* o) {
    if (workers < 1) {
        PyErr_Format(PyExc_ValueError, "workers must be at least 1 here, got %d", workers);
        return false;
    }
    if (norm < 0 || norm > 4) {
        PyErr_Format(PyExc_ValueError, "norm code must be 0 to 4, got %d", norm);
        return false;
    }
    o->workers = static_cast<unsigned>(workers);
    o->interruptible = main_thread != 0;
    o->norm = static_cast<legendre32::normalisation>(norm);
    o->csphase = csphase != 0;
    return true;
}

// x as float32 (a copy owned through *copy when needed), and the caller's out checked, or a new
// result made, of shape (rows,) + x.shape, or x.shape when rows < 0: a new reference in *result.
bool prepare(PyArrayObject* x, PyObject* out, npy_intp rows, PyArrayObject** source, PyArrayObject** copy,
             PyArrayObject** result) {
    const bool with_rows = rows >= 0;
    const int ndim = PyArray_NDIM(x) + (with_rows ? 1 : 0);
    npy_intp shape[NPY_MAXDIMS + 1];
    if (with_rows) shape[0] = rows;
    for (int d = 0; d < PyArray_NDIM(x); ++d) shape[d + (with_rows ? 1 : 0)] = PyArray_DIM(x, d);
    if (out != Py_None) {
        PyArrayObject* given = checked_out(out, ndim, shape);
        if (given == nullptr) return false;
        Py_INCREF(out);
        *result = given;
    }
    // Every result is at least x's size: when that cannot exist, neither can a float32 copy of x.
    if (!allocatable(PyArray_NDIM(x), PyArray_DIMS(x))) return false;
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
bool check_and_evaluate(PyArrayObject* source, const options& o, Evaluate evaluate) {
    const legendre32::strided_array x = strided_of(source);
    bool complete = false;
    released_lock unlocked(o.workers, o.interruptible);
    const std::ptrdiff_t bad = legendre32::first_out_of_range(x, unlocked.how);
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

// Rows evaluated into C-ordered memory: the result itself, or a staging copy for an out of
// another layout, copied into it after a complete evaluation. False with the exception set.
template <class Evaluate>
bool evaluate_c_ordered(PyArrayObject* source, PyArrayObject* result, const options& o, Evaluate evaluate) {
    PyArrayObject* staging = nullptr;  // owned
    PyArrayObject* rows = result;
    if (!PyArray_IS_C_CONTIGUOUS(result)) {
        staging = reinterpret_cast<PyArrayObject*>(
            PyArray_Empty(PyArray_NDIM(result), PyArray_DIMS(result), PyArray_DescrFromType(NPY_FLOAT), 0));
        if (staging == nullptr) return ensure_memory_error(), false;
        rows = staging;
    }
    float* data = reinterpret_cast<float*>(PyArray_DATA(rows));
    bool complete = check_and_evaluate(source, o, [&](const legendre32::strided_array& x, const legendre32::spread& how) {
        return evaluate(x, data, how);
    });
    if (complete && staging != nullptr && PyArray_CopyInto(result, staging) < 0) complete = false;
    Py_XDECREF(reinterpret_cast<PyObject*>(staging));
    return complete;
}

// _evaluate(nu, mu, x, out, workers, main_thread, norm, csphase) and
// _evaluate_all(nu_max, mu, x, out, workers, main_thread, norm, csphase).
PyObject* evaluate_entry(PyObject* args, bool every_degree) {
    long nu = 0, mu = 0;
    PyArrayObject* x = nullptr;       // borrowed from the caller, never modified
    int workers = 1, main_thread = 0, norm = 0, csphase = 1;
    options o;
    PyArrayObject* x_f32 = nullptr;   // owned float32 copy, only when x's dtype needs one
    PyArrayObject* source = nullptr;  // borrowed: the caller's x, or x_f32
    PyArrayObject* result = nullptr;  // owned: the caller's out, or the new result
    PyObject* returned = nullptr;

    if (!PyArg_ParseTuple(args, "llO!Oipip", &nu, &mu, &PyArray_Type, &x, &o.out, &workers, &main_thread, &norm, &csphase) ||
        !checked_options(workers, main_thread, norm, csphase, &o))
        goto done;
    if (mu < 0 || mu > nu) {
        order_error(mu, nu);
        goto done;
    }
    {
        const unsigned long rows = every_degree ? static_cast<unsigned long>(nu - mu) + 1 : 0;
        if (rows > static_cast<unsigned long>(NPY_MAX_INTP)) {
            PyErr_NoMemory();
            goto done;
        }
        if (!prepare(x, o.out, every_degree ? static_cast<npy_intp>(rows) : -1, &source, &x_f32, &result)) goto done;
    }
    {
        const legendre32::family_plan plan(mu, nu, o.norm, o.csphase);
        bool complete = false;
        if (!every_degree) {
            const legendre32::strided_array out = strided_of(result);
            const legendre32::block_function one = plan.one_degree(nu);
            complete = check_and_evaluate(source, o, [&](const legendre32::strided_array& xs, const legendre32::spread& how) {
                return legendre32::evaluate(xs, out, one, plan.steps(), how);
            });
        } else {
            const legendre32::row_layout layout{static_cast<std::size_t>(PyArray_SIZE(source)), 1, 0};
            const legendre32::block_function all = plan.every_degree(layout);
            complete = evaluate_c_ordered(source, result, o, [&](const legendre32::strided_array& xs, float* data,
                                                                 const legendre32::spread& how) {
                return legendre32::evaluate_rows(xs, data, all, plan.steps(), how);
            });
        }
        if (!complete) goto done;
    }
    returned = reinterpret_cast<PyObject*>(result);
    result = nullptr;

done:
    // The single exit: release everything this call made or took a reference to.
    Py_XDECREF(reinterpret_cast<PyObject*>(result));
    Py_XDECREF(reinterpret_cast<PyObject*>(x_f32));
    return returned;
}

PyObject* evaluate_one_degree(PyObject* /*self*/, PyObject* args) { return evaluate_entry(args, false); }
PyObject* evaluate_every_degree(PyObject* /*self*/, PyObject* args) { return evaluate_entry(args, true); }

// _evaluate_lm(l_max, x, out, workers, main_thread, norm, csphase): every (l, m), packed.
PyObject* evaluate_triangle(PyObject* /*self*/, PyObject* args) {
    long l_max = 0;
    PyArrayObject* x = nullptr;
    int workers = 1, main_thread = 0, norm = 0, csphase = 1;
    options o;
    PyArrayObject* x_f32 = nullptr;
    PyArrayObject* source = nullptr;
    PyArrayObject* result = nullptr;
    PyObject* returned = nullptr;
    unsigned long rows = 0;

    if (!PyArg_ParseTuple(args, "lO!Oipip", &l_max, &PyArray_Type, &x, &o.out, &workers, &main_thread, &norm, &csphase) ||
        !checked_options(workers, main_thread, norm, csphase, &o))
        goto done;
    if (l_max < 0) {
        PyErr_Format(PyExc_ValueError, "require l_max >= 0, but l_max=%ld", l_max);
        goto done;
    }
    // (l_max+1)(l_max+2)/2 rows, or MemoryError when that cannot be counted.
    if (__builtin_mul_overflow(static_cast<unsigned long>(l_max) + 1, static_cast<unsigned long>(l_max) + 2, &rows) ||
        rows / 2 > static_cast<unsigned long>(NPY_MAX_INTP)) {
        PyErr_NoMemory();
        goto done;
    }
    if (!prepare(x, o.out, static_cast<npy_intp>(rows / 2), &source, &x_f32, &result)) goto done;
    {
        const std::size_t row_stride = static_cast<std::size_t>(PyArray_SIZE(source));
        const bool complete = evaluate_c_ordered(source, result, o, [&](const legendre32::strided_array& xs, float* data,
                                                                        const legendre32::spread& how) {
            return legendre32::evaluate_triangle(xs, data, l_max,
                                                 legendre32::triangle_rows(l_max, o.norm, o.csphase, row_stride), how);
        });
        if (!complete) goto done;
    }
    returned = reinterpret_cast<PyObject*>(result);
    result = nullptr;

done:
    Py_XDECREF(reinterpret_cast<PyObject*>(result));
    Py_XDECREF(reinterpret_cast<PyObject*>(x_f32));
    return returned;
}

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
                         legendre32::division_free_enabled() && legendre32::best_variant().division_free ? Py_True : Py_False);
}

// _use_variant(name): makes the supported kernel variant called name the one every later call uses
// and returns the previous one's name; ValueError when this CPU has no such variant. For the tests,
// which hold every variant to the same bits in one process.
PyObject* use_variant(PyObject* /*self*/, PyObject* args) {
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
    const legendre32::kernel_variant* previous = legendre32::use_variant(name);
    if (previous == nullptr) {
        PyErr_Format(PyExc_ValueError, "no supported kernel variant is called %s", name);
        return nullptr;
    }
    return PyUnicode_FromString(previous->name);
}

PyMethodDef parallelmethods[] = {
    {"_use_variant", use_variant, METH_VARARGS, nullptr},
    {"_evaluate", evaluate_one_degree, METH_VARARGS, nullptr},
    {"_evaluate_all", evaluate_every_degree, METH_VARARGS, nullptr},
    {"_evaluate_lm", evaluate_triangle, METH_VARARGS, nullptr},
    {"_config", config, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT, "legendre_parallel_ext", nullptr, -1, parallelmethods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_legendre_parallel_ext(void) { return with_numpy_api(PyModule_Create(&moduledef)); }
