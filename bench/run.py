#!/usr/bin/env python3
"""Runs our engine and the peers side by side and writes the table of figures.

  run.py --bin BIN --data DATA --out OUT [--quick] [SHAPE...]

SHAPE is wide, deep, big or browser (all four when none is given). For each of the first
three:
  - the folder tree and its manifest (stage.py) and the peer-made compound files
    (libgsf's writer: version 3, and for big version 4 too) are made under DATA when
    missing, and kept for the next run;
  - READ: LIST and CATALL by our jobs (cfb_jobs), libgsf as a library (stdio and
    memory-mapped), libolecf, olefile and the gsf command, with the floors crcfile
    and cat; every CATALL must print the manifest's totals and every LIST the
    manifest's elements, or the reader is marked failed and left out of the timing;
  - WRITE: `stgtool import` against libgsf's writer (library and `gsf createole`) and a
    plain copy of the bytes (cattree, without and with fsync); our result is read back
    and must give the manifest's totals;
  - in place (wide and big): append one byte to a stream, rename an element, destroy
    a stream, each against the time of rewriting the whole file.
browser: the browser's start to idle against stgtool tree, its memory, its element
commands and its stream pane (browser_bench.py).
Times are hyperfine medians with warm caches, each job's commands in one hyperfine run
so that their ratios come from the same conditions; peak memory is /usr/bin/time's
maximum resident set size from one extra run. Each shape's figures are kept in
OUT/results-SHAPE.json and OUT/results.md is written from all the shapes measured so
far (a shape run alone replaces only its own figures).
"""
import argparse
import datetime
import json
import os
import platform
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import browser_bench

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "peers")
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, where python3-olefile is installed
SHAPES = ("wide", "deep", "big", "browser")
MIB = 1 << 20

# What the targets compare; see render_targets().
LIST_WIDE_SPEEDUP = 10.0
CATALL_WIDE_SPEEDUP = 4.0
CATALL_BIG_VS_CRCFILE = 1.3
WRITE_BIG_VS_RAW = 1.3
WRITE_WIDE_VS_RAW = 1.5
WRITE_WIDE_VS_GSF = 2.0
PEAK_MEMORY_MIB = 64
IN_PLACE_SHARE = 0.01


def log(*parts):
    print("bench:", *parts, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, args):
        self.bin = os.path.abspath(args.bin)
        self.data = os.path.abspath(args.data)
        self.out = os.path.abspath(args.out)
        self.quick = args.quick
        self.limit = args.limit
        self.slow = args.slow
        self.work = os.path.join(self.data, "work")
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.out, exist_ok=True)

    # ---- programs -------------------------------------------------------------------

    def prog(self, name):
        return os.path.join(self.bin, name)

    def readers(self, cfb):
        """(label, LIST argv or None, CATALL argv or None) of every reader, ours first."""
        olefile = [SYSTEM_PYTHON, os.path.join(PEERS, "olefile_peer.py")]
        return [
            ("ours", [self.prog("cfb_jobs"), "list", cfb], [self.prog("cfb_jobs"), "catall", cfb]),
            ("libgsf", [self.prog("gsf_peer"), "list", cfb], [self.prog("gsf_peer"), "catall", cfb]),
            ("libgsf mmap", None, [self.prog("gsf_peer"), "-m", "catall", cfb]),
            ("libolecf", [self.prog("olecf_peer"), "list", cfb], [self.prog("olecf_peer"), "catall", cfb]),
            ("olefile", olefile + ["list", cfb], olefile + ["catall", cfb]),
            ("gsf command", ["gsf", "list", cfb],
             [SYSTEM_PYTHON, os.path.join(PEERS, "gsf_cli_catall.py"), cfb]),
            ("crcfile", None, [self.prog("crcfile"), cfb]),
            ("cat", None, ["cat", cfb]),
        ]

    # ---- test files -----------------------------------------------------------------

    def tree(self, shape):
        tree = os.path.join(self.data, shape)
        if not os.path.isdir(tree):
            log("making the %s tree" % shape)
            subprocess.run([sys.executable, os.path.join(HERE, "stage.py"), shape, tree], check=True)
        return tree

    def manifest(self, shape):
        return Manifest(os.path.join(self.data, shape + ".MANIFEST.tsv"))

    def packed(self, shape, version):
        cfb = os.path.join(self.data, "%s.v%d.cfb" % (shape, version))
        if not os.path.exists(cfb):
            log("packing %s version %d with libgsf" % (shape, version))
            sector = ["-b", "4096"] if version == 4 else []
            subprocess.run([self.prog("gsf_pack")] + sector + [self.tree(shape), cfb + ".partial"],
                           check=True)
            os.replace(cfb + ".partial", cfb)
        return cfb

    # ---- measuring ------------------------------------------------------------------

    def hyperfine(self, commands, prepare=None, cwd=None):
        """Median seconds of each (label, argv), all in one hyperfine run."""
        if not commands:
            return {}
        fd, export = tempfile.mkstemp(suffix=".json")
        os.close(fd)
        args = ["hyperfine", "-N", "--style", "basic", "--export-json", export]
        args += ["-w", "1", "-r", "3"] if self.quick else ["-w", "1", "-m", "5", "-M", "30"]
        if prepare:
            args += ["--prepare", shlex.join(prepare)]
        for label, argv in commands:
            args += ["-n", label, shlex.join(argv)]
        try:
            subprocess.run(args, check=True, cwd=cwd, stdout=sys.stderr)
            with open(export) as f:
                results = json.load(f)["results"]
        finally:
            os.unlink(export)
        return {label: (r["median"], r["user"] + r["system"]) for (label, _), r in zip(commands, results)}

    # ---- jobs -----------------------------------------------------------------------

    def read_file(self, label, cfb, manifest):
        """READ figures of one compound file: {job: {reader: figures}}."""
        log("reading %s (%s)" % (label, cfb))
        figures = {"file": os.path.basename(cfb), "size": os.path.getsize(cfb), "LIST": {}, "CATALL": {}}
        for job, pick in (("LIST", 1), ("CATALL", 2)):
            runnable = []
            for reader in self.readers(cfb):
                argv = reader[pick]
                if argv is None:
                    continue
                # cat's output is the whole file; it is not looked at.
                result = run(argv, timeout=self.limit, keep_output=reader[0] != "cat")
                entry = {"command": shlex.join(argv), "ok": True}
                figures[job][reader[0]] = entry
                if result.status is None:
                    entry["over"] = self.limit
                    log("%s %s: gave up after %d s" % (reader[0], job, self.limit))
                    continue
                verdict = self.check_read(job, reader[0], result, manifest)
                if verdict:
                    entry.update(ok=False, failure=verdict)
                    log("%s %s: %s" % (reader[0], job, verdict))
                    continue
                entry["peak_kib"] = result.peak_kib
                if result.seconds > self.slow and reader[0] in PEERS_READING:
                    entry.update(median=result.seconds, runs=1)  # too slow to repeat
                else:
                    runnable.append((reader[0], argv))
            for reader, (median, cpu) in self.hyperfine(runnable).items():
                figures[job][reader].update(median=median, cpu=cpu)
        return figures

    def check_read(self, job, reader, result, manifest):
        """None when the output of the reader's run is right, else what went wrong."""
        if result.status != 0:
            return result.failure()
        out = result.out.decode("utf-8", "surrogateescape")
        if reader in ("crcfile", "cat"):
            return None  # floors: they read the file's bytes, not its streams
        if job == "CATALL":
            got = out.strip()
            return None if got == manifest.totals else "printed %r, manifest says %r" % (got, manifest.totals)
        if reader == "gsf command":
            # Its own listing format; only the number of streams is compared.
            streams = sum(1 for line in out.splitlines() if line.split()[:1] == ["f"])
            return None if streams == manifest.streams else "listed %d streams" % streams
        got = sorted(out.splitlines())
        if got != manifest.list_lines:
            extra = sorted(set(got) - set(manifest.list_lines))[:1]
            missing = sorted(set(manifest.list_lines) - set(got))[:1]
            return "listing differs from the manifest (extra %s, missing %s)" % (extra, missing)
        return None

    def write_shape(self, shape, manifest):
        """WRITE figures of one tree: every writer, the floors, and the read-back check."""
        tree = self.tree(shape)
        os.makedirs(self.work, exist_ok=True)
        target = os.path.join(self.work, shape + ".written")
        top = sorted(os.listdir(tree))
        writers = [
            ("ours", [self.prog("stgtool"), "import", target, tree]),
            ("libgsf", [self.prog("gsf_pack"), tree, target]),
            ("gsf createole", ["gsf", "createole", target] + top),
            ("raw", [self.prog("cattree"), tree, target]),
            ("raw+fsync", [self.prog("cattree"), "--sync", tree, target]),
        ]
        log("writing %s" % shape)
        figures = {}
        runnable = []
        for label, argv in writers:
            remove(target)
            result = run(argv, cwd=tree, timeout=self.limit)
            entry = {"command": shlex.join(argv), "ok": result.status == 0, "peak_kib": result.peak_kib}
            if result.status != 0:
                entry["failure"] = result.failure()
                log("%s WRITE: %s" % (label, entry["failure"]))
            elif not label.startswith("raw"):
                # The result must read back with the source's sums: ours by us and by a
                # peer, the peers' by a peer.
                for reader in ("cfb_jobs", "gsf_peer") if label == "ours" else ("gsf_peer",):
                    verdict = self.check_read("CATALL", reader, run([self.prog(reader), "catall", target]), manifest)
                    if verdict:
                        entry["ok"] = False
                        entry["failure"] = "read back by %s: %s" % (reader, verdict)
                        log("%s WRITE: %s" % (label, entry["failure"]))
                        break
            if label == "ours" and entry["ok"]:
                entry["size"] = os.path.getsize(target)
            remove(target)
            if entry["ok"]:
                runnable.append((label, argv))
            figures[label] = entry
        for label, (median, cpu) in self.hyperfine(runnable, prepare=["rm", "-f", target], cwd=tree).items():
            figures[label].update(median=median, cpu=cpu)
        remove(target)
        return figures

    def in_place(self, shape, manifest, rewrite_seconds):
        """Figures of the in-place operations on a copy of the libgsf-made file."""
        source = self.packed(shape, 3)
        os.makedirs(self.work, exist_ok=True)
        copy = os.path.join(self.work, shape + ".inplace.cfb")
        stgtool, jobs = self.prog("stgtool"), self.prog("cfb_jobs")
        # A fresh, clean copy before every run: fsync in the operation then flushes only
        # what the operation itself wrote, not the copy.
        fresh = ["sh", "-c", "cp %s %s && sync %s" % (shlex.quote(source), shlex.quote(copy), shlex.quote(copy))]
        if shape == "big":
            longer = os.path.join(self.work, "big00.plus1")
            with open(os.path.join(self.tree(shape), "big00"), "rb") as f, open(longer, "wb") as g:
                shutil.copyfileobj(f, g)
                g.write(b"+")
            # (label, argv, prepare, change in the stream count and bytes, argv of the same
            # change by cfb_jobs, which times the changing call alone)
            append = [jobs, "append", copy, "big00"]
            ops = [("append 1 byte (engine call)", append, None, (0, 1), append),
                   ("stgtool put, stream 1 byte longer", [stgtool, "put", copy, "big00", longer], None, (0, 1), None)]
        else:
            gone = dict(manifest.rows)["S000/f00001"]
            ops = [("stgtool mv (rename a stream)", [stgtool, "mv", copy, "S000/f00000", "g00000"], fresh, (0, 0),
                    [jobs, "rename", copy, "S000/f00000", "g00000"]),
                   ("stgtool rm (destroy a stream)", [stgtool, "rm", copy, "S000/f00001"], fresh, (-1, -gone),
                    [jobs, "destroy", copy, "S000/f00001"])]
        log("changing %s in place" % shape)
        subprocess.run(fresh, check=True)
        figures = {"rewrite": rewrite_seconds, "ops": {}}
        streams, size = manifest.count_and_bytes()
        for label, argv, prepare, (more_streams, more_bytes), call_argv in ops:
            result = run(argv)
            entry = {"command": shlex.join(argv), "ok": result.status == 0}
            if result.status == 0:
                # Read the whole file back: it must hold exactly the change.
                back = run([jobs, "catall", copy])
                after = back.out.decode(errors="replace").strip() or back.err.strip()
                want = "streams=%d bytes=%d " % (streams + more_streams, size + more_bytes)
                if not after.startswith(want):
                    entry.update(ok=False, failure="read back gave %r, expected %r" % (after, want + "..."))
            else:
                entry["failure"] = result.failure()
            if entry["ok"]:
                entry["median"], entry["cpu"] = self.hyperfine([(label, argv)], prepare=prepare)[label]
                if call_argv:
                    entry["call"] = self.call_seconds(call_argv, prepare)
            else:
                log("%s: %s" % (label, entry["failure"]))
            figures["ops"][label] = entry
            subprocess.run(fresh, check=True)
        remove(copy)
        if shape == "big":
            remove(longer)
        return figures

    def call_seconds(self, argv, prepare, runs=9):
        """Median of the "call_seconds=" that a cfb_jobs change prints, each on a fresh copy."""
        times = []
        for _ in range(3 if self.quick else runs):
            if prepare:
                subprocess.run(prepare, check=True)
            result = run(argv)
            for line in result.out.decode(errors="replace").splitlines():
                if line.startswith("call_seconds="):
                    times.append(float(line.split("=", 1)[1]))
        times.sort()
        return times[len(times) // 2] if times else None

    # ---- one shape ------------------------------------------------------------------

    def run_shape(self, shape):
        if shape == "browser":
            figures = browser_bench.run_browser(self)
            figures.update({"when": now(), "commit": git_commit(), "load": "%.1f %.1f %.1f" % os.getloadavg()})
            with open(os.path.join(self.out, "results-browser.json"), "w") as f:
                json.dump(figures, f, indent=1)
            return figures
        self.tree(shape)
        manifest = self.manifest(shape)
        figures = {"shape": shape, "when": now(), "commit": git_commit(), "totals": manifest.totals,
                   "load": "%.1f %.1f %.1f" % os.getloadavg(),
                   "read": {}, "write": {}, "in_place": None}
        versions = (3, 4) if shape == "big" else (3,)
        for version in versions:
            label = "v%d" % version
            figures["read"][label] = self.read_file("%s %s" % (shape, label), self.packed(shape, version), manifest)
        figures["write"] = self.write_shape(shape, manifest)
        if shape in ("wide", "big"):
            ours = figures["write"].get("ours", {})
            rewrite = ours.get("median") or figures["write"].get("libgsf", {}).get("median")
            figures["in_place"] = self.in_place(shape, manifest, rewrite)
        with open(os.path.join(self.out, "results-%s.json" % shape), "w") as f:
            json.dump(figures, f, indent=1)
        return figures


class Manifest:
    """A tree's manifest: the totals line and the LIST lines every reader must print."""

    def __init__(self, path):
        self.rows = []
        self.totals = None
        with open(path) as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith("#total "):
                    self.totals = line[len("#total "):]
                elif line:
                    p, size, _ = line.split("\t")
                    self.rows.append((p, int(size)))
        self.streams = len(self.rows)
        folders = set()
        for p, _ in self.rows:
            parts = p.split("/")
            for k in range(1, len(parts)):
                folders.add("/".join(parts[:k]))
        self.list_lines = sorted(["S\t%d\t%s" % (s, p) for p, s in self.rows] +
                                 ["D\t0\t%s" % d for d in folders])

    def count_and_bytes(self):
        return self.streams, sum(size for _, size in self.rows)


class Result:
    """One run of a program: exit status (None when it ran past its time limit, 127 when
    it is missing), output, wall time and peak memory."""

    def __init__(self, status, out=b"", err="", seconds=None, peak_kib=None):
        self.status, self.out, self.err = status, out, err
        self.seconds, self.peak_kib = seconds, peak_kib

    def failure(self):
        first = self.err.strip().splitlines()
        return "exit %s: %s" % (self.status, first[0] if first else "")


def run(argv, cwd=None, timeout=None, keep_output=True):
    """Runs argv once under /usr/bin/time, for its output (unless keep_output is false),
    wall time and peak memory."""
    fd, report = tempfile.mkstemp(suffix=".time")
    os.close(fd)
    started = time.monotonic()
    try:
        child = subprocess.Popen(["/usr/bin/time", "-q", "-o", report, "-f", "%M"] + argv, cwd=cwd,
                                 stdout=subprocess.PIPE if keep_output else subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            return Result(None, seconds=time.monotonic() - started)
        seconds = time.monotonic() - started
        with open(report) as f:
            fields = f.read().split()
    finally:
        os.unlink(report)
    err = err.decode(errors="replace")
    if child.returncode == 127 and not os.path.exists(argv[0]) and shutil.which(argv[0]) is None:
        err = "%s: not built or not installed" % argv[0]
    peak = int(fields[-1]) if fields and fields[-1].isdigit() else None
    return Result(child.returncode, out or b"", err, seconds, peak if child.returncode == 0 else None)


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def git_commit():
    r = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return r.stdout.strip() or "?"


# ---- the table ----------------------------------------------------------------------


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
    text = "%.4f s" % m if m < 0.1 else "%.3f s" % m
    if entry.get("runs") == 1:
        return text + " (1 run)"
    cpu = entry.get("cpu")
    return text + ("" if cpu is None else " (cpu %.3f)" % cpu)


def mib(entry):
    kib = (entry or {}).get("peak_kib")
    return "-" if kib is None else "%.1f MiB" % (kib / 1024)


def median(entry):
    return (entry or {}).get("median") if (entry or {}).get("ok") else None


def cpu(entry):
    return (entry or {}).get("cpu") if (entry or {}).get("ok") else None


def ratio(top, bottom, top_cpu, bottom_cpu, digits=2):
    """top/bottom as "1.23x", with the same ratio of CPU times beside it when known."""
    if not top or not bottom:
        return "failed"
    text = "%.*fx" % (digits, top / bottom)
    if top_cpu and bottom_cpu:
        text += " (cpu %.*fx)" % (digits, top_cpu / bottom_cpu)
    return text


PEERS_READING = ("libgsf", "libgsf mmap", "libolecf", "olefile", "gsf command")


def fastest_peer(job_figures):
    """(reader, median, cpu) of the peer with the shortest median."""
    best = None
    for reader in PEERS_READING:
        m = median(job_figures.get(reader))
        if m is not None and (best is None or m < best[1]):
            best = (reader, m, cpu(job_figures.get(reader)))
    return best


def verdict(ok):
    return "yes" if ok else "**NO**"


def render(all_figures, command):
    lines = ["# Benchmark figures", "",
             "Command: `%s` on %s, %d cores (%s)." % (command, cpu_name(), os.cpu_count() or 0, platform.release()),
             "Times are medians of hyperfine runs with warm caches (in brackets: user + system CPU "
             "time, which other load on the machine disturbs less); peak memory is the maximum "
             "resident set size of one run. Every LIST printed the manifest's elements and every "
             "CATALL its totals, unless marked failed.", ""]
    targets = []
    for figures in all_figures:
        shape = figures["shape"]
        if shape == "browser":
            lines += ["## browser (measured %s, commit %s, load average %s)" % (
                figures["when"], figures["commit"], figures.get("load", "?")), ""]
            browser_lines, browser_targets = browser_bench.render_browser(figures)
            lines += browser_lines
            targets += browser_targets
            continue
        lines += ["## %s (measured %s, commit %s, load average %s; %s)" % (
            shape, figures["when"], figures["commit"], figures.get("load", "?"), figures["totals"]), ""]
        for label, read in figures["read"].items():
            lines += ["### READ %s %s: %s, %.1f MiB, written by libgsf" % (shape, label, read["file"], read["size"] / MIB), "",
                      "| reader | LIST | LIST peak | CATALL | CATALL peak |", "|---|---|---|---|---|"]
            names = list(dict.fromkeys(list(read["LIST"]) + list(read["CATALL"])))
            for reader in names:
                l, c = read["LIST"].get(reader), read["CATALL"].get(reader)
                lines.append("| %s | %s | %s | %s | %s |" % (reader, seconds(l), mib(l), seconds(c), mib(c)))
            failures = [(r, e["failure"]) for job in ("LIST", "CATALL") for r, e in read[job].items() if not e["ok"]]
            for reader, why in failures:
                lines.append("\n%s failed: %s" % (reader, why))
            lines.append("")
            targets += read_targets(shape, label, read)
        write = figures["write"]
        lines += ["### WRITE %s (stgtool import against libgsf's writer and a plain copy)" % shape, "",
                  "| writer | time | peak memory |", "|---|---|---|"]
        for writer, entry in write.items():
            lines.append("| %s | %s | %s |" % (writer, seconds(entry), mib(entry)))
        for writer, entry in write.items():
            if not entry["ok"]:
                lines.append("\n%s failed: %s" % (writer, entry["failure"]))
        lines.append("")
        targets += write_targets(shape, write)
        if figures.get("in_place"):
            ip = figures["in_place"]
            rewrite = ip["rewrite"]
            lines += ["### In place on %s (a copy of the libgsf-made file; rewrite = WRITE by %s, %s)" % (
                shape, "stgtool import" if median(write.get("ours")) else "libgsf", "%.3f s" % rewrite if rewrite else "-"), "",
                "| operation | whole process | share of a rewrite | the changing call alone | its share |",
                "|---|---|---|---|---|"]
            for op, entry in ip["ops"].items():
                m = median(entry)
                share = "%.2f%%" % (100 * m / rewrite) if m is not None and rewrite else "-"
                call = entry.get("call")
                call_text = "%.3f ms" % (1000 * call) if call is not None else "-"
                call_share = "%.3f%%" % (100 * call / rewrite) if call is not None and rewrite else "-"
                lines.append("| %s | %s | %s | %s | %s |" % (op, seconds(entry), share, call_text, call_share))
                if m is not None and rewrite:
                    targets.append(("%s %s, whole process: at most 1%% of a rewrite" % (shape, op), share,
                                    m <= IN_PLACE_SHARE * rewrite))
                if call is not None and rewrite:
                    targets.append(("%s %s, the call alone: at most 1%% of a rewrite" % (shape, op), call_share,
                                    call <= IN_PLACE_SHARE * rewrite))
                elif not entry["ok"]:
                    targets.append(("%s %s: at most 1%% of a rewrite" % (shape, op), "failed", False))
            for op, entry in ip["ops"].items():
                if not entry["ok"]:
                    lines.append("\n%s failed: %s" % (op, entry["failure"]))
            lines.append("")
    lines += ["## Targets", "",
              "Judged on wall-clock medians; the same ratio of CPU times is in brackets.", "",
              "| target | measured | met |", "|---|---|---|"]
    for what, measured, ok in targets:
        lines.append("| %s | %s | %s |" % (what, measured, verdict(ok)))
    return "\n".join(lines) + "\n"


def read_targets(shape, label, read):
    out = []
    ours = {job: (median(read[job].get("ours")), cpu(read[job].get("ours"))) for job in ("LIST", "CATALL")}
    if shape == "wide":
        for job, speedup in (("LIST", LIST_WIDE_SPEEDUP), ("CATALL", CATALL_WIDE_SPEEDUP)):
            best = fastest_peer(read[job])
            if best:
                mine, mine_cpu = ours[job]
                out.append(("%s wide: >= %gx faster than the fastest peer (%s %.3f s)" % (job, speedup, best[0], best[1]),
                            ratio(best[1], mine, best[2], mine_cpu, 1),
                            bool(mine) and best[1] / mine >= speedup))
    if shape == "big":
        floor = read["CATALL"].get("crcfile")
        if median(floor):
            mine, mine_cpu = ours["CATALL"]
            out.append(("CATALL big %s: <= %gx crcfile (%.3f s)" % (label, CATALL_BIG_VS_CRCFILE, median(floor)),
                        ratio(mine, median(floor), mine_cpu, cpu(floor)),
                        bool(mine) and mine / median(floor) <= CATALL_BIG_VS_CRCFILE))
    for job in ("LIST", "CATALL"):
        kib = (read[job].get("ours") or {}).get("peak_kib")
        out.append(("%s %s %s: peak memory < %d MiB" % (job, shape, label, PEAK_MEMORY_MIB),
                    "%.1f MiB" % (kib / 1024) if kib else "failed", bool(kib) and kib < PEAK_MEMORY_MIB * 1024))
    return out


def write_targets(shape, write):
    out = []
    ours, raw, gsf = median(write.get("ours")), median(write.get("raw")), median(write.get("libgsf"))
    ours_cpu, raw_cpu, gsf_cpu = cpu(write.get("ours")), cpu(write.get("raw")), cpu(write.get("libgsf"))
    limit = {"big": WRITE_BIG_VS_RAW, "wide": WRITE_WIDE_VS_RAW}.get(shape)
    if limit and raw:
        out.append(("WRITE %s: <= %gx the raw write (%.3f s)" % (shape, limit, raw),
                    ratio(ours, raw, ours_cpu, raw_cpu), bool(ours) and ours / raw <= limit))
    if shape == "wide" and gsf:
        out.append(("WRITE wide: >= %gx faster than libgsf (%.3f s)" % (WRITE_WIDE_VS_GSF, gsf),
                    ratio(gsf, ours, gsf_cpu, ours_cpu), bool(ours) and gsf / ours >= WRITE_WIDE_VS_GSF))
    kib = (write.get("ours") or {}).get("peak_kib")
    out.append(("WRITE %s: peak memory < %d MiB" % (shape, PEAK_MEMORY_MIB),
                "%.1f MiB" % (kib / 1024) if kib else "failed", bool(kib) and kib < PEAK_MEMORY_MIB * 1024))
    return out


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="folder of the built benchmark programs and stgtool")
    parser.add_argument("--data", required=True, help="cache of the test trees and files")
    parser.add_argument("--out", required=True, help="where results.md goes")
    parser.add_argument("--quick", action="store_true", help="3 runs per command, for a quick look")
    parser.add_argument("--limit", type=int, default=60,
                        help="seconds after which a run is given up (a peer that slow gets no figure)")
    parser.add_argument("--slow", type=float, default=5.0,
                        help="a command whose first run takes longer is timed by that run alone")
    parser.add_argument("shapes", nargs="*", metavar="SHAPE",
                        help="wide, deep, big or browser (default: all)")
    args = parser.parse_args(argv[1:])
    for shape in args.shapes:
        if shape not in SHAPES:
            parser.error("unknown shape %r (choose from %s)" % (shape, ", ".join(SHAPES)))
    shapes = args.shapes or list(SHAPES)
    for tool in ("hyperfine", "/usr/bin/time", "gsf", SYSTEM_PYTHON):
        if shutil.which(tool) is None:
            raise SystemExit("bench: %s is missing (./dev bench installs it)" % tool)
    bench = Bench(args)
    for shape in shapes:
        bench.run_shape(shape)
    shutil.rmtree(bench.work, ignore_errors=True)
    measured = []
    for shape in SHAPES:
        path = os.path.join(bench.out, "results-%s.json" % shape)
        if os.path.exists(path):
            with open(path) as f:
                measured.append(json.load(f))
    command = "./dev bench" + ("".join(" " + s for s in args.shapes))
    table = render(measured, command)
    with open(os.path.join(bench.out, "results.md"), "w") as f:
        f.write(table)
    print(table)
    log("written to %s" % os.path.join(bench.out, "results.md"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
