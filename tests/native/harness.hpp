// What the native tests share: bit-for-bit comparison of float32 results and one failure printer,
// which names the case and shows x, got and expected in decimal (%.9g, enough to round-trip a
// float32) and in hex, so a report can be pasted straight into a reproduction.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace harness {

inline std::uint32_t bits_of(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// printf into a std::string, for case descriptions and element names.
__attribute__((format(printf, 1, 2))) inline std::string format(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Counts what failed and prints the first few: a broken kernel fails thousands of values, and the
// first of each case says more than the thousandth.
class report {
public:
    static constexpr int values_shown_per_case = 4;
    static constexpr int values_shown = 20;
    static constexpr int cases_shown = 40;

    // got[i] against expected[i] for i < count, bit for bit. point(i) is the x that value i was
    // computed from; where(i) names the value within the case (a degree, an (l, m), an element).
    template <class Point, class Where>
    bool same_bits(const std::string& context, const float* got, const float* expected, std::size_t count, Point point,
                   Where where) {
        std::size_t differ = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (bits_of(got[i]) == bits_of(expected[i])) continue;
            if (differ++ < values_shown_per_case && values_failed_ < values_shown) {
                const float x = point(i);
                std::printf("FAIL %s, %s: x=%.9g (0x%08x) got=%.9g (0x%08x) expected=%.9g (0x%08x)\n", context.c_str(),
                            where(i).c_str(), static_cast<double>(x), bits_of(x), static_cast<double>(got[i]),
                            bits_of(got[i]), static_cast<double>(expected[i]), bits_of(expected[i]));
                ++values_failed_;
            }
        }
        if (differ == 0) return true;
        fail("%s: %zu of %zu values differ", context.c_str(), differ, count);
        return false;
    }

    // Any other failure, one line.
    __attribute__((format(printf, 2, 3))) void fail(const char* fmt, ...) {
        if (failures_++ < cases_shown) {
            va_list args;
            va_start(args, fmt);
            std::fputs("FAIL ", stdout);
            std::vprintf(fmt, args);
            std::fputc('\n', stdout);
            va_end(args);
        }
    }

    int failures() const { return failures_; }

    // The closing line; the exit status.
    int finish(const char* what, const char* passed) const {
        if (failures_ > cases_shown) std::printf("... and %d more failures\n", failures_ - cases_shown);
        std::printf("%s: %s\n", what, failures_ ? "FAILED" : passed);
        return failures_ ? 1 : 0;
    }

private:
    int failures_ = 0;
    int values_failed_ = 0;
};

}  // namespace harness
