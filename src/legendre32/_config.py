"""What ran: the kernel variant, the CPU features dispatch saw, the compiler and the flags that
decide the bits, and the default number of workers."""

from __future__ import annotations

import os
import platform
import sys
import warnings
from typing import Any, Dict, Literal, Optional, overload

import numpy as np

from ._version import __version__
from ._workers import _cpu_count, get_workers
from .core.legendre_parallel_ext import _config

__all__ = ["show_config"]


def _cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def config() -> Dict[str, Any]:
    native = _config()
    return {
        "legendre32": __version__,
        "kernel": native["kernel"],
        "kernel_chosen_by": native["kernel_reason"],
        # The quotient of each recurrence step formed without the divider where the kernel has FMA
        # (AVX2, AVX-512F); the bits are those of IEEE division either way.
        "division_free_step": native["division_free"],
        "cpu": {"name": _cpu_name(), "cores": _cpu_count(), "machine": platform.machine()},
        "cpu_features": native["variants"],
        "build": {"compiler": native["compiler"], "flags": native["flags"]},
        "workers": {"default": get_workers(), "pool_threads": native["pool_threads"],
                    "spin_ms": native["worker_spin_ms"]},
        "python": sys.version.split()[0],
        "numpy": np.__version__,
    }


# The settings the extension reads from the environment, and the values it understands.
_DIVISION_FREE_VALUES = ("0", "1")


def warn_about_ignored_settings() -> None:
    """One warning for each environment setting the extension ignores, naming the accepted values."""
    native = _config()
    kernel = os.environ.get("LEGENDRE32_KERNEL")
    if kernel is not None and native["kernel_reason"] != "LEGENDRE32_KERNEL":
        supported = [name for name, ok in native["variants"].items() if ok]
        warnings.warn(f"LEGENDRE32_KERNEL={kernel!r} names no kernel variant this CPU supports (accepted: "
                      f"{', '.join(supported)}); using {native['kernel']}", RuntimeWarning, stacklevel=3)
    division_free = os.environ.get("LEGENDRE32_DIVISION_FREE")
    if division_free is not None and division_free not in _DIVISION_FREE_VALUES:
        warnings.warn(f"LEGENDRE32_DIVISION_FREE={division_free!r} is not one of {', '.join(_DIVISION_FREE_VALUES)}; "
                      "the division-free step stays on", RuntimeWarning, stacklevel=3)
    if native["worker_spin_ignored"]:
        spin = os.environ.get("LEGENDRE32_WORKER_SPIN_MS")
        warnings.warn(f"LEGENDRE32_WORKER_SPIN_MS={spin!r} is not a whole number of milliseconds; "
                      f"idle workers spin for at most the default {native['worker_spin_ms']} ms", RuntimeWarning, stacklevel=3)


def _lines(value: Any, indent: int = 0) -> str:
    pad = "  " * indent
    if isinstance(value, dict):
        return "".join(
            f"{pad}{key}:\n{_lines(item, indent + 1)}" if isinstance(item, dict) else f"{pad}{key}: {_text(item)}\n"
            for key, item in value.items()
        )
    return f"{pad}{_text(value)}\n"


def _text(value: Any) -> str:
    if isinstance(value, bool):
        return "yes" if value else "no"
    return str(value)


@overload
def show_config(mode: Literal["stdout"] = "stdout") -> None: ...
@overload
def show_config(mode: Literal["dicts"]) -> Dict[str, Any]: ...


def show_config(mode: str = "stdout") -> Optional[Dict[str, Any]]:
    """Print what ran, or with ``mode="dicts"`` return it as a dict.

    The kernel variant in use (the most capable one the CPU and operating system support), which
    variants this CPU runs, the compiler and the floating-point flags the bits depend on, and the
    default number of workers (with the pool's current size). Quote it with a speed report.
    """
    info = config()
    if mode == "dicts":
        return info
    if mode != "stdout":
        raise ValueError(f"mode must be 'stdout' or 'dicts', not {mode!r}")
    sys.stdout.write(_lines(info))
    return None
