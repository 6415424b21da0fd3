"""What the engine benchmarks share: the operable lifecycle proxy of the tests' kit (framework
tasks and threads start only with one) and the Python side of the start-and-join figures. Import after benchkit,
which puts the built package tree on sys.path."""
import threading
import time

from lcproxykit import OperableProxy  # noqa: F401  (the tests' kit, on sys.path through benchkit)


ROUNDS, N = 3, 200  # a start-and-join figure is the best of ROUNDS rounds of N threads each


def nothing():
    pass


def best(measure):
    return min(measure() for _ in range(ROUNDS))


def py_start_join():
    """threading.Thread start + join of a target that returns at once, per thread."""
    threads = [threading.Thread(target=nothing) for _ in range(N)]
    t0 = time.perf_counter()
    for th in threads:
        th.start()
        th.join()
    return (time.perf_counter() - t0) / N
