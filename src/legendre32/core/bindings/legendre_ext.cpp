// The Python boundary of legendre_ext: parse and check the arguments, make the result, then the
// one walk every call takes (bindings/numpy_call.hpp) with the interpreter lock held, on the
// calling thread, with the two-line reports. The arithmetic lives in the kernels.
#include "bindings/low_level_call.hpp"
#include "parallel/plan.hpp"

namespace {

PyObject* legendre_body(PyObject* /*self*/, PyObject* args) {
    long nu = 0, mu = 0;
    owned_ref<PyArrayObject> x_f32;  // the float32 copy, only when x's dtype needs one
    PyArrayObject* source = begin_call(args, &nu, &mu, x_f32);  // borrowed: the caller's x, or x_f32
    if (source == nullptr) return nullptr;
    owned_ref<PyArrayObject> result(new_zeros(PyArray_NDIM(source), PyArray_DIMS(source)));
    if (!result) return nullptr;
    if (PyArray_SIZE(source) == 0) return as_object(result.release());

    const legendre32::strided_array out = strided_of(result.get());
    const bool complete = lock_held_walk(source, [&](const legendre32::strided_array& xs, const legendre32::spread& how) {
        const legendre32::family_plan plan(mu, nu, legendre32::normalisation::none, true);
        return legendre32::evaluate(xs, out, plan.one_degree(nu), plan.steps(), how);
    });
    return complete ? as_object(result.release()) : nullptr;
}

PyObject* legendre(PyObject* self, PyObject* args) { return guarded<legendre_body>(self, args); }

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
