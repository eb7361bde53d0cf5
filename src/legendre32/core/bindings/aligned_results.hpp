// Fresh results that start on a cache line. A large array from NumPy's own allocator starts 16
// bytes past one (malloc's header in front of an mmap'd block), which keeps the kernels' streaming
// stores (whole aligned vectors) off every row but an aligned out=. While this module makes a
// result of at least aligned_result_bytes, NumPy's data-memory handler in the calling context is
// one that takes each block from NumPy's default allocator (its huge-page advice and small-block
// cache included) with room to start the data on a 64-byte boundary. The array keeps a reference
// to the handler it was made with, so it reallocates and frees through it (owndata stays true)
// whatever handler is current then. A handler the caller installed (to trace memory, say) is left
// in place and takes the result as it takes any other: only NumPy's default one is stood in for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bindings/numpy_call.hpp"

namespace {

constexpr std::size_t result_alignment = 64;  // a cache line, and an AVX-512 vector
// Smaller results are written from the caches, where the two handler swaps (context-variable
// writes) would cost more than the stores gain.
constexpr std::size_t aligned_result_bytes = std::size_t(64) << 10;

// In front of each aligned block: where the underlying block starts, and the size asked for.
struct block_header {
    std::size_t offset;  // from the underlying block's start to the aligned data
    std::size_t size;
};
constexpr std::size_t block_padding = sizeof(block_header) + result_alignment - 1;

// The allocator every aligned block comes from: NumPy's default one, read at module load.
const PyDataMemAllocator* underlying_allocator = nullptr;

block_header* header_of(void* data) { return static_cast<block_header*>(data) - 1; }

// Where the data of an underlying block starts: the first 64-byte boundary with room for the
// header before it.
char* aligned_start(void* raw) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(block_header);
    return reinterpret_cast<char*>((start + result_alignment - 1) / result_alignment * result_alignment);
}

// The data of an underlying block of size + block_padding bytes, its header filled in.
void* aligned_in(void* raw, std::size_t size) {
    if (raw == nullptr) return nullptr;
    char* data = aligned_start(raw);
    *header_of(data) = block_header{static_cast<std::size_t>(data - static_cast<char*>(raw)), size};
    return data;
}

void* aligned_malloc(void* /*ctx*/, std::size_t size) {
    if (size > SIZE_MAX - block_padding) return nullptr;
    return aligned_in(underlying_allocator->malloc(underlying_allocator->ctx, size + block_padding), size);
}

void* aligned_calloc(void* /*ctx*/, std::size_t count, std::size_t element) {
    std::size_t size = 0;
    if (__builtin_mul_overflow(count, element, &size) || size > SIZE_MAX - block_padding) return nullptr;
    return aligned_in(underlying_allocator->calloc(underlying_allocator->ctx, size + block_padding, 1), size);
}

void aligned_free(void* /*ctx*/, void* data, std::size_t /*size*/) {
    if (data == nullptr) return;
    const block_header header = *header_of(data);
    underlying_allocator->free(underlying_allocator->ctx, static_cast<char*>(data) - header.offset, header.size + block_padding);
}

void* aligned_realloc(void* ctx, void* data, std::size_t size) {
    if (data == nullptr) return aligned_malloc(ctx, size);
    if (size > SIZE_MAX - block_padding) return nullptr;
    const block_header header = *header_of(data);
    char* raw = static_cast<char*>(underlying_allocator->realloc(underlying_allocator->ctx, static_cast<char*>(data) - header.offset,
                                                                 size + block_padding));
    if (raw == nullptr) return nullptr;  // the old block stands, as with realloc
    // The new block may lie at another offset from a cache line: the data moves to its boundary
    // first, and the header, which may lie where the data did, is written after.
    const std::size_t kept = header.size < size ? header.size : size;
    char* moved = raw + header.offset;
    char* aligned = aligned_start(raw);
    if (aligned != moved) std::memmove(aligned, moved, kept);
    return aligned_in(raw, size);
}

PyDataMem_Handler aligned_handler = {
    "legendre32_aligned_results", 1, {nullptr, aligned_malloc, aligned_calloc, aligned_realloc, aligned_free},
};

// The capsule NumPy takes the handler in, made at module load and never released (every array
// made with it holds a reference too).
PyObject* aligned_handler_capsule = nullptr;

// At module load, after NumPy's API table: false with the exception set.
bool make_aligned_handler() {
    const auto* fallback = static_cast<const PyDataMem_Handler*>(PyCapsule_GetPointer(PyDataMem_DefaultHandler, "mem_handler"));
    if (fallback == nullptr) return false;
    underlying_allocator = &fallback->allocator;
    aligned_handler_capsule = PyCapsule_New(&aligned_handler, "mem_handler", nullptr);
    return aligned_handler_capsule != nullptr;
}

// The pending exception, taken aside for the scope and set again at its end (unless another has
// been set meanwhile, which then stands).
class held_exception {
public:
#if PY_VERSION_HEX >= 0x030C0000
    held_exception() : value_(PyErr_GetRaisedException()) {}
    ~held_exception() {
        if (value_ != nullptr && !PyErr_Occurred()) PyErr_SetRaisedException(value_);
        else Py_XDECREF(value_);
    }

private:
    PyObject* value_;
#else
    held_exception() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~held_exception() {
        if (type_ != nullptr && !PyErr_Occurred()) PyErr_Restore(type_, value_, traceback_);
        else Py_XDECREF(type_), Py_XDECREF(value_), Py_XDECREF(traceback_);
    }

private:
    PyObject *type_, *value_, *traceback_;
#endif

public:
    held_exception(const held_exception&) = delete;
    held_exception& operator=(const held_exception&) = delete;
};

// A new uninitialised array as PyArray_Empty makes it (steals type), starting on a 64-byte
// boundary when it is large and NumPy's default handler is the current one. Null with the
// exception set.
PyArrayObject* new_result(int ndim, const npy_intp* shape, PyArray_Descr* type) {
    npy_intp count = 1;
    for (int d = 0; d < ndim; ++d) count *= shape[d];  // allocatable() has bounded the product
    if (static_cast<std::size_t>(count) * static_cast<std::size_t>(PyDataType_ELSIZE(type)) < aligned_result_bytes) {
        PyObject* made = PyArray_Empty(ndim, const_cast<npy_intp*>(shape), type, 0);
        if (made == nullptr) ensure_memory_error();
        return as_array(made);
    }
    owned_ref<> current(PyDataMem_GetHandler());
    if (!current) return Py_DECREF(type), nullptr;
    const bool stand_in = current.get() == PyDataMem_DefaultHandler;
    owned_ref<> previous(stand_in ? PyDataMem_SetHandler(aligned_handler_capsule) : nullptr);
    if (stand_in && !previous) return Py_DECREF(type), nullptr;
    owned_ref<> made(PyArray_Empty(ndim, const_cast<npy_intp*>(shape), type, 0));
    if (!made) ensure_memory_error();
    // Back to the caller's handler whatever became of the array; the array's exception, if any,
    // is held aside meanwhile and comes first.
    if (stand_in) {
        const held_exception held;
        owned_ref<> ours(PyDataMem_SetHandler(previous.get()));
        if (!ours) return nullptr;  // the array, if made, goes with its reference
    }
    return as_array(made.release());
}

}  // namespace
