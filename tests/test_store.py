"""The triangle's results reach out= by whichever stores its rows allow: streaming stores of whole
vectors, of 16-byte pieces where a row piece starts and ends only on those, staged runs elsewhere,
plain stores with the last points' vector masked into a result too small to stream. Every start
in the buffer gives the bits of the points' single calls, with nothing written outside the rows."""

import numpy as np
import pytest

import legendre32

# Points with lanes scaled from low orders on (next to the poles) and under the compensated
# steps, beside uniform ones.
X = np.concatenate([[0.99999, -0.9995, 0.97, 0.0], np.random.default_rng(31).uniform(-1, 1, 96)])


def single_calls(l_max, x, norm, dtype, layout):
    return np.hstack([legendre32.legendre_lm(l_max, x[i:i + 1], norm=norm, dtype=dtype, layout=layout)
                      for i in range(x.size)])


# Results of 16 MiB and more are streamed: 100 points (rows of 16-byte pieces at best), 16 (whole
# vectors) and 37 (float32 rows of 148 bytes: staged); and a result far below that size.
@pytest.mark.parametrize("l_max,points,dtype", [(290, 100, np.float32), (205, 100, np.float64), (725, 16, np.float32),
                                                (480, 37, np.float32), (40, 100, np.float32), (40, 37, np.float64)])
def test_every_start_of_out_gets_the_single_calls_bits(variant, l_max, points, dtype):
    x = X[:points]
    rows = (l_max + 1) * (l_max + 2) // 2
    for norm, layout in (("4pi", "l"), ("schmidt", "m")):
        expected = single_calls(l_max, x, norm, dtype, layout)
        for offset in range(16):
            buffer = np.full(rows * points + 32, 7.0, dtype)
            out = buffer[offset:offset + rows * points].reshape(rows, points)
            legendre32.legendre_lm(l_max, x, norm=norm, dtype=dtype, layout=layout, out=out, workers=1 + offset % 3)
            assert np.array_equal(out.view(np.uint8), expected.view(np.uint8)), (variant, norm, layout, offset)
            assert (buffer[:offset] == 7).all() and (buffer[offset + rows * points:] == 7).all(), (variant, offset)
