// The Python boundary of legendre_all_ext: every degree from mu to nu_max in one pass of the
// recurrence, rows written as the recurrence passes them. Same checks, reports, element rule and
// walk as legendre_ext (bindings/numpy_call.hpp); the rows come from the shared vector kernels.
#include "bindings/low_level_call.hpp"
#include "parallel/plan.hpp"

namespace {

PyObject* legendre_all_body(PyObject* /*self*/, PyObject* args) {
    long nu_max = 0, mu = 0;
    owned_ref<PyArrayObject> x_f32;  // the float32 copy, only when x's dtype needs one
    PyArrayObject* source = begin_call(args, &nu_max, &mu, x_f32);  // borrowed: the caller's x, or x_f32
    if (source == nullptr) return nullptr;

    // Shape (nu_max - mu + 1,) + x.shape: degree first, each row C-contiguous.
    const int ndim = PyArray_NDIM(source);
    npy_intp shape[NPY_MAXDIMS + 1];
    const unsigned long rows = static_cast<unsigned long>(nu_max - mu) + 1;
    if (rows > static_cast<unsigned long>(NPY_MAX_INTP)) return PyErr_NoMemory();
    shape[0] = static_cast<npy_intp>(rows);
    for (int d = 0; d < ndim; ++d) shape[d + 1] = PyArray_DIM(source, d);
    owned_ref<PyArrayObject> result(new_zeros(ndim + 1, shape));
    if (!result) return nullptr;
    if (PyArray_SIZE(source) == 0) return as_object(result.release());

    float* out = reinterpret_cast<float*>(PyArray_DATA(result.get()));
    const auto layout = legendre32::row_layout::every_degree(static_cast<std::size_t>(PyArray_SIZE(source)));
    const bool complete = lock_held_walk(source, [&](const legendre32::strided_array& xs, const legendre32::spread& how) {
        const legendre32::family_plan plan(mu, nu_max, legendre32::normalisation::none, true);
        return legendre32::evaluate_rows(xs, out, plan.every_degree(layout), plan.steps(), how);
    });
    return complete ? as_object(result.release()) : nullptr;
}

PyObject* legendre_all(PyObject* self, PyObject* args) { return guarded<legendre_all_body>(self, args); }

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
