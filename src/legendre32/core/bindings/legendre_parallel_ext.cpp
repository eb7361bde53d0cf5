// The Python boundary of legendre_parallel_ext, the entry points under the public functions:
// parse and check with the interpreter lock held, make or check the result, then the one walk
// (bindings/numpy_call.hpp) with the lock released: the call's plan, the range check and the
// evaluation, across worker threads, interruptible by a signal. Errors are exceptions only: these
// entries write nothing to standard output.
#include <climits>
#include <memory>
#include <type_traits>

#include "bindings/aligned_results.hpp"
#include "bindings/numpy_call.hpp"
#include "common/element_types.hpp"
#include "common/layout.hpp"
#include "common/norms.hpp"
#include "kernels/dispatch.hpp"
#include "parallel/plan.hpp"
#include "parallel/pool.hpp"
#include "parallel/ring_sums.hpp"
#include "parallel/split.hpp"
#include "reference/reciprocal.hpp"

#ifndef LEGENDRE_BUILD_FLAGS
#define LEGENDRE_BUILD_FLAGS ""
#endif

namespace {

// "require -1 <= x <= 1, but got x=..." with the element as NumPy shows it: the shortest digits
// that read back as the same float32, or as the same float64 for a float64 x kept as given.
template <class In>
void element_error(In value) {
    // PyArray_Scalar only borrows the descriptor.
    owned_ref<PyArray_Descr> type(PyArray_DescrFromType(std::is_same<In, double>::value ? NPY_DOUBLE : NPY_FLOAT));
    owned_ref<> scalar(PyArray_Scalar(&value, type.get(), nullptr));
    owned_ref<> shown(scalar ? PyObject_Str(scalar.get()) : nullptr);
    if (shown) PyErr_Format(PyExc_ValueError, "require -1 <= x <= 1, but got x=%U", shown.get());
}

// out as given when it is a writable, native ndarray of the result's dtype (type: float32, or
// float64 for double results, or the sums' real or complex type) and the expected shape; else
// null with TypeError or ValueError naming what is wrong.
PyArrayObject* checked_out(PyObject* out, int ndim, const npy_intp* shape, int type) {
    if (!PyArray_Check(out)) {
        PyErr_Format(PyExc_TypeError, "out must be a numpy.ndarray, not %.200s", Py_TYPE(out)->tp_name);
        return nullptr;
    }
    PyArrayObject* array = as_array(out);
    if (PyArray_DESCR(array)->type_num != type || !PyArray_ISNOTSWAPPED(array)) {
        owned_ref<PyArray_Descr> wanted(PyArray_DescrFromType(type));
        PyErr_Format(PyExc_TypeError, "out must have dtype %S, not %S", as_object(wanted.get()), as_object(PyArray_DESCR(array)));
        return nullptr;
    }
    bool same = PyArray_NDIM(array) == ndim;
    for (int d = 0; same && d < ndim; ++d) same = PyArray_DIM(array, d) == shape[d];
    if (!same) {
        owned_ref<> expected(PyArray_IntTupleFromIntp(ndim, const_cast<npy_intp*>(shape)));
        owned_ref<> got(PyArray_IntTupleFromIntp(PyArray_NDIM(array), PyArray_DIMS(array)));
        if (expected && got) PyErr_Format(PyExc_ValueError, "out must have shape %S, not %S", expected.get(), got.get());
        return nullptr;
    }
    if (!PyArray_ISWRITEABLE(array)) {
        PyErr_SetString(PyExc_ValueError, "out is read-only");
        return nullptr;
    }
    return array;
}

// The normalisation named by norm (None, or one of the names in common/norms.hpp); false with
// ValueError listing the accepted values otherwise.
bool parse_norm(PyObject* norm, legendre32::normalisation* parsed) {
    *parsed = legendre32::normalisation::none;
    if (norm == Py_None) return true;
    if (PyUnicode_Check(norm)) {
        const char* name = PyUnicode_AsUTF8(norm);
        if (name == nullptr) return false;
        if (legendre32::find_norm(name, parsed)) return true;
    }
    char accepted[128] = "None";
    for (const legendre32::norm_name& entry : legendre32::norm_names) {
        std::strncat(accepted, ", '", sizeof accepted - std::strlen(accepted) - 1);
        std::strncat(accepted, entry.name, sizeof accepted - std::strlen(accepted) - 1);
        std::strncat(accepted, "'", sizeof accepted - std::strlen(accepted) - 1);
    }
    PyErr_Format(PyExc_ValueError, "norm must be one of %s, not %R", accepted, norm);
    return false;
}

// The options every entry takes after x: out, the worker count, whether the caller is the main
// thread, the norm, the phase, the result's dtype, and whether derivatives are asked for.
struct options {
    PyObject* out = nullptr;  // borrowed; None for a new result
    unsigned workers = 1;
    bool interruptible = false;
    legendre32::normalisation norm = legendre32::normalisation::none;
    bool csphase = true;
    bool double_results = false;  // dtype=float64
    bool derivatives = false;     // a plan for derivatives
};

// x as the call evaluates it (a copy owned by copy when needed): float32, or float64 for a
// float64 x of a call in double steps (a norm, or float64 results); and the caller's out checked, or a new result made, of shape
// leading + x.shape (lead leading axes), into result. Null on failure.
PyArrayObject* prepare(PyArrayObject* x, const options& o, const npy_intp* leading, int lead, owned_ref<PyArrayObject>& copy,
                       owned_ref<PyArrayObject>& result) {
    const int ndim = PyArray_NDIM(x) + lead;
    npy_intp shape[NPY_MAXDIMS + 2];
    for (int d = 0; d < lead; ++d) shape[d] = leading[d];
    for (int d = 0; d < PyArray_NDIM(x); ++d) shape[d + lead] = PyArray_DIM(x, d);
    if (o.out != Py_None) {
        PyArrayObject* given = checked_out(o.out, ndim, shape, o.double_results ? NPY_DOUBLE : NPY_FLOAT);
        if (given == nullptr) return nullptr;
        Py_INCREF(o.out);
        result.reset(given);
    }
    const npy_intp item = o.double_results ? 2 : 1;  // in float32s
    // Every result is at least x's size: when that cannot exist, neither can a copy of x.
    if (!allocatable(PyArray_NDIM(x), PyArray_DIMS(x), item)) return nullptr;
    PyArrayObject* source = evaluation_source(x, copy, o.norm != legendre32::normalisation::none || o.double_results);
    if (source == nullptr) return nullptr;
    if (!result) {
        if (!allocatable(ndim, shape, item)) return nullptr;
        result.reset(new_result(ndim, shape, PyArray_DescrFromType(o.double_results ? NPY_DOUBLE : NPY_FLOAT)));
        if (!result) return nullptr;
    }
    return source;
}

// evaluate(In{}, Out{}) for the element types of the call: x's as prepare() left it, and the
// result's.
template <class Evaluate>
bool with_element_types(PyArrayObject* source, const options& o, Evaluate evaluate) {
    return legendre32::with_element_pair(PyArray_DESCR(source)->type_num == NPY_DOUBLE, o.double_results, evaluate);
}

// The walk without the interpreter lock: evaluate(x, how) builds the plan and evaluates, over x
// of element type In. False with the exception set (ValueError naming the first bad element,
// what a signal handler raised, or MemoryError).
template <class In, class Evaluate>
bool released_walk(PyArrayObject* source, const options& o, Evaluate evaluate) {
    const legendre32::strided_array x = strided_of(source);
    legendre32::run_status status;
    std::ptrdiff_t bad;
    bool complete;
    {
        const released_lock unlocked(o.workers, o.interruptible);
        complete = checked_walk<In>(x, unlocked.how(), evaluate, &status, &bad);
    }
    if (!complete) walk_error<In>(x, status, bad, element_error<In>);
    return complete;
}

// Where the rows of a result lie: row r starts at data + r * row_stride, and point i of a row lies
// i * column elements after its start.
struct rows_in_memory {
    void* data;
    std::size_t row_stride, column;
};

// The result's rows as rows_in_memory when its layout is one: its first `lead` axes taken
// together as the rows (each a whole number of the next one's strides apart), rows and points each
// a single positive multiple of an element apart (C order, Fortran order with one-dimensional x,
// a slice with a step); false for a layout the kernels cannot write straight into.
bool direct_rows(PyArrayObject* result, rows_in_memory* rows, int lead = 1) {
    const npy_intp f = PyArray_ITEMSIZE(result);
    const int ndim = PyArray_NDIM(result);
    const npy_intp* strides = PyArray_STRIDES(result);
    if (reinterpret_cast<std::uintptr_t>(PyArray_DATA(result)) % static_cast<std::uintptr_t>(f) != 0) return false;
    const legendre32::strided_array row_axes = legendre32::make_strided(PyArray_BYTES(result), lead, PyArray_DIMS(result), strides);
    if (row_axes.ndim > 1 || (row_axes.ndim == 1 && (row_axes.strides[0] <= 0 || row_axes.strides[0] % f != 0))) return false;
    const legendre32::strided_array points =
        legendre32::make_strided(PyArray_BYTES(result), ndim - lead, PyArray_DIMS(result) + lead, strides + lead);
    if (points.ndim > 1 || (points.ndim == 1 && (points.strides[0] <= 0 || points.strides[0] % f != 0))) return false;
    rows->data = PyArray_DATA(result);
    rows->row_stride = row_axes.ndim == 1 ? static_cast<std::size_t>(row_axes.strides[0] / f) : 0;
    rows->column = points.ndim == 1 ? static_cast<std::size_t>(points.strides[0] / f) : 1;
    return true;
}

// Rows evaluated straight into the result (any layout direct_rows takes), or into a C-ordered
// staging copy for any other, copied into it after a complete evaluation; evaluate(x, rows, how).
// False with the exception set.
template <class In, class Evaluate>
bool evaluate_rows_into(PyArrayObject* source, PyArrayObject* result, const options& o, Evaluate evaluate, int lead = 1) {
    owned_ref<PyArrayObject> staging;
    rows_in_memory rows;
    if (!direct_rows(result, &rows, lead)) {
        PyArray_Descr* type = PyArray_DESCR(result);
        Py_INCREF(type);  // new_result steals it
        staging.reset(new_result(PyArray_NDIM(result), PyArray_DIMS(result), type));
        if (!staging) return false;
        direct_rows(staging.get(), &rows, lead);
    }
    // A result made here (for the call, or as its staging copy) has no pages yet.
    const bool fresh = o.out == Py_None || staging;
    const std::size_t bytes = static_cast<std::size_t>(PyArray_NBYTES(staging ? staging.get() : result));
    bool complete = released_walk<In>(source, o, [&](const legendre32::strided_array& x, const legendre32::spread& how) {
        if (fresh) {
            const legendre32::run_status touched = legendre32::first_touch(rows.data, bytes, how);
            if (touched != legendre32::run_status::complete) return touched;
        }
        return evaluate(x, rows, how);
    });
    if (complete && staging && PyArray_CopyInto(result, staging.get()) < 0) complete = false;
    return complete;
}

// The plan of order mu up to degree nu, built as build_plan says (a long one interruptibly).
legendre32::run_status planned(const legendre32::spread& how, long mu, long nu, const options& o,
                               std::unique_ptr<legendre32::family_plan>& plan) {
    return legendre32::build_plan(how, legendre32::family_plan::work(mu, nu, o.norm, o.double_results, o.derivatives),
                                  [&](const legendre32::stop_flag* stop) {
                                      plan = std::make_unique<legendre32::family_plan>(mu, nu, o.norm, o.csphase, stop, o.double_results,
                                                                                       o.derivatives);
                                  });
}

// What a call evaluates, each shape its own entry: one degree, every degree |mu| .. nu_max, or
// every (l, m) up to l_max.
enum class call_shape { one_degree, every_degree, every_l_m };

// A call's arguments, the same for every entry: (degree, second, x, out, workers, main_thread,
// norm, csphase, double_results, diff_n, theta), degree being nu, nu_max or l_max, and second the
// order mu, or for every (l, m) whether its rows are m-major.
struct call_arguments {
    call_shape shape;
    long degree = 0, mu = 0;
    bool order_major = false;
    PyArrayObject* x = nullptr;  // borrowed from the caller, never modified
    options o;
    int diff_n = 0;  // derivatives 1 .. diff_n (in theta, with theta) beside the values
    bool theta = false;
};

// The call's arguments as PyArg_ParseTuple reads "llO!OipOppip" (see call_arguments).
struct raw_arguments {
    long degree = 0, second = 0;
    PyArrayObject* x = nullptr;
    PyObject *out = nullptr, *norm = nullptr;  // borrowed
    int workers = 1, main_thread = 0, csphase = 1, double_results = 0, diff_n = 0, theta = 0;
};

// An exact int within [low, high] into *value; false, with nothing set, for anything else.
bool plain_integer(PyObject* object, long low, long high, long* value) {
    if (!PyLong_CheckExact(object)) return false;
    int overflow = 0;
    *value = PyLong_AsLongAndOverflow(object, &overflow);
    return overflow == 0 && *value >= low && *value <= high;  // no error is set either way for an exact int
}

bool plain_bool(PyObject* object, int* value) {
    if (object != Py_True && object != Py_False) return false;
    *value = object == Py_True;
    return true;
}

// The arguments read straight when each is of the plain type the public functions pass (exact
// ints in range, an ndarray, exact bools), which is what the tuple parse would read from them;
// anything else goes through PyArg_ParseTuple, its conversions and its messages. False with the
// exception set.
bool read_arguments(PyObject* const* args, Py_ssize_t count, raw_arguments* r) {
    long workers = 0, diff_n = 0;
    if (count == 11 && plain_integer(args[0], LONG_MIN, LONG_MAX, &r->degree) && plain_integer(args[1], LONG_MIN, LONG_MAX, &r->second) &&
        PyArray_Check(args[2]) && plain_integer(args[4], INT_MIN, INT_MAX, &workers) && plain_bool(args[5], &r->main_thread) &&
        plain_bool(args[7], &r->csphase) && plain_bool(args[8], &r->double_results) && plain_integer(args[9], INT_MIN, INT_MAX, &diff_n) &&
        plain_bool(args[10], &r->theta)) {
        r->x = as_array(args[2]);
        r->out = args[3];
        r->norm = args[6];
        r->workers = static_cast<int>(workers);
        r->diff_n = static_cast<int>(diff_n);
        return true;
    }
    owned_ref<> tuple(PyTuple_New(count));
    if (!tuple) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);  // steals the reference
    }
    // The borrowed arguments stay alive past the tuple: the caller holds them for the call.
    return PyArg_ParseTuple(tuple.get(), "llO!OipOppip", &r->degree, &r->second, &PyArray_Type, &r->x, &r->out, &r->workers,
                            &r->main_thread, &r->norm, &r->csphase, &r->double_results, &r->diff_n, &r->theta) != 0;
}

// The arguments parsed and checked, the degree and order against the shape; false with the
// exception set.
bool parse_call(PyObject* const* args, Py_ssize_t count, call_arguments* c) {
    raw_arguments r;
    if (!read_arguments(args, count, &r)) return false;
    c->degree = r.degree;
    c->x = r.x;
    c->o.out = r.out;
    c->diff_n = r.diff_n;
    PyObject* norm = r.norm;
    const long second = r.second;
    const int workers = r.workers, main_thread = r.main_thread, csphase = r.csphase, double_results = r.double_results,
              theta = r.theta;
    if (workers < 1) {
        PyErr_Format(PyExc_ValueError, "workers must be at least 1 here, got %d", workers);
        return false;
    }
    if (!parse_norm(norm, &c->o.norm)) return false;
    c->o.workers = static_cast<unsigned>(workers);
    c->o.interruptible = main_thread != 0;
    c->o.csphase = csphase != 0;
    c->o.double_results = double_results != 0;
    if (c->diff_n < 0 || c->diff_n > 2) {
        PyErr_Format(PyExc_ValueError, "require diff_n 0, 1 or 2, but got %d", c->diff_n);
        return false;
    }
    c->theta = theta != 0;
    c->o.derivatives = c->diff_n > 0;
    if (c->shape == call_shape::every_l_m) {
        c->order_major = second != 0;
        if (c->degree < 0) {
            PyErr_Format(PyExc_ValueError, "require l_max >= 0, but l_max=%ld", c->degree);
            return false;
        }
        return true;
    }
    // Negative orders are the public functions' alone: the low-level calls keep refusing them
    // with their own message (low_level_call.hpp).
    c->mu = second;
    if (c->degree < 0 || c->mu < -c->degree || c->mu > c->degree) {
        PyErr_Format(PyExc_ValueError, "require -nu <= mu <= nu, but mu=%ld and nu=%ld", c->mu, c->degree);
        return false;
    }
    return true;
}

// The rows of each plane of a call's result, or 0 when their count overflows.
std::uint64_t rows_per_plane(const call_arguments& c) {
    switch (c.shape) {
        case call_shape::one_degree: return 1;
        case call_shape::every_degree: return static_cast<std::uint64_t>(c.degree - (c.mu < 0 ? -c.mu : c.mu)) + 1;
        case call_shape::every_l_m: return legendre32::packed_rows(static_cast<std::uint64_t>(c.degree));
    }
    return 0;
}

// Every entry's body: the result of shape (diff_n + 1,) (with derivatives) + the rows (but for one
// degree) + x.shape, plane 0 the values and then the derivatives, all written by one walk.
PyObject* evaluate_call(PyObject* const* args, Py_ssize_t count, call_shape shape) {
    call_arguments c{};
    c.shape = shape;
    if (!parse_call(args, count, &c)) return nullptr;
    const std::uint64_t per_plane = rows_per_plane(c), planes = static_cast<std::uint64_t>(c.diff_n) + 1;
    std::uint64_t rows = 0;
    if (per_plane == 0 || __builtin_mul_overflow(planes, per_plane, &rows) || rows > static_cast<std::uint64_t>(NPY_MAX_INTP))
        return PyErr_NoMemory();
    npy_intp leading[2];
    int lead = 0;
    if (c.diff_n > 0) leading[lead++] = static_cast<npy_intp>(planes);
    if (shape != call_shape::one_degree) leading[lead++] = static_cast<npy_intp>(per_plane);

    owned_ref<PyArrayObject> x_copy;  // the converted copy, only when x's dtype needs one
    owned_ref<PyArrayObject> result;  // the caller's out, or the new result
    PyArrayObject* source = prepare(c.x, c.o, leading, lead, x_copy, result);
    if (source == nullptr) return nullptr;
    // No points: nothing to plan or evaluate, whatever the degree and order.
    if (PyArray_SIZE(source) == 0) return as_object(result.release());

    const options& o = c.o;
    const bool complete = with_element_types(source, o, [&](auto in, auto out_type) {
        typedef decltype(in) In;
        typedef decltype(out_type) Out;
        if (lead == 0) {  // the values of one degree, into out as it lies
            const legendre32::strided_array out = strided_of(result.get());
            return released_walk<In>(source, o, [&](const legendre32::strided_array& xs, const legendre32::spread& how) {
                std::unique_ptr<legendre32::family_plan> plan;
                const legendre32::run_status built = planned(how, c.mu, c.degree, o, plan);
                if (built != legendre32::run_status::complete) return built;
                return legendre32::evaluate(xs, out, plan->template one_degree<In, Out>(c.degree), plan->steps(), how);
            });
        }
        return evaluate_rows_into<In>(source, result.get(), o, [&](const legendre32::strided_array& xs, const rows_in_memory& rows,
                                                                   const legendre32::spread& how) {
            Out* const data = static_cast<Out*>(rows.data);
            const legendre32::derivative_request request{c.diff_n, c.theta, true, static_cast<std::size_t>(per_plane) * rows.row_stride};
            if (shape == call_shape::every_l_m)
                return legendre32::evaluate_triangle(
                    xs, data, c.degree,
                    c.diff_n > 0 ? legendre32::triangle_derivative_rows<In, Out>(c.degree, o.norm, o.csphase, rows.row_stride,
                                                                                 rows.column, c.order_major, request)
                                 : legendre32::triangle_rows<In, Out>(c.degree, o.norm, o.csphase, rows.row_stride, rows.column,
                                                                      c.order_major),
                    how, rows.column);
            std::unique_ptr<legendre32::family_plan> plan;
            const legendre32::run_status built = planned(how, c.mu, c.degree, o, plan);
            if (built != legendre32::run_status::complete) return built;
            const auto layout = legendre32::row_layout::every_degree(rows.row_stride, rows.column);
            const bool every_degree = shape == call_shape::every_degree;
            return legendre32::evaluate_rows(xs, data,
                                             c.diff_n > 0 ? plan->template derivatives<In, Out>(layout, request, every_degree)
                                                          : plan->template every_degree<In, Out>(layout),
                                             plan->steps(), how, rows.column);
        }, lead);
    });
    if (!complete) return nullptr;
    return as_object(result.release());
}

// _evaluate(nu, mu, ...), _evaluate_all(nu_max, mu, ...) and _evaluate_lm(l_max, order_major, ...),
// the rest as call_arguments says.
// The entries' names, by call_shape.
constexpr const char* entry_names[] = {"_evaluate", "_evaluate_all", "_evaluate_lm"};

// Positional arguments without a tuple (METH_FASTCALL): a one-point call costs about a
// microsecond, and the tuple parse a fifth of it. Keywords are refused as a METH_VARARGS
// function refuses them.
template <call_shape shape>
PyObject* evaluate_body(PyObject* /*self*/, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    if (keywords != nullptr && PyTuple_GET_SIZE(keywords) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", entry_names[static_cast<int>(shape)]);
        return nullptr;
    }
    return evaluate_call(args, count, shape);
}

template <call_shape shape>
PyMethodDef evaluate_entry() {
    PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) =
        guarded<evaluate_body<shape>, PyObject* const*, Py_ssize_t, PyObject*>;
    return {entry_names[static_cast<int>(shape)], reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

// A coefficient or result array of the sums as the driver reads it: a native ndarray of ndim
// axes of float32, float64, complex64 or complex128 (of four, the first the planes of the
// derivatives); false with TypeError or ValueError naming what is wrong.
bool sum_array(PyObject* object, const char* name, int ndim, legendre32::sum_elements* elements) {
    if (!PyArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a numpy.ndarray, not %.200s", name, Py_TYPE(object)->tp_name);
        return false;
    }
    PyArrayObject* array = as_array(object);
    const int type = PyArray_DESCR(array)->type_num;
    if ((type != NPY_FLOAT && type != NPY_DOUBLE && type != NPY_CFLOAT && type != NPY_CDOUBLE) || !PyArray_ISNOTSWAPPED(array)) {
        PyErr_Format(PyExc_TypeError, "%s must have dtype float32, float64, complex64 or complex128, not %S", name,
                     as_object(PyArray_DESCR(array)));
        return false;
    }
    if (PyArray_NDIM(array) != ndim) {
        PyErr_Format(PyExc_ValueError, "%s must have %d axes here, not %d", name, ndim, PyArray_NDIM(array));
        return false;
    }
    elements->data = PyArray_BYTES(array);
    const int first = ndim == 4 ? 1 : 0;
    elements->plane = first == 1 ? PyArray_STRIDE(array, 0) : 0;
    for (int d = 0; d < 3; ++d) elements->stride[d] = d + first < ndim ? PyArray_STRIDE(array, d + first) : 0;
    elements->complex = type == NPY_CFLOAT || type == NPY_CDOUBLE;
    elements->double_precision = type == NPY_DOUBLE || type == NPY_CDOUBLE;
    return true;
}

int sum_type(const legendre32::sum_elements& e) {
    return e.complex ? (e.double_precision ? NPY_CDOUBLE : NPY_CFLOAT) : (e.double_precision ? NPY_DOUBLE : NPY_FLOAT);
}

// The caller's result checked against the dtype and shape the sums give, or a new one made;
// null with the exception set.
PyArrayObject* sum_result(PyObject* out, int ndim, const npy_intp* shape, int type, owned_ref<PyArrayObject>& result) {
    if (out != Py_None) {
        PyArrayObject* given = checked_out(out, ndim, shape, type);
        if (given == nullptr) return nullptr;
        Py_INCREF(out);
        result.reset(given);
        return given;
    }
    if (!allocatable(ndim, shape, 4)) return nullptr;
    result.reset(new_result(ndim, shape, PyArray_DescrFromType(type)));
    return result.get();
}

// The options of the sums after the arrays: workers, main_thread, norm (required), csphase,
// order_major, m_max; l_max and m_max checked. False with the exception set.
bool parse_sum_options(long l_max, long m_max, int workers, int main_thread, PyObject* norm, int csphase, int order_major,
                       options* o, legendre32::sum_call* call) {
    if (workers < 1) {
        PyErr_Format(PyExc_ValueError, "workers must be at least 1 here, got %d", workers);
        return false;
    }
    if (!parse_norm(norm, &o->norm)) return false;
    if (o->norm == legendre32::normalisation::none) {
        PyErr_SetString(PyExc_ValueError, "the sums need a norm (unnormalised values overflow double from order ~150)");
        return false;
    }
    if (l_max < 0 || m_max < 0 || m_max > l_max) {
        PyErr_Format(PyExc_ValueError, "require 0 <= m_max <= l_max, but m_max=%ld and l_max=%ld", m_max, l_max);
        return false;
    }
    o->workers = static_cast<unsigned>(workers);
    o->interruptible = main_thread != 0;
    o->csphase = csphase != 0;
    o->double_results = true;
    *call = legendre32::sum_call{l_max, m_max, o->norm, csphase != 0, order_major != 0, 0};
    return true;
}

// x of the sums: one axis, read as the double steps read it.
PyArrayObject* sum_points(PyArrayObject* x, owned_ref<PyArrayObject>& copy) {
    if (PyArray_NDIM(x) != 1) {
        PyErr_Format(PyExc_ValueError, "x must have one axis, not %d", PyArray_NDIM(x));
        return nullptr;
    }
    return evaluation_source(x, copy, true);
}

// _synthesis(alm, l_max, x, out, workers, main_thread, norm, csphase, order_major, m_max, diff_n,
// theta): alm of shape (sets, (l_max+1)(l_max+2)/2), the result (sets, x.size, m_max+1) of alm's
// dtype, with diff_n > 0 (diff_n + 1, sets, x.size, m_max+1).
PyObject* synthesis_body(PyObject* /*self*/, PyObject* args) {
    PyArrayObject *alm = nullptr, *x = nullptr;
    PyObject *out = nullptr, *norm = nullptr;
    long l_max = 0, m_max = 0;
    int workers = 1, main_thread = 0, csphase = 1, order_major = 0, diff_n = 0, theta = 0;
    if (!PyArg_ParseTuple(args, "O!lO!OipOpplip", &PyArray_Type, &alm, &l_max, &PyArray_Type, &x, &out, &workers, &main_thread, &norm,
                          &csphase, &order_major, &m_max, &diff_n, &theta))
        return nullptr;
    options o;
    legendre32::sum_call call{};
    if (!parse_sum_options(l_max, m_max, workers, main_thread, norm, csphase, order_major, &o, &call)) return nullptr;
    if (diff_n < 0 || diff_n > 2) {
        PyErr_Format(PyExc_ValueError, "require diff_n 0, 1 or 2, but got %d", diff_n);
        return nullptr;
    }
    call.diff_n = diff_n;
    call.theta = theta != 0;
    legendre32::sum_elements coefficients;
    if (!sum_array(as_object(alm), "alm", 2, &coefficients)) return nullptr;
    const std::uint64_t n_lm = legendre32::packed_rows(static_cast<std::uint64_t>(l_max));
    if (n_lm == 0 || static_cast<std::uint64_t>(PyArray_DIM(alm, 1)) != n_lm) {
        PyErr_Format(PyExc_ValueError, "alm must hold (l_max+1)(l_max+2)/2 = %llu coefficients per set for l_max=%ld, not %zd",
                     static_cast<unsigned long long>(n_lm), l_max, static_cast<Py_ssize_t>(PyArray_DIM(alm, 1)));
        return nullptr;
    }
    owned_ref<PyArrayObject> x_copy, result;
    PyArrayObject* source = sum_points(x, x_copy);
    if (source == nullptr) return nullptr;
    // With derivatives, their planes first.
    const npy_intp shape[4] = {static_cast<npy_intp>(diff_n) + 1, PyArray_DIM(alm, 0), PyArray_DIM(source, 0),
                               static_cast<npy_intp>(m_max) + 1};
    const int ndim = diff_n > 0 ? 4 : 3;
    if (sum_result(out, ndim, shape + 4 - ndim, sum_type(coefficients), result) == nullptr) return nullptr;
    legendre32::sum_elements leg;
    sum_array(as_object(result.get()), "out", ndim, &leg);
    call.sets = static_cast<std::size_t>(shape[1]);
    const bool complete = legendre32::with_element_pair(PyArray_DESCR(source)->type_num == NPY_DOUBLE, true, [&](auto in, auto) {
        typedef decltype(in) In;
        return released_walk<In>(source, o, [&](const legendre32::strided_array& xs, const legendre32::spread& how) {
            return legendre32::synthesis_sums<In>(call, xs, coefficients, leg, how);
        });
    });
    if (!complete) return nullptr;
    return as_object(result.release());
}

// _analysis(leg, l_max, x, weights, out, workers, main_thread, norm, csphase, order_major, m_max):
// leg of shape (sets, x.size, m_max+1), weights None or x.size float64, the result (sets,
// (l_max+1)(l_max+2)/2) of leg's dtype.
PyObject* analysis_body(PyObject* /*self*/, PyObject* args) {
    PyArrayObject *leg = nullptr, *x = nullptr;
    PyObject *weights = nullptr, *out = nullptr, *norm = nullptr;
    long l_max = 0, m_max = 0;
    int workers = 1, main_thread = 0, csphase = 1, order_major = 0;
    if (!PyArg_ParseTuple(args, "O!lO!OOipOppl", &PyArray_Type, &leg, &l_max, &PyArray_Type, &x, &weights, &out, &workers, &main_thread,
                          &norm, &csphase, &order_major, &m_max))
        return nullptr;
    options o;
    legendre32::sum_call call{};
    if (!parse_sum_options(l_max, m_max, workers, main_thread, norm, csphase, order_major, &o, &call)) return nullptr;
    legendre32::sum_elements values;
    if (!sum_array(as_object(leg), "leg", 3, &values)) return nullptr;
    owned_ref<PyArrayObject> x_copy, result;
    PyArrayObject* source = sum_points(x, x_copy);
    if (source == nullptr) return nullptr;
    if (PyArray_DIM(leg, 1) != PyArray_DIM(source, 0) || PyArray_DIM(leg, 2) != static_cast<npy_intp>(m_max) + 1) {
        PyErr_Format(PyExc_ValueError, "leg must have %zd points and m_max+1 = %ld orders on its last two axes, not %zd and %zd",
                     static_cast<Py_ssize_t>(PyArray_DIM(source, 0)), m_max + 1, static_cast<Py_ssize_t>(PyArray_DIM(leg, 1)),
                     static_cast<Py_ssize_t>(PyArray_DIM(leg, 2)));
        return nullptr;
    }
    const double* w = nullptr;
    if (weights != Py_None) {
        if (!PyArray_Check(weights) || PyArray_DESCR(as_array(weights))->type_num != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(as_array(weights)) ||
            PyArray_NDIM(as_array(weights)) != 1 || !PyArray_IS_C_CONTIGUOUS(as_array(weights))) {
            PyErr_SetString(PyExc_TypeError, "weights must be a contiguous one-axis float64 numpy.ndarray here");
            return nullptr;
        }
        if (PyArray_DIM(as_array(weights), 0) != PyArray_DIM(source, 0)) {
            PyErr_Format(PyExc_ValueError, "weights must have one weight per point (%zd), not %zd",
                         static_cast<Py_ssize_t>(PyArray_DIM(source, 0)), static_cast<Py_ssize_t>(PyArray_DIM(as_array(weights), 0)));
            return nullptr;
        }
        w = static_cast<const double*>(PyArray_DATA(as_array(weights)));
    }
    const std::uint64_t n_lm = legendre32::packed_rows(static_cast<std::uint64_t>(l_max));
    if (n_lm == 0 || n_lm > static_cast<std::uint64_t>(NPY_MAX_INTP)) return PyErr_NoMemory();
    const npy_intp shape[2] = {PyArray_DIM(leg, 0), static_cast<npy_intp>(n_lm)};
    if (sum_result(out, 2, shape, sum_type(values), result) == nullptr) return nullptr;
    legendre32::sum_elements alm;
    sum_array(as_object(result.get()), "out", 2, &alm);
    call.sets = static_cast<std::size_t>(shape[0]);
    const bool complete = legendre32::with_element_pair(PyArray_DESCR(source)->type_num == NPY_DOUBLE, true, [&](auto in, auto) {
        typedef decltype(in) In;
        return released_walk<In>(source, o, [&](const legendre32::strided_array& xs, const legendre32::spread& how) {
            return legendre32::analysis_sums<In>(call, xs, w, values, alm, how);
        });
    });
    if (!complete) return nullptr;
    return as_object(result.release());
}

// What ran: the kernel variant and why, the variants this CPU supports, the compiler and the
// flags that decide the bits, the pool's current size and the CPUs it keeps to, the workers' spin,
// whether the division-free steps run, the normalisations' names, and what the coefficient cache
// has done (coefficient_cache_now).
PyObject* config_body(PyObject* /*self*/, PyObject* /*args*/) {
    std::size_t count = 0;
    const legendre32::kernel_variant* variants = legendre32::kernel_variants(&count);
    owned_ref<> supported(PyDict_New());
    if (!supported) return nullptr;
    for (std::size_t i = 0; i < count; ++i)
        if (PyDict_SetItemString(supported.get(), variants[i].name, variants[i].supported() ? Py_True : Py_False) < 0)
            return nullptr;
    owned_ref<> norms(PyTuple_New(static_cast<Py_ssize_t>(legendre32::norm_name_count)));
    if (!norms) return nullptr;
    for (std::size_t i = 0; i < legendre32::norm_name_count; ++i) {
        PyObject* name = PyUnicode_FromString(legendre32::norm_names[i].name);
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(norms.get(), static_cast<Py_ssize_t>(i), name);  // steals name
    }
    const legendre32::coefficient_cache_state cache = legendre32::coefficient_cache_now();
    owned_ref<> coefficients(Py_BuildValue("{s:K,s:K,s:K,s:n,s:n,s:l,s:l}", "builds", static_cast<unsigned long long>(cache.builds),
                                           "reuses", static_cast<unsigned long long>(cache.reuses), "declined",
                                           static_cast<unsigned long long>(cache.declined), "held_bytes",
                                           static_cast<Py_ssize_t>(cache.held_bytes), "bound_bytes",
                                           static_cast<Py_ssize_t>(legendre32::coefficient_bytes_bound), "kept_l_max",
                                           cache.kept_l_max, "table_l_max", cache.table_l_max));
    if (!coefficients) return nullptr;
    const legendre32::kernel_variant& in_use = legendre32::best_variant();
    bool spin_ignored = false;
    const long spin_ms = legendre32::worker_spin_ms(&spin_ignored);
    return Py_BuildValue("{s:s,s:s,s:O,s:s,s:s,s:I,s:I,s:l,s:O,s:O,s:O,s:O}", "kernel", in_use.name, "kernel_reason",
                         legendre32::variant_reason(), "variants", supported.get(),
                         "compiler", "GCC " __VERSION__, "flags", LEGENDRE_BUILD_FLAGS, "pool_threads",
                         legendre32::pool_threads(), "pool_threads_kept", legendre32::pool_threads_kept(), "worker_spin_ms",
                         spin_ms, "worker_spin_ignored", spin_ignored ? Py_True : Py_False, "division_free", legendre32::division_free_enabled() && in_use.division_free ? Py_True : Py_False,
                         "norms", norms.get(), "coefficient_cache", coefficients.get());
}

// _use_variant(name): makes the supported kernel variant called name the one every later call uses
// and returns the previous one's name; ValueError when this CPU has no such variant. For the tests,
// which hold every variant to the same bits in one process.
PyObject* use_variant_body(PyObject* /*self*/, PyObject* args) {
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
    evaluate_entry<call_shape::one_degree>(),
    evaluate_entry<call_shape::every_degree>(),
    evaluate_entry<call_shape::every_l_m>(),
    {"_synthesis", guarded<synthesis_body>, METH_VARARGS, nullptr},
    {"_analysis", guarded<analysis_body>, METH_VARARGS, nullptr},
    {"_config", guarded<config_body>, METH_NOARGS, nullptr},
    {"_use_variant", guarded<use_variant_body>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT, "legendre_parallel_ext", nullptr, -1, parallelmethods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_legendre_parallel_ext(void) {
    PyObject* module = with_numpy_api(PyModule_Create(&moduledef));
    if (module != nullptr && !make_aligned_handler()) Py_CLEAR(module);
    return module;
}
