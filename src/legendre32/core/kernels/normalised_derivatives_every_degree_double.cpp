// The normalised derivatives of every degree up to the last, float64 results (kernels/normalised_derivatives_part.hpp).
#define LEGENDRE_DERIVATIVES_EVERY_DEGREE true
#define LEGENDRE_DERIVATIVES_RESULT double
#include "kernels/normalised_derivatives_part.hpp"
