// The normalised derivatives of one degree, float32 results (kernels/normalised_derivatives_part.hpp).
#define LEGENDRE_DERIVATIVES_EVERY_DEGREE false
#define LEGENDRE_DERIVATIVES_RESULT float
#include "kernels/normalised_derivatives_part.hpp"
