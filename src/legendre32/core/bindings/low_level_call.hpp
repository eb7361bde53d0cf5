// What the two low-level modules (legendre_ext, legendre_all_ext) share beyond numpy_call.hpp: the
// two-line reports, the first steps of a call, and the spread that keeps the interpreter lock.
#pragma once

#include "bindings/numpy_call.hpp"

namespace {

// A new zero-filled float32 array of the given shape, or null with MemoryError.
PyArrayObject* new_zeros(int ndim, npy_intp* shape) {
    if (!allocatable(ndim, shape)) return nullptr;
    // Zeros steals the descriptor reference, also when it fails (too big: ValueError).
    PyObject* made = PyArray_Zeros(ndim, shape, PyArray_DescrFromType(NPY_FLOAT), 0);
    if (made == nullptr) ensure_memory_error();
    return as_array(made);
}

// The low-level calls' exception for an order outside 0 <= mu <= nu: they take no negative order,
// unlike the public functions, and keep this text.
void order_error(long mu, long nu) {
    PyErr_Format(PyExc_ValueError, "require 0 <= mu <= nu, but mu=%ld and nu=%ld", mu, nu);
}

// The low-level calls' reports go to C's stdout, not sys.stdout; flushed so they reach the
// descriptor before the exception surfaces in Python, in order with anything the caller prints.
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

// What both low-level calls (legendre_ext, legendre_all_ext) do first: parse (degree, order, x) as "llO!", refuse an order outside
// 0 <= mu <= nu with the order report before anything is made, and give x as float32 (a copy
// owned by copy when its dtype needs one). Null with the exception set otherwise.
PyArrayObject* begin_call(PyObject* args, long* nu, long* mu, owned_ref<PyArrayObject>& copy) {
    PyArrayObject* x = nullptr;  // borrowed from the caller, never modified
    if (!PyArg_ParseTuple(args, "llO!", nu, mu, &PyArray_Type, &x)) return nullptr;
    if (*mu < 0 || *mu > *nu) {
        order_report(*mu, *nu);
        return nullptr;
    }
    // The result has x's shape: when it cannot exist, neither can a float32 copy of x.
    if (!allocatable(PyArray_NDIM(x), PyArray_DIMS(x))) return nullptr;
    return evaluation_source(x, copy);
}

// The spread of the low-level calls: one worker, and the interpreter lock stays held by the
// calling thread throughout. A call too small to gain from a worker runs on the calling thread;
// a longer one runs on one pool thread while the calling thread looks for signals every poll
// interval, as the pooled calls' poll does, without ever letting the lock go.
legendre32::spread lock_held_spread() {
    legendre32::spread how;
    how.workers = 1;
    how.poll = signal_raised;
    return how;
}

// The one walk with the interpreter lock held (lock_held_spread) and the low-level reports:
// evaluate(x, how) builds the plan and evaluates. False with the exception set.
template <class Evaluate>
bool lock_held_walk(PyArrayObject* source, Evaluate evaluate) {
    const legendre32::strided_array x = strided_of(source);
    legendre32::run_status status;
    std::ptrdiff_t bad;
    if (checked_walk(x, lock_held_spread(), evaluate, &status, &bad)) return true;
    walk_error(x, status, bad, element_report);
    return false;
}

}  // namespace
