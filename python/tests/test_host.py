"""The host thread: runs from several Python threads wait for one another,
and Ctrl-C stops a run cleanly."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np

import bqsim
from conftest import SOURCE, bits


def test_runs_from_two_threads_take_turns():
    model = bqsim.load("examples/selftune.toml")
    bqsim.clear()
    fresh = bqsim.run(model, stop=300)
    after = bqsim.run(model, stop=300)
    bqsim.clear()
    results = []
    threads = [threading.Thread(target=lambda: results.append(bqsim.run(model, stop=300)))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # One ran from the fresh libraries, the other after it: never interleaved.
    column = "estimator:0[0]"
    got = sorted(bits(r[column]).tobytes() for r in results)
    assert got == sorted([bits(fresh[column]).tobytes(), bits(after[column]).tobytes()])


CHILD = """
import bqsim
m = bqsim.load('examples/selftune.toml')
print('ready', flush=True)
try:
    bqsim.run(m, stop=1e9, log=False)
    print('finished', flush=True)
except KeyboardInterrupt:
    print('interrupted', flush=True)
print('again', len(bqsim.run(m, stop=10)), flush=True)
"""


def test_ctrl_c_raises_keyboard_interrupt_and_the_host_goes_on():
    env = dict(os.environ, PYTHONPATH=str(os.path.dirname(os.path.dirname(bqsim.__file__))))
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=SOURCE, env=env)
    try:
        assert child.stdout.readline() == "ready\n"
        # Before the run or during it, Ctrl-C ends it as KeyboardInterrupt:
        # the test holds however late the child gets to the run.
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out == "interrupted\nagain 11\n"


def _estimate_in_child(queue):
    r = bqsim.run(bqsim.load("examples/selftune.toml"), stop=50)
    queue.put(r["estimator:0[0]"].tolist())


def test_a_forked_child_gets_a_host_of_its_own():
    import multiprocessing

    bqsim.run(bqsim.load("examples/selftune.toml"), stop=10)
    assert bqsim._host.loaded() == 3
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_estimate_in_child, args=(queue,))
    child.start()
    estimate = queue.get(timeout=120)
    child.join(timeout=120)
    assert child.exitcode == 0 and len(estimate) == 51
    bqsim.clear()
    assert bqsim._host.loaded() == 0
