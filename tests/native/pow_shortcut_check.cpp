// Exhaustive proof that the order term's power shortcut gives exactly pow's double: for every
// float32 q in [0, 1] and every order mu in [FIRST, LAST] (default 1..17), with r = sqrt(1 - q),
// root_to_order(r, mu) == pow(r, mu) bit for bit on this machine's C library.
// Usage: pow_shortcut_check [FIRST LAST]
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "reference/unnormalised.hpp"

int main(int argc, char** argv) {
    const long first_mu = argc > 2 ? std::atol(argv[1]) : 1, last_mu = argc > 2 ? std::atol(argv[2]) : 17;
    const std::uint32_t last_bits = 0x3f800000u;  // float32 +0 .. 1.0
    unsigned workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 2;
    int failed = 0;
    for (long mu = first_mu; mu <= last_mu; ++mu) {
        std::atomic<std::uint64_t> differ{0}, via_pow{0};
        std::vector<std::thread> pool;
        for (unsigned w = 0; w < workers; ++w) {
            pool.emplace_back([&, w] {
                std::uint64_t bad = 0;
                for (std::uint64_t b = w; b <= last_bits; b += workers) {
                    const std::uint32_t bits = static_cast<std::uint32_t>(b);
                    float qf;
                    std::memcpy(&qf, &bits, sizeof qf);
                    const double r = std::sqrt(1.0 - static_cast<double>(qf));
                    volatile double exponent = static_cast<double>(mu);  // a real pow call, not folded
                    const double expected = std::pow(r, exponent);
                    const double got = legendre32::root_to_order(r, mu);
                    if (std::memcmp(&got, &expected, sizeof got) != 0) {
                        if (bad++ < 3)
                            std::printf("  mu=%ld q=%a: got %a, pow gives %a\n", mu, static_cast<double>(qf), got, expected);
                    }
                }
                differ += bad;
            });
        }
        for (auto& t : pool) t.join();
        std::printf("mu=%2ld: %u float32 q checked, %llu differ\n", mu, last_bits + 1,
                    static_cast<unsigned long long>(differ.load()));
        std::fflush(stdout);
        if (differ) failed = 1;
    }
    return failed;
}
