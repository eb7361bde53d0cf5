// The Python boundary of legendre_all_ext: every degree from mu to nu_max in one pass of the
// recurrence, rows written as the recurrence passes them. Same checks, reports and element
// rule as legendre_ext (legendre_binding.hpp); the rows come from the shared vector kernels.
#include <vector>

#include "bindings/numpy_call.hpp"
#include "kernels/dispatch.hpp"

namespace {

PyObject* legendre_all(PyObject* /*self*/, PyObject* args) {
    long nu_max = 0, mu = 0;
    PyArrayObject* x_f32 = nullptr;   // owned float32 copy, only when x's dtype needs one
    PyArrayObject* source = nullptr;  // borrowed: the caller's x, or x_f32
    PyObject* result = nullptr;       // owned until returned
    PyArrayIterObject* itr_x = nullptr;
    PyArrayObject* flat_x = nullptr;    // owned one-dimensional view, only past 32 dimensions
    PyArrayObject* walked_x = nullptr;  // borrowed: what the iterator walks
    PyObject* returned = nullptr;

    if (!begin_call(args, &nu_max, &mu, &source, &x_f32)) goto done;

    {
        // Shape (nu_max - mu + 1,) + x.shape: degree first, each row C-contiguous.
        const int ndim = PyArray_NDIM(source);
        std::vector<npy_intp> shape(static_cast<std::size_t>(ndim) + 1);
        const unsigned long rows = static_cast<unsigned long>(nu_max - mu) + 1;
        if (rows > static_cast<unsigned long>(NPY_MAX_INTP) ||
            !allocatable(ndim, PyArray_DIMS(source), static_cast<npy_intp>(rows))) {
            if (!PyErr_Occurred()) PyErr_NoMemory();
            goto done;
        }
        shape[0] = static_cast<npy_intp>(rows);
        for (int d = 0; d < ndim; ++d) shape[static_cast<std::size_t>(d) + 1] = PyArray_DIM(source, d);
        // Zeros steals the descriptor reference, also when it fails (too big: ValueError).
        result = PyArray_Zeros(ndim + 1, shape.data(), PyArray_DescrFromType(NPY_FLOAT), 0);
    }
    if (result == nullptr) {
        ensure_memory_error();
        goto done;
    }
    walked_x = walkable(source, &flat_x);
    if (walked_x == nullptr) goto done;
    itr_x = new_iterator(reinterpret_cast<PyObject*>(walked_x));
    if (itr_x == nullptr) goto done;

    {
        const legendre32::rows_kernel kernel = legendre32::best_variant().rows;
        const legendre32::order_plan plan = legendre32::make_order_plan(mu);
        float* out = reinterpret_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
        const legendre32::row_layout rows{static_cast<std::size_t>(PyArray_SIZE(source)), 1, 0};
        std::size_t start = 0;
        const bool complete = walk_blocks(itr_x, walked_x, [&](const float* px, npy_intp count) {
            kernel(px, out + start, static_cast<std::size_t>(count), rows, plan, nu_max, nullptr);
            start += static_cast<std::size_t>(count);
        });
        if (!complete) goto done;
    }
    returned = result;
    result = nullptr;

done:
    // The single exit: release everything this call made and still owns.
    Py_XDECREF(reinterpret_cast<PyObject*>(itr_x));
    Py_XDECREF(reinterpret_cast<PyObject*>(flat_x));
    Py_XDECREF(result);
    Py_XDECREF(reinterpret_cast<PyObject*>(x_f32));
    return returned;
}

PyMethodDef legendreallmethods[] = {
    {"_legendre_all", legendre_all, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "legendre_all_ext",
    nullptr,
    -1,  // single-phase initialisation, like legendre_ext
    legendreallmethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_legendre_all_ext(void) { return with_numpy_api(PyModule_Create(&moduledef)); }
