"""Times commands side by side in rounds: every command runs once in each round, in turns,
so that a stretch of load on the machine or a burst of disk work falls on all of them
alike, rather than on the one whose runs it happened to meet. The goals are ratios of two
commands measured together (ours against a floor); on this kind of virtual machine a slow
spell lasts seconds, and a timer that runs each command's runs one after another (as
hyperfine does) turned it into a ratio off by a third now and then.

  timed = run_rounds([(label, argv), ...], prepare=None, cwd=None, runs=(5, 30), warmup=1)

Each command runs with its output and input on /dev/null, without a shell. `prepare` is
one argv run before every run of every command, or a list of argvs, one for each command
(run without timing). A command's number of runs is what fills about three seconds, at its
time in the first round, within `runs` (least, most); every command takes part in every
round until it has its runs. With turn=False every round keeps the list's order, so
that the last run made is the last command's when all take the same number of runs (for a
caller that keeps what that command wrote). A command that fails stops the whole measurement
(CalledProcessError), as a failed run would make its figures meaningless.

Returns {label: {"median", "cpu", "q1", "q3", "runs", "minor_faults", "times"}}: the
median wall time, the mean user + system CPU time and the quartiles of the wall times, in
seconds, the number of runs, the median number of minor page faults (which on this kind of
machine cost microseconds each, and tell a run that got its memory in huge pages from one
that did not), and every run's wall time in the order run: the k-th runs of two commands
were made in the same round, for ratios of runs made side by side.
"""
import math
import os
import statistics
import subprocess
import time

FILL_SECONDS = 3.0


def one_run(argv, cwd):
    """(wall seconds, CPU seconds, minor page faults) of one run of argv."""
    null = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    here = None
    if cwd:
        here = os.getcwd()
        os.chdir(cwd)
    try:
        began = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=null)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - began
    finally:
        if here:
            os.chdir(here)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise subprocess.CalledProcessError(code, argv)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_minflt


def run_rounds(commands, prepare=None, cwd=None, runs=(5, 30), warmup=1, turn=True):
    if not commands:
        return {}
    if prepare and isinstance(prepare[0], list):
        prepares = prepare
    else:
        prepares = [prepare] * len(commands)

    def timed(i):
        if prepares[i]:
            subprocess.run(prepares[i], check=True, cwd=cwd, stdout=subprocess.DEVNULL)
        return one_run(commands[i][1], cwd)

    for _ in range(warmup):
        for i in range(len(commands)):
            timed(i)
    least, most = runs
    walls = [[] for _ in commands]
    cpus = [[] for _ in commands]
    faults = [[] for _ in commands]
    wanted = [most] * len(commands)
    done = 0
    while any(len(w) < n for w, n in zip(walls, wanted)):
        # The order turns each round, so that no command always follows the same one.
        order = list(range(len(commands)))
        shift = done % len(commands) if turn else 0
        for i in order[shift:] + order[:shift]:
            if len(walls[i]) >= wanted[i]:
                continue
            wall, cpu, minflt = timed(i)
            walls[i].append(wall)
            cpus[i].append(cpu)
            faults[i].append(minflt)
            if done == 0:
                wanted[i] = max(least, min(most, math.ceil(FILL_SECONDS / max(wall, 1e-6))))
        done += 1
    figures = {}
    for (label, _), w, c, f in zip(commands, walls, cpus, faults):
        times = sorted(w)
        figures[label] = {"median": statistics.median(times), "cpu": statistics.fmean(c),
                          "q1": times[len(times) // 4], "q3": times[(3 * len(times)) // 4],
                          "runs": len(times), "minor_faults": statistics.median(f), "times": w}
    return figures
