"""What the pool's idle threads do: how long they may spin (LEGENDRE32_WORKER_SPIN_MS, read once),
that show_config() reports what the pool uses, and that an idle pool gives its CPUs back, at once
when told to and whenever the CPUs it could spin on are wanted by other runnable threads."""

from __future__ import annotations

import functools
import os
import subprocess
import sys
import textwrap

import pytest


def child(body: str, spin: str | None, timeout: float = 120) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if not k.startswith("LEGENDRE32_")}
    if spin is not None:
        env["LEGENDRE32_WORKER_SPIN_MS"] = spin
    return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True, env=env,
                          timeout=timeout)


SPIN_REPORT = """
    import warnings; warnings.simplefilter('always')
    import legendre32
    print(legendre32.show_config('dicts')['workers']['spin_ms'])
"""


@functools.lru_cache(maxsize=None)
def default_spin_ms() -> int:
    return int(child(SPIN_REPORT, None).stdout)


@pytest.mark.parametrize("value,spin_ms,warned", [
    ("0", 0, False),
    ("250", 250, False),
    ("00000000100", 100, False),
    ("10000", 10000, False),
    ("10001", 10000, False),
    ("100000", 10000, False),
    ("0000000000000000000000000000000000000000000007", 7, False),
    ("99999999999999999999999999999999999999999999999", 10000, False),
    ("", None, False),
    ("-5", None, True),
    ("+5", None, True),
    (" 5", None, True),
    ("5ms", None, True),
    ("1e3", None, True),
])
def test_spin_setting_is_a_whole_number_of_any_length_clamped(value, spin_ms, warned):
    default = default_spin_ms()
    run = child(SPIN_REPORT, value)
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) == (default if spin_ms is None else spin_ms)
    warnings_shown = [line for line in run.stderr.splitlines() if "RuntimeWarning" in line]
    assert len(warnings_shown) == (1 if warned else 0), run.stderr
    if warned:
        assert f"LEGENDRE32_WORKER_SPIN_MS={value!r} is not a whole number of milliseconds" in warnings_shown[0]
        assert f"the default {default} ms" in warnings_shown[0]


def test_show_config_reports_the_spin_the_pool_uses_not_the_environment_now():
    run = child("""
        import os, numpy as np, legendre32
        legendre32.legendre(200, 5, np.zeros(200_000, np.float32), workers=4)
        os.environ["LEGENDRE32_WORKER_SPIN_MS"] = "0"
        print(legendre32.show_config('dicts')['workers']['spin_ms'])
    """, "50")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["50"]


# CPU seconds this process burns in the second after a four-worker call, asleep on the calling
# thread; with two busy loops per CPU beside it when cpus= is given (held to the same CPUs).
IDLE_CPU = """
    import os, resource, subprocess, sys, time, numpy as np
    cpus = {cpus}
    loops = []
    if cpus:
        mine = sorted(os.sched_getaffinity(0))[:cpus]
        os.sched_setaffinity(0, mine)
        loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2 * cpus)]
        time.sleep(0.5)
    import legendre32
    x = np.random.default_rng(2).uniform(-1, 1, 400_000).astype(np.float32)
    for _ in range(3):
        legendre32.legendre(200, 5, x, workers=4)
    before = resource.getrusage(resource.RUSAGE_SELF)
    time.sleep(1.0)
    after = resource.getrusage(resource.RUSAGE_SELF)
    for loop in loops:
        loop.kill()
        loop.wait()
    print(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="holds the process to two CPUs")
@pytest.mark.parametrize("spin,cpus,bound", [
    ("0", 0, 0.05),         # told not to spin: asleep at once
    (None, 0, 0.15),        # the default spin is a few milliseconds a thread, not the whole second
    ("10000", 2, 0.15),     # a long spin, but no CPU to spare: the spinners give way
], ids=["told-not-to", "default", "oversubscribed"])
def test_idle_workers_give_their_cpus_back(spin, cpus, bound):
    run = child(IDLE_CPU.format(cpus=cpus), spin)
    assert run.returncode == 0, run.stderr
    assert float(run.stdout) < bound
