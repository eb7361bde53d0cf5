// The element types of a call: x as float32 or float64, results as either, in every pairing.
// These two lists are the only place that names them. The variant record's kernels, the explicit
// instantiations of every kernel, walk and plan, the bindings' choice from the arrays' dtypes and
// the native tests all expand them, so that no pairing can be compiled, dispatched or tested in
// one place and left out of another.
#pragma once

#include <type_traits>

#include "common/target_local.hpp"

// X(In) for each element type of x.
#define LEGENDRE_FOR_EACH_X_ELEMENT(X) X(float) X(double)
// X(In, Out) for each pairing of x's element type In with the result's element type Out.
#define LEGENDRE_FOR_EACH_ELEMENT_PAIR(X) X(float, float) X(float, double) X(double, float) X(double, double)

namespace legendre32 {

LEGENDRE_TARGET_LOCAL_BEGIN

// The pair list is the x list with itself: each pair once (a second one would be a second field
// and instantiation of the same name, which does not compile), both members from the x list, and
// as many pairs as that product has.
template <class T>
constexpr bool listed_x_element() {
#define LEGENDRE_LISTED(A) || std::is_same<T, A>::value
    return false LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_LISTED);
#undef LEGENDRE_LISTED
}
#define LEGENDRE_COUNT(...) +1
#define LEGENDRE_MEMBERS(A, B) &&listed_x_element<A>() && listed_x_element<B>()
static_assert(true LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_MEMBERS) &&
                  (0 LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_COUNT)) ==
                      (0 LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_COUNT)) * (0 LEGENDRE_FOR_EACH_X_ELEMENT(LEGENDRE_COUNT)),
              "the pair list is every x element type with every result element type");
#undef LEGENDRE_MEMBERS
#undef LEGENDRE_COUNT

// evaluate(In{}, Out{}) for the pair whose x is float64 exactly when double_x and whose results
// are float64 exactly when double_results.
template <class Evaluate>
auto with_element_pair(bool double_x, bool double_results, Evaluate&& evaluate) -> decltype(evaluate(float{}, float{})) {
#define LEGENDRE_PAIR(In, Out) \
    if (double_x == std::is_same<In, double>::value && double_results == std::is_same<Out, double>::value) return evaluate(In{}, Out{});
    LEGENDRE_FOR_EACH_ELEMENT_PAIR(LEGENDRE_PAIR)
#undef LEGENDRE_PAIR
    __builtin_unreachable();  // every pairing is listed (the assertion above)
}

LEGENDRE_TARGET_LOCAL_END

}  // namespace legendre32
