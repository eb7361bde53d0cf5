// The floating-point environment the arithmetic is defined in: round to nearest, no flush to zero,
// no denormals-are-zero, every exception masked. A caller (or a library it loaded) may have set
// another rounding mode or flush-to-zero on its thread, and pool threads inherit whatever their
// creator had; every stretch of evaluation therefore runs under this guard, which puts the
// thread's own state back afterwards. On x86-64 all of the arithmetic is SSE, so only MXCSR
// matters; its sticky exception flags are left as the caller had them plus what the work raised.
#pragma once

#if !(defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__)))
#include <cfenv>
#endif

namespace legendre32 {

class default_fp_environment {
public:
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
    default_fp_environment() : saved_(__builtin_ia32_stmxcsr()) {
        if ((saved_ & ~flag_bits) != default_control) __builtin_ia32_ldmxcsr(default_control | (saved_ & flag_bits));
    }
    ~default_fp_environment() {
        if ((saved_ & ~flag_bits) != default_control) __builtin_ia32_ldmxcsr(saved_ | (__builtin_ia32_stmxcsr() & flag_bits));
    }

private:
    static constexpr unsigned default_control = 0x1f80;  // all exceptions masked, nearest, no FTZ/DAZ
    static constexpr unsigned flag_bits = 0x3f;
    unsigned saved_;
#else
    default_fp_environment() {
        std::fegetenv(&saved_);
        std::fesetenv(FE_DFL_ENV);
    }
    ~default_fp_environment() { std::fesetenv(&saved_); }

private:
    std::fenv_t saved_;
#endif

public:
    default_fp_environment(const default_fp_environment&) = delete;
    default_fp_environment& operator=(const default_fp_environment&) = delete;
};

}  // namespace legendre32
