// A strided N-d array of float32 or float64 elements seen as one run of elements in logical
// row-major order (last index fastest), so that any worker can read or write any range of logical
// indices on its own: no Python, no NumPy iterator (which is limited to 32 dimensions and is a
// Python object).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace legendre32 {

constexpr int max_dims = 64;  // NumPy 2's limit (NumPy 1.x allows 32)

struct strided_array {
    char* data;
    int ndim;  // after coalescing: 0 for one element, 1 for any contiguous array
    std::ptrdiff_t shape[max_dims];
    std::ptrdiff_t strides[max_dims];  // in bytes
    std::ptrdiff_t size;
};

// Length-1 dimensions are dropped and neighbours whose strides chain are merged, in logical order,
// so the common layouts (contiguous, a stride-k slice of one) become a single dimension.
inline strided_array make_strided(char* data, int ndim, const std::ptrdiff_t* shape, const std::ptrdiff_t* strides) {
    strided_array a;
    a.data = data;
    a.ndim = 0;
    a.size = 1;
    for (int d = 0; d < ndim; ++d) a.size *= shape[d];
    if (a.size == 0) return a;
    for (int d = 0; d < ndim; ++d) {
        if (shape[d] == 1) continue;
        if (a.ndim > 0 && a.strides[a.ndim - 1] == shape[d] * strides[d]) {
            a.shape[a.ndim - 1] *= shape[d];
            a.strides[a.ndim - 1] = strides[d];
        } else {
            a.shape[a.ndim] = shape[d];
            a.strides[a.ndim] = strides[d];
            ++a.ndim;
        }
    }
    return a;
}

// A position in a strided_array, moved forward through runs of its last dimension.
class strided_cursor {
public:
    strided_cursor(const strided_array& a, std::ptrdiff_t start) : a_(a), at_(a.data) {
        for (int d = a.ndim - 1; d >= 0; --d) {
            index_[d] = start % a.shape[d];
            start /= a.shape[d];
            at_ += index_[d] * a.strides[d];
        }
    }

    // Elements left in the current run of the last dimension, its stride, and its first address.
    std::ptrdiff_t run_left() const { return a_.ndim == 0 ? 1 : a_.shape[a_.ndim - 1] - index_[a_.ndim - 1]; }
    std::ptrdiff_t run_stride() const { return a_.ndim == 0 ? 0 : a_.strides[a_.ndim - 1]; }
    char* address() const { return at_; }

    void advance(std::ptrdiff_t count) {  // count <= run_left()
        if (a_.ndim == 0) return;
        const int last = a_.ndim - 1;
        index_[last] += count;
        at_ += count * a_.strides[last];
        for (int d = last; d > 0 && index_[d] == a_.shape[d]; --d) {
            at_ -= a_.shape[d] * a_.strides[d];
            index_[d] = 0;
            ++index_[d - 1];
            at_ += a_.strides[d - 1];
        }
    }

    // The next count elements as contiguous values of the array's element type T: in place when
    // they lie contiguous and aligned in the array, else copied into buffer. Moves past them.
    // The array carries no type of its own: the caller's T must be its element type.
    template <class T>
    const T* read(std::ptrdiff_t count, T* buffer) {
        if (contiguous_run<T>(count)) {
            const T* p = reinterpret_cast<const T*>(at_);
            advance(count);
            return p;
        }
        for (std::ptrdiff_t done = 0; done < count;) {
            const std::ptrdiff_t n = run_left() < count - done ? run_left() : count - done;
            const std::ptrdiff_t stride = run_stride();
            const char* p = at_;
            for (std::ptrdiff_t i = 0; i < n; ++i) std::memcpy(&buffer[done + i], p + i * stride, sizeof(T));
            advance(n);
            done += n;
        }
        return buffer;
    }

    // Where the next count results can be written directly, or null when they must be staged
    // and handed to write().
    template <class T = float>
    T* direct(std::ptrdiff_t count) const {
        return contiguous_run<T>(count) ? reinterpret_cast<T*>(at_) : nullptr;
    }

    template <class T>
    void write(const T* values, std::ptrdiff_t count) {
        for (std::ptrdiff_t done = 0; done < count;) {
            const std::ptrdiff_t n = run_left() < count - done ? run_left() : count - done;
            const std::ptrdiff_t stride = run_stride();
            char* p = at_;
            for (std::ptrdiff_t i = 0; i < n; ++i) std::memcpy(p + i * stride, &values[done + i], sizeof(T));
            advance(n);
            done += n;
        }
    }

private:
    template <class T>
    bool contiguous_run(std::ptrdiff_t count) const {
        return (run_stride() == static_cast<std::ptrdiff_t>(sizeof(T)) || count == 1) && count <= run_left() &&
               reinterpret_cast<std::uintptr_t>(at_) % alignof(T) == 0;
    }

    const strided_array& a_;
    char* at_;
    std::ptrdiff_t index_[max_dims];
};

}  // namespace legendre32
