"""What every benchmark here shares: medians of repeated runs and the name of the CPU they ran on."""

from __future__ import annotations

import os
import platform
import statistics
import time


def median_seconds(fn, repeat: int) -> float:
    start = time.perf_counter()
    fn()  # warm up
    once = time.perf_counter() - start
    # Fast calls get more runs (up to about half a second) so that one noisy run moves the median less.
    if once < 0.02:
        repeat = max(repeat, min(101, int(0.5 / max(once, 1e-6))))
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def cpu_name() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def machine() -> str:
    """The CPU and the core count, for the first line of every table."""
    return f"{cpu_name()}, {os.cpu_count()} cores"
