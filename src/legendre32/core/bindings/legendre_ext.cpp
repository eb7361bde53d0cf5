// The Python boundary of legendre_ext: parse and check the arguments, make the result, walk x
// in logical order a block at a time, and report. The arithmetic lives in legendre_numerics
// and the vector kernels; the walk and the reports in legendre_binding.hpp.
#include "bindings/numpy_call.hpp"
#include "kernels/dispatch.hpp"

namespace {

PyObject* legendre(PyObject* /*self*/, PyObject* args) {
    long nu = 0, mu = 0;
    PyArrayObject* x_f32 = nullptr;   // owned float32 copy, only when x's dtype needs one
    PyArrayObject* source = nullptr;  // borrowed: the caller's x, or x_f32
    PyObject* result = nullptr;       // owned until returned
    PyArrayIterObject* itr_x = nullptr;
    PyArrayIterObject* itr_r = nullptr;
    PyArrayObject* flat_x = nullptr;  // owned one-dimensional views, only past 32 dimensions
    PyArrayObject* flat_r = nullptr;
    PyArrayObject* walked_x = nullptr;  // borrowed: what the iterators walk
    PyArrayObject* walked_r = nullptr;
    PyObject* returned = nullptr;

    if (!begin_call(args, &nu, &mu, &source, &x_f32)) goto done;

    // Zeros steals the descriptor reference, also when it fails.
    result = PyArray_Zeros(PyArray_NDIM(source), PyArray_DIMS(source), PyArray_DescrFromType(NPY_FLOAT), 0);
    if (result == nullptr) {
        ensure_memory_error();
        goto done;
    }
    walked_x = walkable(source, &flat_x);
    if (walked_x == nullptr) goto done;
    walked_r = walkable(reinterpret_cast<PyArrayObject*>(result), &flat_r);
    if (walked_r == nullptr) goto done;
    itr_x = new_iterator(reinterpret_cast<PyObject*>(walked_x));
    if (itr_x == nullptr) goto done;
    itr_r = new_iterator(reinterpret_cast<PyObject*>(walked_r));
    if (itr_r == nullptr) goto done;

    {
        const legendre32::block_kernel kernel = legendre32::best_variant().run;
        const legendre32::order_plan plan = legendre32::make_order_plan(mu);
        // The result is C-contiguous: each block's results start at itr_r and run on in memory.
        const bool complete = walk_blocks(itr_x, walked_x, [&](const float* px, npy_intp count) {
            float* pr = reinterpret_cast<float*>(PyArray_ITER_DATA(itr_r));
            kernel(px, pr, static_cast<std::size_t>(count), plan, nu, nullptr);
            PyArray_ITER_GOTO1D(itr_r, itr_r->index + count);
        });
        if (!complete) goto done;
    }
    returned = result;
    result = nullptr;

done:
    // The single exit: release everything this call made and still owns.
    Py_XDECREF(reinterpret_cast<PyObject*>(itr_r));
    Py_XDECREF(reinterpret_cast<PyObject*>(itr_x));
    Py_XDECREF(reinterpret_cast<PyObject*>(flat_r));
    Py_XDECREF(reinterpret_cast<PyObject*>(flat_x));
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

PyMODINIT_FUNC PyInit_legendre_ext(void) { return with_numpy_api(PyModule_Create(&moduledef)); }
