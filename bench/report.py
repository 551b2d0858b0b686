"""The table of benchmark figures and the judging of the goals (run.py measures).

Each goal is judged on wall-clock medians from one run of the benchmarks; the same ratio
of CPU times (user + system, which other load on the machine disturbs less) is shown in
brackets. A goal missed where the floor alone already breaks the limit (a whole process
asked to take 3 ms, when starting the program takes more) says so.
"""
import browser_bench
import os
import platform
import shlex
import statistics

MIB = 1 << 20
PEAK_MEMORY_MIB = 64
PEERS_READING = ("libgsf", "libgsf mmap", "libolecf", "olefile", "gsf command")

# Goals, as ratios or limits of ours against a peer or a floor.
CATALL_BIG_VS_CRCFILE = 1.1
CATALL_SMALL_VS_CRCFILE = 1.5  # wide and deep
CATALL_DEEP_VS_GSF_MMAP = 2.0  # at least this much faster
LIST_WIDE_VS_CAT = 0.5
PATH_ONLY_SECONDS = 0.003      # stgtool cat / ls of one element, whole process
CHANGE_OVER_FLOOR = 0.003      # stgtool mv / rm / put, over a floor with the same syncs
IN_PLACE_SHARE = 0.02          # of rewriting the whole file, whole process
WRITE_VS_RAW_FSYNC = 1.2
CATALL_HUGE_VS_CRCFILE = 1.2
# Standing targets of the first speed round.
LIST_WIDE_SPEEDUP = 10.0
CATALL_WIDE_SPEEDUP = 4.0
WRITE_WIDE_VS_GSF = 2.0


# ---- figures as text ------------------------------------------------------------------


def ok(entry):
    return bool(entry) and entry.get("ok") and entry.get("median") is not None


def median(entry):
    return entry["median"] if ok(entry) else None


def cpu(entry):
    return entry.get("cpu") if ok(entry) else None


def spread(entry):
    """The interquartile range of the entry's runs (0 for one run)."""
    if not ok(entry) or entry.get("q1") is None:
        return 0.0
    return entry["q3"] - entry["q1"]


def duration(s):
    if s is None:
        return "-"
    if s < 0.1:
        return "%.1f ms" % (1000 * s)
    return "%.3f s" % s


def seconds(entry):
    if entry is None:
        return "-"
    if not entry.get("ok"):
        return "failed"
    if entry.get("over"):
        return "> %d s" % entry["over"]
    m = entry.get("median")
    if m is None:
        return "-"
    text = duration(m)
    if entry.get("runs") == 1:
        return text + " (1 run)"
    c = entry.get("cpu")
    return text + ("" if c is None else " (cpu %s)" % duration(c))


def mib(entry):
    kib = (entry or {}).get("peak_kib")
    return "-" if kib is None else "%.1f MiB" % (kib / 1024)


def paired_ratio(top, bottom):
    """The median of top's run / bottom's run over the runs made in the same round (the k-th
    of each), or None when the figures do not hold the runs. A slow spell of the machine
    that lasts a round or two stretches both runs of a pair alike, where it may move the
    median of one command and not the other's."""
    if not ok(top) or not ok(bottom) or not top.get("times") or not bottom.get("times"):
        return None
    return statistics.median(t / b for t, b in zip(top["times"], bottom["times"]) if b > 0)


def ratio(top, bottom, digits=2):
    """top/bottom of two entries as "1.23x", with the ratio of their CPU times beside it."""
    t, b = median(top), median(bottom)
    if not t or not b:
        return "failed"
    text = "%.*fx" % (digits, t / b)
    if cpu(top) and cpu(bottom):
        text += " (cpu %.*fx)" % (digits, cpu(top) / cpu(bottom))
    return text


def fastest_peer(job_figures):
    """(reader, entry) of the peer with the shortest median, or None."""
    best = None
    for reader in PEERS_READING:
        e = job_figures.get(reader)
        if median(e) is not None and (best is None or median(e) < median(best[1])):
            best = (reader, e)
    return best


def verdict(met, blocked=None):
    if met is None:
        return "not measured"
    if met:
        return "met"
    return "**missed**" + ("; " + blocked if blocked else "")


# ---- goals ------------------------------------------------------------------------------


class Goals:
    """Rows of (goal, ours, against, ratio or margin, verdict)."""

    def __init__(self):
        self.rows = []

    def add(self, goal, ours, against, measured, met, blocked=None):
        self.rows.append((goal, ours, against, measured, verdict(met, blocked)))

    def vs_floor(self, goal, mine, floor_label, floor, limit, blocked=None):
        """ours / floor <= limit, judged on the runs made side by side when the figures
        have them (see paired_ratio), else on the medians."""
        met = None
        text = ratio(mine, floor)
        if median(mine) and median(floor):
            side_by_side = paired_ratio(mine, floor)
            if side_by_side is not None:
                text += "; side by side %.2fx" % side_by_side
                met = side_by_side <= limit
            else:
                met = median(mine) / median(floor) <= limit
        elif mine is not None:
            met = False if not ok(mine) else None
        self.add(goal, seconds(mine), "%s %s" % (floor_label, seconds(floor)), text, met, blocked)

    def render(self):
        lines = ["| goal | ours | against | ratio or margin | verdict |", "|---|---|---|---|---|"]
        lines += ["| %s |" % " | ".join(row) for row in self.rows]
        return lines


def read_goals(goals, shape, label, read):
    catall, listing = read["CATALL"], read["LIST"]
    mine = catall.get("ours")
    if shape == "big":
        goals.vs_floor("CATALL big %s: <= %gx crcfile" % (label, CATALL_BIG_VS_CRCFILE), mine, "crcfile",
                       catall.get("crcfile"), CATALL_BIG_VS_CRCFILE)
        gsf = catall.get("libgsf")
        if median(mine) and median(gsf):
            room = max(spread(mine), spread(gsf))
            late = median(mine) - median(gsf)
            goals.add("CATALL big %s: not slower than libgsf beyond the spread of the runs" % label,
                      seconds(mine), "libgsf %s" % seconds(gsf),
                      "%+.1f ms (spread %.1f ms)" % (1000 * late, 1000 * room), late <= room)
        else:
            goals.add("CATALL big %s: not slower than libgsf" % label, seconds(mine),
                      "libgsf %s" % seconds(gsf), "-", False if not ok(mine) else None)
    if shape in ("wide", "deep"):
        goals.vs_floor("CATALL %s: <= %gx crcfile" % (shape, CATALL_SMALL_VS_CRCFILE), mine, "crcfile",
                       catall.get("crcfile"), CATALL_SMALL_VS_CRCFILE)
    if shape == "deep":
        mmap = catall.get("libgsf mmap")
        met = median(mine) and median(mmap) and median(mmap) / median(mine) >= CATALL_DEEP_VS_GSF_MMAP
        goals.add("CATALL deep: >= %gx faster than libgsf mmap" % CATALL_DEEP_VS_GSF_MMAP, seconds(mine),
                  "libgsf mmap %s" % seconds(mmap), "%s faster" % ratio(mmap, mine),
                  bool(met) if median(mine) and median(mmap) else None)
    if shape == "wide":
        goals.vs_floor("LIST wide: <= %g of cat of the file" % LIST_WIDE_VS_CAT, listing.get("ours"), "cat",
                       listing.get("cat"), LIST_WIDE_VS_CAT,
                       blocked_by_list_floor(listing.get("list floor"), listing.get("cat"), LIST_WIDE_VS_CAT))
    if shape == "huge":
        goals.vs_floor("CATALL huge: <= %gx crcfile" % CATALL_HUGE_VS_CRCFILE, mine, "crcfile",
                       catall.get("crcfile"), CATALL_HUGE_VS_CRCFILE)


def blocked_by_list_floor(floor, cat, share):
    """Why the LIST goal cannot be met by any lister that keeps the checks that make a
    listing of a damaged file safe (the directory's chain bounded; every link in range, to a
    used entry other than the root; no entry reached twice), or None: list_floor, a C program
    that makes only those checks, takes longer than `share` of cat alone. Judged as the goal
    is, on wall-clock medians; CPU times in brackets."""
    if median(floor) is None or median(cat) is None or median(floor) <= share * median(cat):
        return None
    limit = duration(share * median(cat))
    if cpu(cat) is not None:
        limit += ", cpu %s" % duration(share * cpu(cat))
    return ("blocked: a lister making only the checks every safe lister must make takes %s in a C "
            "program (list_floor), above %g of cat (%s)" % (seconds(floor), share, limit))


def write_goals(goals, shape, write):
    mine = write.get("ours")
    if shape in ("wide", "big"):
        goals.vs_floor("WRITE %s: <= %gx a plain copy with fsync" % (shape, WRITE_VS_RAW_FSYNC), mine,
                       "raw+fsync", write.get("raw+fsync"), WRITE_VS_RAW_FSYNC)


def in_place_goals(goals, shape, ip, start):
    rewrite = ip["rewrite"]
    for op, entry in ip["ops"].items():
        m = median(entry)
        share = "%.2f%% of %s" % (100 * m / rewrite, duration(rewrite)) if m is not None and rewrite else "-"
        check = median(entry.get("check floor"))
        program = check_program(entry)
        goals.add("%s %s, whole process: <= %g%% of rewriting the file" % (shape, op, 100 * IN_PLACE_SHARE),
                  seconds(entry), "rewrite %s" % duration(rewrite), share,
                  (m <= IN_PLACE_SHARE * rewrite) if m is not None and rewrite else (False if not entry["ok"] else None),
                  blocked_by_check(m, IN_PLACE_SHARE * rewrite if rewrite else None, check, start,
                                   checker=program))
        floor = entry.get("floor")
        if shape == "many" and entry["ok"]:
            extra = m - median(floor) if m is not None and median(floor) is not None else None
            check_extra = check - median(floor) if check is not None and median(floor) is not None else None
            goals.add("many %s: <= %s more than a 4 KiB write with the same syncs (%s)" % (
                          op, duration(CHANGE_OVER_FLOOR), ", ".join(entry.get("syncs", [])) or "none"),
                      seconds(entry), "floor %s" % seconds(floor),
                      "%+.1f ms" % (1000 * extra) if extra is not None else "-",
                      extra <= CHANGE_OVER_FLOOR if extra is not None else None,
                      blocked_by_check(extra, CHANGE_OVER_FLOOR, check_extra, start, over_floor=True,
                                       checker=program)
                      or blocked_by_start(extra, CHANGE_OVER_FLOOR, start, relative=True))


def check_program(entry):
    """The floor program (and its mode) that timed the checks of a change."""
    command = shlex.split((entry.get("check floor") or {}).get("command", ""))
    if not command:
        return "proof_floor"
    name = os.path.basename(command[0])
    return name + " --open" if command[1:2] == ["--open"] else name


def blocked_by_check(measured, limit, check, start, over_floor=False, checker="proof_floor"):
    """Why a goal of a change cannot be met by any writer that keeps the checks that make
    it safe (that no other element reaches the sectors a change frees; that no sector its
    copy-on-write takes is reached), or None: `checker`, a C program that makes those checks
    and the same change, takes `check` (over the plain floor when `over_floor`), which
    alone, or with what starting stgtool costs more than a C program, is over the limit."""
    if measured is None or limit is None or check is None or measured <= limit:
        return None
    what = "%s%s" % (duration(check), " more than the floor" if over_floor else "")
    if check > limit:
        return "blocked: the check alone takes %s in a C program (%s)" % (what, checker)
    stgtool, true = start if start else (None, None)
    if stgtool is not None and true is not None and check + (stgtool - true) > limit:
        return ("blocked: the check alone takes %s in a C program (%s), and starting "
                "stgtool %s of CPU time more than a C program" % (what, checker, duration(stgtool - true)))
    return None


def process_start(path_only):
    """CPU times of (stgtool --help, true), or None: the part of starting a process that
    no load on the machine adds to, so a lower bound of its wall time."""
    jobs = (path_only or {}).get("ours", {}).get("jobs")
    if not jobs:
        return None
    return cpu(jobs.get("start: stgtool --help")), cpu(jobs.get("start: true"))


def blocked_by_start(measured, limit, start, relative=False):
    """Why a whole-process goal cannot be met whatever the engine does, or None: starting
    stgtool alone (against starting a C program, for a goal over a C floor) takes longer."""
    if measured is None or measured <= limit or not start:
        return None
    stgtool, true = start
    if stgtool is None or (relative and true is None):
        return None
    cost = stgtool - true if relative else stgtool
    if cost <= limit:
        return None
    return "blocked: starting stgtool takes %s of CPU time%s" % (
        duration(cost), " more than a C program" if relative else "")


def path_only_goals(goals, path_only, start):
    alone = path_only.get("one storage alone", {}).get("jobs", {})
    for label, figures in path_only.items():
        if label == "one storage alone":
            continue
        jobs = figures["jobs"]
        for job in ("stgtool cat (one stream)", "stgtool ls (one storage)"):
            entry = jobs.get(job)
            floor = jobs.get(job.replace("stgtool", "path floor"))
            m = median(entry)
            goals.add("%s on 100,000 elements (%s's file), whole process: <= %s" % (
                          job, label, duration(PATH_ONLY_SECONDS)),
                      seconds(entry), "the same on 100 elements %s; stgtool --help %s" % (
                          seconds(alone.get(job)), seconds(path_only["ours"]["jobs"].get("start: stgtool --help"))),
                      duration(m), (m <= PATH_ONLY_SECONDS) if m is not None else (False if entry and not entry["ok"] else None),
                      blocked_by_path_floor(m, PATH_ONLY_SECONDS, floor, start)
                      or blocked_by_start(m, PATH_ONLY_SECONDS, start))


def blocked_by_path_floor(measured, limit, floor, start):
    """Why a path-only goal cannot be met by any reader that keeps the checks a lookup in a
    damaged file needs (every chain bounded; every link in range, to a used entry other
    than the root, reached once; no sector claimed twice by what the lookup and the read
    touch), or None: path_floor, a C program that reads only the sectors the lookup and
    the stream reach and makes only those checks, takes longer than the limit, alone or
    with what starting stgtool costs more than a C program."""
    f = median(floor)
    if measured is None or measured <= limit or f is None:
        return None
    what = "a C program making only the checks a safe path-only reader must make (path_floor) takes %s" % (
        seconds(floor))
    if f > limit:
        return "blocked: " + what
    stgtool, true = start if start else (None, None)
    if stgtool is not None and true is not None and f + (stgtool - true) > limit:
        return "blocked: %s, and starting stgtool %s of CPU time more than a C program" % (
            what, duration(stgtool - true))
    return None


def memory_goals(goals, figures):
    """Peak memory of every run of ours in the shape."""
    shape = figures["shape"]
    peaks = []
    for label, read in figures["read"].items():
        for job in ("LIST", "CATALL"):
            peaks.append(("%s %s" % (job, label), (read[job].get("ours") or {}).get("peak_kib")))
    peaks.append(("WRITE", (figures["write"].get("ours") or {}).get("peak_kib")))
    if figures.get("check"):
        peaks.append(("check", figures["check"].get("peak_kib")))
    for label, f in (figures.get("path_only") or {}).items():
        for job, entry in f["jobs"].items():
            if job.startswith("stgtool"):
                peaks.append(("%s %s" % (job.split(" (")[0], label), entry.get("peak_kib")))
    known = [(what, kib) for what, kib in peaks if kib]
    if not known:
        return
    what, kib = max(known, key=lambda p: p[1])
    goals.add("%s: peak memory of every run of ours < %d MiB" % (shape, PEAK_MEMORY_MIB),
              "%.1f MiB (%s)" % (kib / 1024, what), "-", "-", kib < PEAK_MEMORY_MIB * 1024)


def standing_goals(goals, figures):
    if figures["shape"] != "wide":
        return
    read = next(iter(figures["read"].values()), None)
    if read:
        for job, speedup in (("LIST", LIST_WIDE_SPEEDUP), ("CATALL", CATALL_WIDE_SPEEDUP)):
            best = fastest_peer(read[job])
            mine = read[job].get("ours")
            if best:
                goals.add("%s wide: >= %gx faster than the fastest peer" % (job, speedup), seconds(mine),
                          "%s %s" % (best[0], seconds(best[1])), "%s faster" % ratio(best[1], mine, 1),
                          bool(median(mine)) and median(best[1]) / median(mine) >= speedup)
    write = figures["write"]
    mine, gsf = write.get("ours"), write.get("libgsf")
    if median(mine) and median(gsf):
        goals.add("WRITE wide: >= %gx faster than libgsf" % WRITE_WIDE_VS_GSF, seconds(mine),
                  "libgsf %s" % seconds(gsf), "%s faster" % ratio(gsf, mine),
                  median(gsf) / median(mine) >= WRITE_WIDE_VS_GSF)


# ---- the whole table --------------------------------------------------------------------


def render(all_figures, command):
    lines = ["# Benchmark figures", "",
             "Command: `%s` on %s, %d cores (%s)." % (command, cpu_name(), os.cpu_count() or 0, platform.release()),
             "Times are medians of runs with warm caches, the commands compared taking turns run by run (in brackets: user + system CPU "
             "time, which other load on the machine disturbs less); peak memory is the maximum "
             "resident set size of one run. Every LIST printed the manifest's elements and every "
             "CATALL its totals, unless marked failed. The load average (1, 5, 15 minutes) is "
             "given before and after each shape: on 2 cores, more than 2 stretches wall times.", ""]
    goals, standing, details = Goals(), Goals(), []
    start = next((process_start(f.get("path_only")) for f in all_figures if f.get("path_only")), None)
    for figures in all_figures:
        shape = figures["shape"]
        if shape == "browser":
            details += ["## browser (measured %s, commit %s, load average %s)" % (
                figures["when"], figures["commit"], figures.get("load", "?")), ""]
            browser_lines, browser_targets = browser_bench.render_browser(figures)
            details += browser_lines
            for what, measured, met in browser_targets:
                goals.add(what, measured, "-", "-", met)
            continue
        details += ["## %s (measured %s, commit %s, load average %s before, %s after; %s)" % (
            shape, figures["when"], figures["commit"], figures.get("load", "?"), figures.get("load_after", "?"),
            figures["totals"]), ""]
        for note in figures.get("notes", []):
            details += [note, ""]
        for label, read in figures["read"].items():
            details += read_table(shape, label, read)
            read_goals(goals, shape, label, read)
        details += write_table(shape, figures["write"])
        write_goals(goals, shape, figures["write"])
        if figures.get("check"):
            details += ["### check %s" % shape, "", "| job | time | peak memory |", "|---|---|---|",
                        "| stgtool check | %s | %s |" % (seconds(figures["check"]), mib(figures["check"])), ""]
        if figures.get("in_place"):
            details += in_place_table(shape, figures["in_place"], figures["write"])
            in_place_goals(goals, shape, figures["in_place"], start)
        if figures.get("path_only"):
            details += path_only_table(figures["path_only"])
            path_only_goals(goals, figures["path_only"], start)
        memory_goals(goals, figures)
        standing_goals(standing, figures)
    lines += ["## Goals", "", "Judged on wall-clock times; the ratio of CPU times is in brackets. A ratio to a floor "
              "is judged on its runs side by side: the median of the ratios of the runs made in the "
              "same round (the ratio of the medians is shown before it).", ""]
    lines += goals.render() + [""]
    if standing.rows:
        lines += ["## Targets of the first speed round", ""] + standing.render() + [""]
    return "\n".join(lines + details) + "\n"


def read_table(shape, label, read):
    lines = ["### READ %s %s: %s, %.1f MiB, written by %s" % (
                 shape, label, read["file"], read["size"] / MIB, read.get("writer", "libgsf")), "",
             "| reader | LIST | LIST peak | CATALL | CATALL peak |", "|---|---|---|---|---|"]
    names = list(dict.fromkeys(list(read["LIST"]) + list(read["CATALL"])))
    for reader in names:
        l, c = read["LIST"].get(reader), read["CATALL"].get(reader)
        lines.append("| %s | %s | %s | %s | %s |" % (reader, seconds(l), mib(l), seconds(c), mib(c)))
    for job in ("LIST", "CATALL"):
        for reader, entry in read[job].items():
            if not entry["ok"]:
                lines.append("\n%s %s failed: %s" % (reader, job, entry["failure"]))
    return lines + [""]


def write_table(shape, write):
    lines = ["### WRITE %s (ours against libgsf's writer and a plain copy)" % shape, "",
             "| writer | time | peak memory |", "|---|---|---|"]
    for writer, entry in write.items():
        lines.append("| %s | %s | %s |" % (writer, seconds(entry), mib(entry)))
    for writer, entry in write.items():
        if not entry["ok"]:
            lines.append("\n%s failed: %s" % (writer, entry["failure"]))
    return lines + [""]


def in_place_table(shape, ip, write):
    rewrite = ip["rewrite"]
    lines = ["### In place on %s (a copy of %s; rewrite = WRITE by %s, %s)" % (
                 shape, ip.get("file", "the libgsf-made file"),
                 "ours" if median(write.get("ours")) else "libgsf", duration(rewrite)), "",
             "| operation | whole process | share of a rewrite | floor: 4 KiB and the same syncs | "
             "check floor: the same after the checks that make the change safe | "
             "the changing call alone | its share |", "|---|---|---|---|---|---|---|"]
    for op, entry in ip["ops"].items():
        m = median(entry)
        share = "%.2f%%" % (100 * m / rewrite) if m is not None and rewrite else "-"
        call = entry.get("call")
        call_text = duration(call) if call is not None else "-"
        call_share = "%.3f%%" % (100 * call / rewrite) if call is not None and rewrite else "-"
        floor = entry.get("floor")
        floor_text = "%s (%s)" % (seconds(floor), ", ".join(entry.get("syncs", []))) if floor else "-"
        check = entry.get("check floor")
        check_text = seconds(check) if check else "-"
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            op, seconds(entry), share, floor_text, check_text, call_text, call_share))
    for op, entry in ip["ops"].items():
        if not entry["ok"]:
            lines.append("\n%s failed: %s" % (op, entry["failure"]))
    return lines + [""]


def path_only_table(path_only):
    lines = ["### Path-only jobs on 100,000 elements (whole processes)", "",
             "| file | job | time | peak memory |", "|---|---|---|---|"]
    for label, figures in path_only.items():
        for job, entry in figures["jobs"].items():
            lines.append("| %s (%s) | %s | %s | %s |" % (label, figures["file"], job, seconds(entry), mib(entry)))
    for label, figures in path_only.items():
        for job, entry in figures["jobs"].items():
            if not entry["ok"]:
                lines.append("\n%s on %s failed: %s" % (job, label, entry["failure"]))
    return lines + [""]


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"
