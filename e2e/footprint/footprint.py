"""Footprint of the client against the smallest Qt 6 program with one translucent window
(QtTranslucentBaseline, built from the same Qt), measured in one run on an X server of its
own (Xvfb):

  - start-up: from starting the program to its first window shown;
  - memory: the proportional set size (PSS) of the program's processes once it has been
    idle for --settle seconds (the client: signed in, its panel shown), and their private
    memory (USS), which other programs on the machine do not move;
  - wake-ups: voluntary context switches of all the program's threads over --idle seconds
    (a thread that wakes and sleeps again counts one).

The two programs alternate for --runs runs; each figure is the median.

    python3 e2e/footprint/footprint.py BUILD_BIN_DIR [--client PATH] [--runs N]
                                       [--settle S] [--idle S] [--threads]

Without --client the baseline is measured against itself (a check of the method). The
client runs against the service simulator on a scratch profile that signs in alice@demo by
itself. Goals: memory at most 2x, start-up at most 1.5x, at most 1 wake-up per second.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from quillon_e2e import HarnessError, Session, Simulator, scratch_profile  # noqa: E402


def descendants(pid):
    """|pid| and every process below it."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        queue.extend(children.get(current, []))
    return found


def memory_kib(pids):
    """(PSS, USS) of |pids| in KiB. PSS shares each shared page among the processes that
    map it, so it moves with whatever else on the machine uses the same libraries; USS (the
    private pages) does not."""
    pss = uss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        uss += int(line.split()[1])
        except OSError:
            pass
    return pss, uss


def thread_switches(pids):
    """Voluntary context switches of every thread of |pids| so far (one per wake-up), by
    thread id: {tid: ("process/thread" name, switches)}."""
    found = {}
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
            with open(f"/proc/{pid}/comm") as comm:
                process = comm.read().strip()
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/comm") as comm:
                    name = f"{process}/{comm.read().strip()}"
                with open(f"/proc/{pid}/task/{task}/status") as status:
                    for line in status:
                        # A thread that sleeps again after it woke counts one voluntary switch.
                        if line.startswith("voluntary_ctxt_switches:"):
                            found[int(task)] = (name, int(line.split()[1]))
            except OSError:
                pass
    return found


def wakeups_by_thread(before, after, seconds):
    """Wake-ups per second between two thread_switches() samples, summed by thread name
    (threads that ended meanwhile count what they did until the second sample missed them;
    threads that started count from zero)."""
    rates = {}
    for tid, (name, count) in after.items():
        start = before.get(tid, (name, 0))[1]
        rates[name] = rates.get(name, 0) + (count - start) / seconds
    return rates


def wait_first_window(session, process, timeout=30):
    """Seconds from |process|'s start (|process|.started) to its first visible window."""
    while time.monotonic() - process.started < timeout:
        found = session.xdotool("search", "--onlyvisible", "--pid", process.pid)
        if found.stdout.strip():
            return time.monotonic() - process.started
        if process.poll() is not None:
            raise HarnessError(f"{process.args[0]} ended with {process.returncode}")
        time.sleep(0.005)
    raise HarnessError(f"{process.args[0]} showed no window within {timeout} s")


def measure_once(argv, with_simulator, args):
    """One run of |argv| on an X server of its own: (start-up seconds, (PSS, USS) KiB,
    wake-ups per second, wake-ups per second by thread name, (PSS, USS) KiB of the started
    process alone, without the programs it started)."""
    with Session() as session:
        # Without shared-memory images: whether the X server attaches a program's segments
        # varies from run to run and moves its figures by megabytes.
        env = {"QT_XCB_NO_MITSHM": "1"}
        if with_simulator:
            simulator = Simulator(session, args.bin_dir)
            env.update(scratch_profile(tempfile.mkdtemp(prefix="quillon-footprint-"),
                                       args.bin_dir, simulator.web))
        started = time.monotonic()
        process = session.start(argv, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        process.started = started
        startup = wait_first_window(session, process)
        time.sleep(args.settle)
        if process.poll() is not None:
            raise HarnessError(f"{argv[0]} ended while settling")
        pids = descendants(process.pid)
        memory = memory_kib(pids)
        alone = memory_kib([process.pid])
        before = thread_switches(pids)
        time.sleep(args.idle)
        by_thread = wakeups_by_thread(before, thread_switches(descendants(process.pid)),
                                      args.idle)
    return startup, memory, sum(by_thread.values()), by_thread, alone


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bin_dir")
    parser.add_argument("--client", help="the client program (default: the baseline again)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=10)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--threads", action="store_true",
                        help="also print the client's wake-ups per second by thread")
    args = parser.parse_args()

    baseline = [os.path.join(args.bin_dir, "QtTranslucentBaseline")]
    client = [args.client] if args.client else baseline
    # The two alternate, so that the machine's load falls on both alike; medians of the runs.
    runs = {"baseline": [], "client": []}
    for _ in range(args.runs):
        runs["baseline"].append(measure_once(baseline, False, args))
        runs["client"].append(measure_once(client, bool(args.client), args))
    results = {}
    for name, values in runs.items():
        results[name] = (statistics.median(v[0] for v in values),
                         (int(statistics.median(v[1][0] for v in values)),
                          int(statistics.median(v[1][1] for v in values))),
                         statistics.median(v[2] for v in values))
    print(f"{'':10} {'start-up ms':>12} {'PSS KiB':>10} {'USS KiB':>10} {'wake-ups/s':>11}")
    for name, (startup, (pss, uss), wakeups) in results.items():
        print(f"{name:10} {startup * 1000:12.1f} {pss:10d} {uss:10d} {wakeups:11.2f}")
    (b_start, (b_pss, b_uss), _) = results["baseline"]
    (c_start, (c_pss, c_uss), c_wake) = results["client"]
    print(f"ratio: start-up {c_start / b_start:.2f} (goal <= 1.5), "
          f"PSS {c_pss / b_pss:.2f} (goal <= 2; USS {c_uss / b_uss:.2f}), "
          f"client wake-ups {c_wake:.2f}/s (goal <= 1)")
    if args.client:
        # The platform service that the client starts in desktop mode counts above; without it
        # (as when the service runs as a system unit):
        alone = int(statistics.median(run[4][0] for run in runs["client"]))
        print(f"client process alone: PSS {alone} KiB, {alone / b_pss:.2f} of the baseline's")
    if args.threads:
        # The median of each thread name over the runs (a name missing from a run counts 0).
        names = sorted({name for run in runs["client"] for name in run[3]})
        print(f"{'client thread':40} {'wake-ups/s':>11}")
        for name in names:
            median = statistics.median(run[3].get(name, 0) for run in runs["client"])
            print(f"{name:40} {median:11.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
