// What the Python-facing modules share at the NumPy boundary: owned references, the reports and
// exceptions, the element-type rule, the interpreter lock released and restored, and the one
// walk every call takes (range check, then evaluation, both in parallel/). Included once by each
// module's binding unit, the only unit of that module that includes NumPy (each has its own API
// table).
//
// Exception boundary: no C++ exception crosses the C API or a thread. Tasks on worker threads
// catch their own (parallel/pool.hpp) and report a run_status; the stretch run without the lock
// catches what the calling thread throws there (released_call); and every module function is
// wrapped by guarded<>, which turns anything thrown with the lock held into a Python exception.
// Owned references are owned_ref, so an exception on the way releases them too. A thread's
// forced unwind (abi::__forced_unwind, from pthread_exit or cancellation) would start only where
// the thread takes the interpreter lock back, and take_lock_back keeps it from starting; caught
// and guarded let one through all the same, since one caught for good ends in std::terminate.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
// The oldest NumPy the module runs on is 1.26; the data-memory handlers of aligned_results.hpp
// are NumPy 1.22's C-API, which the headers of NumPy 2.0 leave out by default (their target is 1.19).
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "parallel/fp_environment.hpp"
#include "parallel/pool.hpp"
#include "parallel/split.hpp"
#include "parallel/strided.hpp"

namespace {

// One owned reference (or none), released when it goes out of scope, whichever path leaves it.
template <class T = PyObject>
class owned_ref {
public:
    owned_ref() = default;
    explicit owned_ref(T* p) : p_(p) {}  // takes over a new reference
    owned_ref(const owned_ref&) = delete;
    owned_ref& operator=(const owned_ref&) = delete;
    ~owned_ref() { Py_XDECREF(reinterpret_cast<PyObject*>(p_)); }

    void reset(T* p) {
        Py_XDECREF(reinterpret_cast<PyObject*>(p_));
        p_ = p;
    }
    T* get() const { return p_; }
    T* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

PyArrayObject* as_array(PyObject* p) { return reinterpret_cast<PyArrayObject*>(p); }
template <class T>
PyObject* as_object(T* p) { return reinterpret_cast<PyObject*>(p); }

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

// NumPy raises MemoryError (or a subclass) itself; this covers a failure that set nothing.
void ensure_memory_error() {
    if (!PyErr_Occurred()) PyErr_NoMemory();
}

// The array's elements in logical order, for the walks that run without the interpreter.
legendre32::strided_array strided_of(PyArrayObject* a) {
    return legendre32::make_strided(PyArray_BYTES(a), PyArray_NDIM(a), PyArray_DIMS(a), PyArray_STRIDES(a));
}

// x itself (borrowed) when it holds native float32, or native float64 when keep_float64 (the
// normalised families, which read a float64 x as it is); else a new copy made as astype would
// make it, owned by copy: float64 for a byte-swapped float64 kept as such, float32 for the rest.
// Booleans, integers and real floats convert; anything else has no real value to evaluate at and
// is refused with TypeError. Null on failure, with the exception set.
PyArrayObject* evaluation_source(PyArrayObject* x, owned_ref<PyArrayObject>& copy, bool keep_float64 = false) {
    PyArray_Descr* dtype = PyArray_DESCR(x);
    if (dtype->type_num == NPY_FLOAT && PyArray_ISNOTSWAPPED(x)) return x;
    const bool as_double = keep_float64 && dtype->type_num == NPY_DOUBLE;
    if (as_double && PyArray_ISNOTSWAPPED(x)) return x;
    const char kind = dtype->kind;
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        PyErr_Format(PyExc_TypeError, "x must have a boolean, integer or real floating dtype, not %S", as_object(dtype));
        return nullptr;
    }
    // CastToType steals the descriptor reference and gives a new C-ordered array.
    copy.reset(as_array(PyArray_CastToType(x, PyArray_DescrFromType(as_double ? NPY_DOUBLE : NPY_FLOAT), 0)));
    if (!copy) ensure_memory_error();
    return copy.get();
}

// The Python exception for a walk that did not complete: what a signal handler raised (or
// KeyboardInterrupt, for a handler that stopped the call without raising), MemoryError, or a
// RuntimeError for anything else a task threw.
void set_error(legendre32::run_status status) {
    switch (status) {
        case legendre32::run_status::complete: return;
        case legendre32::run_status::stopped:
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyboardInterrupt, "");
            return;
        case legendre32::run_status::out_of_memory: PyErr_NoMemory(); return;
        case legendre32::run_status::failed:
            PyErr_SetString(PyExc_RuntimeError, "legendre32: an evaluation task failed");
            return;
    }
}

// Takes the interpreter lock back. A daemon thread that asks for it while the interpreter shuts
// down is ended by CPython (3.13 and before) with pthread_exit, whose forced unwind would run this
// package's cleanups without the lock (references released under a finalising interpreter) and
// end in std::terminate at the first noexcept frame. Such a thread has nothing left to do, so it
// waits here for the process to end instead, as CPython 3.14 itself makes such threads do.
void take_lock_back(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // Only the forced unwind can come out of the C API here. It is caught without binding a
        // reference (its exception object is null, which UBSan reports), and never left: a forced
        // unwind whose handler ends without rethrowing aborts the process.
        for (;;) pause();
    }
}

// The poll of a call, with the lock held: true when a signal handler raised (or a poll before
// this one did). The exception a handler raised stays set until the call returns; running the
// handlers again under it would report a second Ctrl-C as SystemError.
bool signal_raised() { return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0; }

// The interpreter lock released for the rest of the scope, and taken back on every path out of
// it. On the main thread, the poll takes the lock back briefly and lets the interpreter run its
// signal handlers (Ctrl-C raises KeyboardInterrupt there, which stops the call). Other threads
// never run signal handlers, so they work instead of polling; that also keeps a daemon thread
// from taking the lock back while the interpreter shuts down, which would end it in the middle
// of the pool's bookkeeping.
class released_lock {
public:
    released_lock(unsigned workers, bool interruptible) : state_(PyEval_SaveThread()) {
        how_.workers = workers;
        if (interruptible) how_.poll = [this] { return signalled(); };
    }
    ~released_lock() { take_lock_back(state_); }
    released_lock(const released_lock&) = delete;
    released_lock& operator=(const released_lock&) = delete;

    const legendre32::spread& how() const { return how_; }

private:
    bool signalled() {
        take_lock_back(state_);
        const bool interrupted = signal_raised();
        state_ = PyEval_SaveThread();
        return interrupted;
    }

    PyThreadState* state_;
    legendre32::spread how_;
};

// Runs body() and turns what it throws into a run_status, so that no exception leaves a stretch
// of work run without the interpreter lock (the lock must be held to set a Python exception).
template <class Body>
legendre32::run_status caught(Body body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        return legendre32::run_status::out_of_memory;
    } catch (...) {
        return legendre32::run_status::failed;
    }
}

// The one walk of every call, after its arguments are checked and its result made: the range
// check of x (the first element outside [-1, 1] in logical order, whatever the split), and then
// the evaluation, evaluate(x, how) -> run_status, which builds the call's plan first. False when
// the call did not complete; walk_error then sets the exception, with the lock held.
template <class In = float, class Evaluate>
bool checked_walk(const legendre32::strided_array& x, const legendre32::spread& how, Evaluate evaluate,
                  legendre32::run_status* status, std::ptrdiff_t* bad) {
    *bad = x.size;
    const legendre32::default_fp_environment arithmetic;  // the plan's coefficients too
    *status = caught([&] {
        legendre32::run_status checked = legendre32::run_status::complete;
        *bad = legendre32::first_out_of_range<In>(x, how, &checked);
        if (checked != legendre32::run_status::complete || *bad < x.size) return checked;
        return evaluate(x, how);
    });
    return *status == legendre32::run_status::complete && *bad == x.size;
}

// After checked_walk, with the lock held: the exception for a call that did not complete; a bad
// element (of x's element type In) is passed to report(value), which sets it.
template <class In = float, class Report>
void walk_error(const legendre32::strided_array& x, legendre32::run_status status, std::ptrdiff_t bad, Report report) {
    if (status == legendre32::run_status::complete && bad < x.size) {
        In value;
        report(*legendre32::strided_cursor(x, bad).read(1, &value));
        return;
    }
    set_error(status);
}

// The C API boundary: a module function whose body may throw (an allocation with the lock held)
// returns null with MemoryError or RuntimeError instead of letting the exception out. Args: what
// the calling convention passes after self (the tuple, or METH_FASTCALL's array and count).
template <auto body, class... Args>
PyObject* guarded(PyObject* self, Args... args) {
    // What this thread throws first needs memory it may not get later (legendre32::ready_to_throw).
    if (!legendre32::ready_to_throw()) return PyErr_NoMemory();
    try {
        return body(self, args...);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "legendre32: unexpected C++ exception");
    }
    return nullptr;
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
