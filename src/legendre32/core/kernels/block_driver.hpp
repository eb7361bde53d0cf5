// The block driver of the kernels that run one recurrence per point: full blocks straight from x,
// the tail as one zero-padded block, and of each result row only the lanes of real points stored;
// one row (the last degree) or every degree by a row layout. Included by kernels/per_target_unit.hpp
// inside the target's namespace after kernels/target.hpp: the vector types it stores differ by
// target, and each target keeps its own copy.
#pragma once

// double_lanes points of x as double lanes: a float32 x converted (exact), a float64 one as it is.
inline vdouble load_lanes(const float* x) {
    vfloat_half xf;
    std::memcpy(&xf, x, sizeof xf);
    return __builtin_convertvector(xf, vdouble);
}
inline vdouble load_lanes(const double* x) {
    vdouble xd;
    std::memcpy(&xd, x, sizeof xd);
    return xd;
}

// count vectors of double lanes from count * double_lanes points of x.
template <int count, class In>
[[gnu::always_inline]] inline void load_block(const In* x, vdouble (&xs)[count]) {
#pragma GCC unroll 16
    for (int v = 0; v < count; ++v) xs[v] = load_lanes(x + v * double_lanes);
}

// Where a block's results (of element type Out, float or double) go: only the last degree (one
// row, no layout), or every degree from mu on, row k (degree mu + k) starting layout->offset(k)
// elements after out. Only the first `valid` lanes are written, so a padded tail never spills
// past the caller's rows. flipped: every value's sign bit is flipped on its way out (NaN
// included), for the relations that only change a sign (a negative order of odd m, an odd
// order without the phase), so that no pass over the result follows the kernel.
template <class Out>
struct block_rows_of {
    Out* out;
    const row_layout* layout;
    std::size_t valid;
    bool flipped = false;

    // Row k from a block's vectors of results, in lane order.
    template <class vector, int count>
    void store_row(std::uint64_t k, const vector (&v)[count]) const {
        if (!flipped) return store_as_is(k, v);
        typedef typename std::conditional<sizeof(Out) == 4, std::uint32_t, std::uint64_t>::type bits_type;
        typedef bits_type vbits __attribute__((vector_size(sizeof(vector))));
        vector negated[count];
#pragma GCC unroll 16
        for (int j = 0; j < count; ++j) {
            vbits bits;
            std::memcpy(&bits, &v[j], sizeof bits);
            bits ^= bits_type(1) << (8 * sizeof(Out) - 1);
            std::memcpy(&negated[j], &bits, sizeof bits);
        }
        store_as_is(k, negated);
    }

    template <class vector, int count>
    [[gnu::always_inline]] void store_as_is(std::uint64_t k, const vector (&v)[count]) const {
        constexpr int per_vector = static_cast<int>(sizeof(vector) / sizeof(Out));
        Out* row = out + (layout != nullptr ? layout->offset(k) : 0);
        if (layout != nullptr && layout->column != 1) {  // a row whose points are spread apart
            Out staged[per_vector * count];
            for (int j = 0; j < count; ++j) store_vector(staged + j * per_vector, v[j]);
            for (std::size_t i = 0; i < valid; ++i) row[i * layout->column] = staged[i];
        } else if (valid == static_cast<std::size_t>(per_vector * count)) {
#pragma GCC unroll 16
            for (int j = 0; j < count; ++j) store_vector(row + j * per_vector, v[j]);
        } else {
            Out staged[per_vector * count];
            for (int j = 0; j < count; ++j) store_vector(staged + j * per_vector, v[j]);
            std::memcpy(row, staged, valid * sizeof(Out));
        }
    }

    // The same rows in the plane `offset` elements further on.
    [[gnu::always_inline]] block_rows_of plane(std::size_t offset) const { return {out + offset, layout, valid, flipped}; }
    // The same rows, flipped or not.
    [[gnu::always_inline]] block_rows_of signed_by(bool flip) const { return {out, layout, valid, flip}; }

    // By value: taking the address of the caller's running terms would keep them in memory
    // through the whole recurrence instead of in registers.
    template <class vector>
    static void store_vector(Out* p, vector v) {
        std::memcpy(p, &v, sizeof v);
    }
};
typedef block_rows_of<float> block_rows;

// run_block(x of `block` points, rows) over x[0..n), x of element type In. Lanes never mix, so
// the padding of the tail cannot change the bits of the valid ones.
template <int block, class In, class Out, class block_function>
void run_blocks(const In* x, Out* out, std::size_t n, const row_layout* layout, const block_function& run_block) {
    const std::size_t column = layout != nullptr ? layout->column : 1;
    std::size_t i = 0;
    for (; i + block <= n; i += block) run_block(x + i, block_rows_of<Out>{out + i * column, layout, block});
    if (i < n) {
        In x_pad[block] = {};
        std::memcpy(x_pad, x + i, (n - i) * sizeof(In));
        run_block(x_pad, block_rows_of<Out>{out + i * column, layout, n - i});
    }
}
