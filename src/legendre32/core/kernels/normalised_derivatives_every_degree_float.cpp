// The normalised derivatives of every degree up to the last, float32 results (kernels/normalised_derivatives_part.hpp).
#define LEGENDRE_DERIVATIVES_EVERY_DEGREE true
#define LEGENDRE_DERIVATIVES_RESULT float
#include "kernels/normalised_derivatives_part.hpp"
