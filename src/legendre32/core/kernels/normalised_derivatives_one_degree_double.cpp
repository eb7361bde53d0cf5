// The normalised derivatives of one degree, float64 results (kernels/normalised_derivatives_part.hpp).
#define LEGENDRE_DERIVATIVES_EVERY_DEGREE false
#define LEGENDRE_DERIVATIVES_RESULT double
#include "kernels/normalised_derivatives_part.hpp"
