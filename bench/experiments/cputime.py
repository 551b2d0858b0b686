#!/usr/bin/env python3
"""CPU time of commands on a busy machine: runs each command N times, the commands taking
turns so that changing load falls on all of them alike, and prints for each the minimum
and the median of its user + system time, its system time alone, and its minor page faults
(from wait4's rusage of the child). Output goes to /dev/null.

  cputime.py [-n N] -- 'COMMAND 1' 'COMMAND 2' ...

On a machine that other work keeps busy, wall times mostly measure the others; CPU time is
stretched far less, and its minimum over many runs comes near what the command itself
costs.
"""
import os
import shlex
import statistics
import sys


def one_run(argv):
    # posix_spawn (vfork and exec): a forked Python child would bill its own clean-up to
    # the command.
    null = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=null)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("cputime.py: %s failed" % shlex.join(argv))
    return usage.ru_utime + usage.ru_stime, usage.ru_stime, usage.ru_minflt


def main(argv):
    runs = 21
    args = argv[1:]
    if args[:1] == ["-n"]:
        runs, args = int(args[1]), args[2:]
    if args[:1] == ["--"]:
        args = args[1:]
    if not args:
        sys.stderr.write(__doc__)
        return 2
    commands = [shlex.split(c) for c in args]
    figures = [[] for _ in commands]
    for _ in range(runs):
        for k, argv in enumerate(commands):
            figures[k].append(one_run(argv))
    load = "%.1f %.1f %.1f" % os.getloadavg()
    print("%d runs each, load average %s after" % (runs, load))
    print("| command | cpu min | cpu median | system min | system median | minor faults |")
    print("|---|---|---|---|---|---|")
    for argv, f in zip(commands, figures):
        cpu = [x[0] for x in f]
        sys_ = [x[1] for x in f]
        print("| `%s` | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %d |" % (
            shlex.join(argv), 1000 * min(cpu), 1000 * statistics.median(cpu), 1000 * min(sys_),
            1000 * statistics.median(sys_), statistics.median([x[2] for x in f])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
