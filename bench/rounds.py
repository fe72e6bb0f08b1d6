"""Alternating timing rounds for the Python benchmarks.

Both sides of a comparison run in the same process, one after the other in
each round, so a slow moment of the machine falls on both; the ratio is
taken per round and reported as its median with the lowest and highest
round, the spread.
"""

import gc
import statistics
import time

NAME_WIDTH = 52


def timed(fn, n):
    gc.collect()
    start = time.perf_counter()
    fn(n)
    return (time.perf_counter() - start) / n


def compare(fn_vask, fn_peer, n, rounds, warm=1):
    """Runs fn_vask(n) and fn_peer(n) in `rounds` alternating rounds, after
    a warm-up call of each with `warm` iterations, and returns (vask
    seconds per iteration, peer seconds per iteration, [peer/vask per
    round]); the times are medians."""
    fn_vask(warm)
    fn_peer(warm)
    tv, tp, ratios = [], [], []
    for r in range(rounds):
        # Which side goes first alternates too.
        if r % 2 == 0:
            a = timed(fn_vask, n)
            b = timed(fn_peer, n)
        else:
            b = timed(fn_peer, n)
            a = timed(fn_vask, n)
        tv.append(a)
        tp.append(b)
        ratios.append(b / a)
    return statistics.median(tv), statistics.median(tp), ratios


def time_only(fn, n, rounds, warm=1):
    """Median seconds per iteration of fn(n) over `rounds` rounds."""
    fn(warm)
    return statistics.median(timed(fn, n) for _ in range(rounds))


def spread(ratios):
    return f"x{statistics.median(ratios):7.1f} (rounds x{min(ratios):.1f} .. x{max(ratios):.1f})"


def report(name, peer, t_vask, t_peer, ratios, unit="us"):
    scale = {"us": 1e6, "ms": 1e3}.get(unit, 1.0)
    print(f"{name:<{NAME_WIDTH}} vask {t_vask * scale:10.2f} {unit}   {peer} {t_peer * scale:10.2f} {unit}   "
          f"{peer}/vask {spread(ratios)}")


def report_alone(name, t_vask, note, unit="us"):
    scale = {"us": 1e6, "ms": 1e3}.get(unit, 1.0)
    print(f"{name:<{NAME_WIDTH}} vask {t_vask * scale:10.2f} {unit}   ({note})")
