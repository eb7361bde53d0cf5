// Exhaustive proof that the order-one shortcut is exact: for every float32 q in [0, 1],
// pow(sqrt(1 - q), 1.0) equals sqrt(1 - q) bit for bit, on this machine's C library.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#include <atomic>

int main() {
    const std::uint32_t first = 0x00000000u, last = 0x3f800000u;  // +0 .. 1.0 as float32 bits
    unsigned workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 2;
    std::atomic<std::uint64_t> mismatches{0}, checked{0};
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            std::uint64_t bad = 0, seen = 0;
            for (std::uint64_t b = first + w; b <= last; b += workers) {
                std::uint32_t bits = static_cast<std::uint32_t>(b);
                float qf;
                std::memcpy(&qf, &bits, sizeof qf);
                double r = std::sqrt(1.0 - static_cast<double>(qf));
                volatile double one = 1.0;  // keep the compiler from folding pow(r, 1.0) away
                double t = std::pow(r, one);
                if (std::memcmp(&t, &r, sizeof t) != 0) ++bad;
                ++seen;
            }
            mismatches += bad;
            checked += seen;
        });
    }
    for (auto& t : pool) t.join();
    std::printf("pow(sqrt(1-q), 1) == sqrt(1-q): %llu float32 q in [0, 1] checked, %llu differ\n",
                static_cast<unsigned long long>(checked.load()), static_cast<unsigned long long>(mismatches.load()));
    return mismatches ? 1 : 0;
}
