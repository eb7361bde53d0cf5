// The division-free quotient q = fma(a, yd, RN(a * yld)) equals RN(a / d), the IEEE float32
// quotient, bit for bit, for every float32 a with |a| >= 2^-64 (±inf and NaN included) and every
// integer divisor 2 <= d <= 2^20. Why:
//
// 1. yd + yld is close to 1/d: 1 - d*yd is exact (yd has 24 significant bits, d at most 21, and the
//    product lies within an ulp of 1), and yld rounds (1 - d*yd)/d = 1/d - yd, which is positive
//    and at most ulp(yd) <= 2^-23 / d, to 24 bits; so |yd + yld - 1/d| <= 2^-24 * yld <= 2^-47 / d.
// 2. The value the fma rounds, a*yd + RN(a*yld), is within |a*yld| * 2^-24 + |a| * 2^-47 / d of a/d
//    (the one rounding of a*yld, plus step 1): within |a/d| * 2^-46 in all. If a*yld falls below
//    float32's normal range its rounding adds at most 2^-150 more; |a| >= 2^-64 keeps that below
//    the bound of step 3 for every d <= 2^20.
// 3. The fma rounds that value once; it gives RN(a/d) unless a rounding boundary m (a midpoint
//    between two float32 around a/d, of exponent e) lies between it and a/d. But a - m*d is then a
//    non-zero multiple of 2^(e-24) (m is an odd multiple of 2^(e-24), and a = m*d exactly would
//    need a significand of 25 bits or more for a, the 25-bit odd significand of m times d), so
//    |a/d - m| >= 2^(e-24) / d, while the error of step 2 is at most 2^(e+1) * 2^-46 = 2^(e-45),
//    smaller than 2^(e-24) / d whenever d < 2^21.
// So no boundary can lie between them, and both round to the same float32. ±0 and tiny a are left
// to division by the kernels' guard; ±inf and NaN pass through both the same way.
// tests/native/division_free_check.cpp compares the two for every float32 a and every d in 2..4096.
#include "reference/reciprocal.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <pthread.h>

namespace legendre32 {

reciprocal reciprocal_of(std::uint32_t d) {
    const double dd = static_cast<double>(d);
    // yd * d is exact in double (24 + 21 bits), so these comparisons are exact.
    float yd = static_cast<float>(1.0 / dd);
    while (static_cast<double>(yd) * dd >= 1.0) yd = std::nextafter(yd, 0.0f);
    for (float up = std::nextafter(yd, 1.0f); static_cast<double>(up) * dd < 1.0; up = std::nextafter(yd, 1.0f)) yd = up;
    const float df = static_cast<float>(d);
    const float missing = std::fma(-df, yd, 1.0f);  // 1 - d*yd, exact
    return {yd, missing / df};
}

namespace {

// Guards the table's growth. A child forked while another thread grows the table would inherit
// the mutex locked by a thread it does not have, so the child makes a fresh one: entries up to
// `filled` were complete before it was published, and whatever lay beyond it is filled again.
std::mutex* growth = new std::mutex;
void fresh_growth_mutex_in_child() { growth = new std::mutex; }  // the inherited one is leaked
const int fork_handler_registered = pthread_atfork(nullptr, nullptr, fresh_growth_mutex_in_child);

// Zero-initialised static storage: its 8 MB of pages are touched only as far as it is filled.
reciprocal table[division_free_max_divisor + 1];
std::atomic<std::uint32_t> filled{1};                          // entries 2..filled hold their constants

}  // namespace

bool division_free_enabled() {
    static const bool enabled = [] {
        const char* setting = std::getenv("LEGENDRE32_DIVISION_FREE");
        return setting == nullptr || std::strcmp(setting, "0") != 0;
    }();
    return enabled;
}

const reciprocal* reciprocal_table(std::uint32_t max_divisor) {
    if (filled.load(std::memory_order_acquire) < max_divisor) {
        (void)fork_handler_registered;
        std::lock_guard<std::mutex> lock(*growth);
        const std::uint32_t from = filled.load(std::memory_order_relaxed);
        // Grow by at least 4096 entries so that many calls of rising degree fill it in few steps.
        std::uint32_t to = max_divisor > from + 4096 ? max_divisor : from + 4096;
        if (to > division_free_max_divisor) to = static_cast<std::uint32_t>(division_free_max_divisor);
        for (std::uint32_t d = from + 1; d <= to; ++d) table[d] = reciprocal_of(d);
        if (to > from) filled.store(to, std::memory_order_release);
    }
    return table;
}

}  // namespace legendre32
