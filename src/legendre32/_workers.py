"""The ``workers=`` rule, as in ``scipy.fft``: a per-thread default set by :func:`set_workers`,
positive counts, and negative counts that count back from the CPUs this process may run on
(``os.sched_getaffinity``, where the platform has it; ``os.cpu_count()`` elsewhere)."""

from __future__ import annotations

import contextlib
import contextvars
import operator
import os
import time
from typing import Iterator, Optional, SupportsIndex

__all__ = ["set_workers", "get_workers"]

# A context variable: each thread (and each asyncio task) starts from 1 and sees only its own
# set_workers blocks.
_default_workers: contextvars.ContextVar[int] = contextvars.ContextVar("legendre32_workers", default=1)

# Threads one call may ask the pool for; the pool itself caps what it makes.
_MAX_WORKERS = 1 << 16


# os.cpu_count() reads a file under /sys on every call (microseconds, as much as a small
# evaluation costs); the machine's count does not change while the process runs.
_CPU_COUNT = os.cpu_count() or 1


# The CPUs this process may run on and when that was read: the affinity mask can change
# (taskset, os.sched_setaffinity, a container's cpuset), but reading it costs about a microsecond,
# as much as a small call's evaluation, so a count younger than half a second is reused.
_AFFINITY_TTL = 0.5
_affinity_count = 0
_affinity_read = -_AFFINITY_TTL - 1.0  # time.monotonic() of the reading


def _cpu_count() -> int:
    global _affinity_count, _affinity_read
    if not hasattr(os, "sched_getaffinity"):
        return _CPU_COUNT
    now = time.monotonic()
    if now - _affinity_read > _AFFINITY_TTL:
        _affinity_count = len(os.sched_getaffinity(0)) or 1
        _affinity_read = now
    return _affinity_count


def resolve_workers(workers: Optional[SupportsIndex]) -> int:
    """The thread count a call uses: None -> the current default, n > 0 -> n, -1 -> every CPU this
    process may use, -2 -> all but one, ...; 0 or fewer than minus that count is a ValueError."""
    if workers is None:
        return _default_workers.get()
    count = operator.index(workers)
    if count == 0:
        raise ValueError("workers must not be zero")
    if count < 0:
        cores = _cpu_count()
        if count < -cores:
            raise ValueError(f"workers value out of range; got {count}, must not be less than {-cores}")
        count = cores + 1 + count
    return min(count, _MAX_WORKERS)


def get_workers() -> int:
    """The default number of workers in the current thread (1 unless :func:`set_workers` is active)."""
    return _default_workers.get()


@contextlib.contextmanager
def set_workers(workers: SupportsIndex) -> Iterator[None]:
    """Context manager: the default ``workers`` of legendre32's functions in this thread.

    >>> import legendre32, numpy as np
    >>> with legendre32.set_workers(-1):      # every core, for calls without workers=
    ...     p = legendre32.legendre(200, 5, np.zeros(10**6, np.float32))
    """
    token = _default_workers.set(resolve_workers(workers))
    try:
        yield
    finally:
        _default_workers.reset(token)
