#!/usr/bin/env python3
"""Runs our engine and the peers side by side and writes the table of figures.

  run.py --bin BIN --data DATA --out OUT [--quick] [SHAPE...]

SHAPE is wide, deep, big, many or huge (all of them when none is given). For each shape:
  - the folder tree and its manifest (stage.py) and the compound files are made under DATA
    when missing and kept for the next run; files made by our own writer are made again on
    every run, so that they show the writer being measured;
  - READ: LIST and CATALL by our jobs (cfb_jobs), libgsf as a library (stdio and
    memory-mapped), libolecf, olefile and the gsf command, with the floors crcfile and cat,
    and list_floor for LIST (a C program making only the checks a safe lister must);
    every CATALL must print the manifest's totals and every LIST (the floor's too) the
    manifest's elements, or the reader is marked failed and left out of the timing. big is
    read as written by several writers (libgsf version 3 and 4, the version-4 file also
    with libgsf's DIFAT defect repaired, and ours in both versions); the slow peers read
    only the first file;
  - WRITE: `stgtool import` against libgsf's writer (library and `gsf createole`) and a
    plain copy of the bytes (cattree, without and with fsync); our result is read back
    and must give the manifest's totals; huge is written by `stgtool put` into an empty
    version-4 file;
  - in place (wide, big, many): append one byte to a stream, rename an element, destroy or
    replace a stream, each against the time of rewriting the whole file; on many each
    change is also timed against a floor program that writes 4 KiB and makes the same
    syncs as the change (found with strace); a change that frees a stream's sectors (rm,
    put) also against proof_floor, which first makes the check that no other element
    reaches them, the least any writer that keeps it must do, and a rename (mv) against
    proof_floor --open, which makes the checks before any copy-on-write (the tables share
    no sector, no entry is reached twice, no link or start reaches a free-marked sector or
    past the end of the file);
  - path-only (many): `stgtool cat` of one small stream and `stgtool ls` of one storage of
    a file of 100,000 elements, beside the cost of starting a process and path_floor, the
    same lookups by a C program making only the checks a safe path-only reader must;
  - check (huge): `stgtool check` of the 5 GiB file.
Every file is put into the page cache as a read from disk puts it before it is read (see
settle()). Times are medians with warm caches, each job's commands timed together in rounds,
one run of each in turn (rounds.py), so that their ratios come from the same conditions, a
slow spell of the machine falling on all of them alike; peak memory is /usr/bin/time's
maximum resident set size from one extra run. Each shape's figures are kept in
OUT/results-SHAPE.json and OUT/results.md is written from all the shapes measured so
far (a shape run alone replaces only its own figures); report.py judges the goals.
"""
import argparse
import datetime
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import browser_bench
import report
import rounds

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "peers")
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, where python3-olefile is installed
SHAPES = ("wide", "deep", "big", "many", "huge", "browser")
# An empty version-4 file made by libgsf: our writer makes version-3 files only, so our
# version-4 files are grown from it.
EMPTY_V4 = os.path.join(HERE, os.pardir, "tests", "fixtures", "gsf-empty-version4.ole")
POI_CLASSPATH = ["/usr/share/java/poi.jar", "/usr/share/java/commons-collections4.jar",
                 "/usr/share/java/commons-math3.jar"]
# The peers too slow (or too hungry: olefile holds each stream whole) for more than one
# file of a shape, and for huge at all.
SLOW_PEERS = ("libolecf", "olefile", "gsf command")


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
        os.makedirs(self.work, exist_ok=True)

    # ---- programs -------------------------------------------------------------------

    def prog(self, name):
        return os.path.join(self.bin, name)

    def readers(self, cfb, slow_peers=True):
        """(label, LIST argv or None, CATALL argv or None) of every reader, ours first."""
        olefile = [SYSTEM_PYTHON, os.path.join(PEERS, "olefile_peer.py")]
        readers = [
            ("ours", [self.prog("cfb_jobs"), "list", cfb], [self.prog("cfb_jobs"), "catall", cfb]),
            ("libgsf", [self.prog("gsf_peer"), "list", cfb], [self.prog("gsf_peer"), "catall", cfb]),
            ("libgsf mmap", None, [self.prog("gsf_peer"), "-m", "catall", cfb]),
            ("libolecf", [self.prog("olecf_peer"), "list", cfb], [self.prog("olecf_peer"), "catall", cfb]),
            ("olefile", olefile + ["list", cfb], olefile + ["catall", cfb]),
            ("gsf command", ["gsf", "list", cfb],
             [SYSTEM_PYTHON, os.path.join(PEERS, "gsf_cli_catall.py"), cfb]),
            ("crcfile", None, [self.prog("crcfile"), cfb]),
            # The floor of a safe LIST: only the checks without which a listing of a damaged
            # file could loop or print an element twice. It must still print the listing.
            ("list floor", [self.prog("list_floor"), cfb], None),
            # The floor of LIST too: reading the file's bytes once, as a reader of the whole
            # directory at least must.
            ("cat", ["cat", cfb], ["cat", cfb]),
        ]
        return [r for r in readers if slow_peers or r[0] not in SLOW_PEERS]

    # ---- test files -----------------------------------------------------------------

    def tree(self, shape):
        tree = os.path.join(self.data, shape)
        if not os.path.isdir(tree):
            log("making the %s tree" % shape)
            subprocess.run([sys.executable, os.path.join(HERE, "stage.py"), shape, tree], check=True)
        return tree

    def manifest(self, shape):
        return Manifest(os.path.join(self.data, shape + ".MANIFEST.tsv"))

    def packed(self, shape, version, repaired=False):
        """The file libgsf's writer makes of the tree (cached), optionally repaired."""
        cfb = os.path.join(self.data, "%s.v%d.cfb" % (shape, version))
        if not os.path.exists(cfb):
            log("packing %s version %d with libgsf" % (shape, version))
            sector = ["-b", "4096"] if version == 4 else []
            subprocess.run([self.prog("gsf_pack")] + sector + [self.tree(shape), cfb + ".partial"],
                           check=True)
            os.replace(cfb + ".partial", cfb)
        if not repaired:
            return cfb
        mended = os.path.join(self.data, "%s.v%d.repaired.cfb" % (shape, version))
        if not os.path.exists(mended):
            shutil.copyfile(cfb, mended + ".partial")
            said = subprocess.run([sys.executable, os.path.join(HERE, "repair_gsf_v4.py"), mended + ".partial"],
                                  check=True, stdout=subprocess.PIPE, text=True).stdout
            log(said.strip())
            os.replace(mended + ".partial", mended)
        return mended

    def ours(self, shape, version):
        """The file our writer makes of the tree, made again on every run: version 3 by
        `stgtool import` into a new file, version 4 by importing into an empty version-4
        file. None when the writer fails."""
        cfb = os.path.join(self.work, "%s.ours%d.cfb" % (shape, version))
        remove(cfb)
        if version == 4:
            shutil.copyfile(EMPTY_V4, cfb)
        log("writing %s version %d with stgtool import" % (shape, version))
        result = run([self.prog("stgtool"), "import", cfb, self.tree(shape)])
        if result.status != 0:
            log("stgtool import: %s" % result.failure())
            return None
        return cfb

    def poi(self, shape):
        """The file Apache POI makes of the tree, or (None, why not). Both are cached: a
        failure is kept in DATA/SHAPE.poi3.failed, and tried again once that is removed."""
        cfb = os.path.join(self.data, "%s.poi3.cfb" % shape)
        failed = cfb[:-len(".cfb")] + ".failed"
        if os.path.exists(cfb):
            return cfb, None
        if os.path.exists(failed):
            with open(failed) as f:
                return None, f.read().strip()
        if shutil.which("javac") is None or not all(os.path.exists(j) for j in POI_CLASSPATH):
            return None, "Apache POI or a JDK is not installed"
        classes = os.path.join(self.work, "poi")
        os.makedirs(classes, exist_ok=True)
        classpath = ":".join(POI_CLASSPATH)
        subprocess.run(["javac", "-encoding", "UTF-8", "-d", classes, "-cp", classpath,
                        os.path.join(PEERS, "PoiPack.java")], check=True)
        log("packing %s with Apache POI" % shape)
        started = time.monotonic()
        result = run(["java", "-Xmx3g", "-cp", classpath + ":" + classes, "PoiPack", self.tree(shape),
                      cfb + ".partial"], timeout=self.limit * 5)
        if result.status != 0:
            remove(cfb + ".partial")
            why = "gave up after %d s" % (self.limit * 5)
            if result.status is not None:
                errors = [l for l in result.err.splitlines() if "Error" in l or "Exception" in l]
                why = "failed after %.0f s: %s" % (time.monotonic() - started,
                                                   errors[0].strip() if errors else result.failure())
            with open(failed, "w") as f:
                f.write(why + "\n")
            return None, why
        os.replace(cfb + ".partial", cfb)
        return cfb, None

    # ---- measuring ------------------------------------------------------------------

    def measure(self, commands, prepare=None, cwd=None, heavy=False, turn=True):
        """Figures of each (label, argv), all measured together in rounds: {label: {median,
        cpu, q1, q3, runs, minor_faults, times}} (see rounds.run_rounds). prepare is one
        argv run before every run of every command, or a list of argvs, one for each
        command. heavy: few runs, for commands of seconds. turn: see rounds.run_rounds."""
        for label, argv in commands:
            log("timing %s: %s" % (label, shlex.join(argv)))
        if heavy:
            return rounds.run_rounds(commands, prepare, cwd, runs=(3, 3), warmup=0, turn=turn)
        return rounds.run_rounds(commands, prepare, cwd, runs=(3, 3) if self.quick else (5, 30),
                                 turn=turn)

    # ---- READ -----------------------------------------------------------------------

    def read_file(self, label, cfb, manifest, writer, slow_peers=True):
        """READ figures of one compound file: {job: {reader: figures}}."""
        log("reading %s (%s)" % (label, cfb))
        settle(cfb)
        figures = {"file": os.path.basename(cfb), "size": os.path.getsize(cfb), "writer": writer,
                   "LIST": {}, "CATALL": {}}
        for job, pick in (("LIST", 1), ("CATALL", 2)):
            runnable = []
            for reader in self.readers(cfb, slow_peers):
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
                if result.seconds > self.slow and reader[0] in report.PEERS_READING:
                    entry.update(median=result.seconds, runs=1)  # too slow to repeat
                else:
                    runnable.append((reader[0], argv))
            for reader, timed in self.measure(runnable).items():
                figures[job][reader].update(timed)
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

    def read_files(self, shape, manifest):
        """{label: READ figures} of every file the shape is read from; notes about files
        that could not be made go in under "notes"."""
        read, notes = {}, []
        if shape == "big":
            files = [("v3 libgsf", "libgsf", lambda: self.packed(shape, 3)),
                     ("v4 libgsf", "libgsf, as it writes it (one FAT sector too many)", lambda: self.packed(shape, 4)),
                     ("v4 libgsf repaired", "libgsf, its DIFAT defect repaired (repair_gsf_v4.py)",
                      lambda: self.packed(shape, 4, repaired=True)),
                     ("v3 ours", "stgtool import", lambda: self.ours(shape, 3)),
                     ("v4 ours", "stgtool import into an empty version-4 file", lambda: self.ours(shape, 4))]
            poi, why = self.poi(shape)
            if poi:
                files.append(("v3 POI", "Apache POI", lambda: poi))
            else:
                notes.append("No file by Apache POI: POI %s (remove %s.poi3.failed in the data folder "
                             "to try again). POI builds a new file in one Java byte array, grown by "
                             "doubling, and no Java array reaches 2 GiB; its file-backed mode maps every "
                             "sector on its own and runs out of the kernel's mappings (vm.max_map_count, "
                             "65,530 here) long before 1 GiB." % (why, shape))
        elif shape == "huge":
            return read, notes  # read after WRITE makes the file
        else:
            files = [("v3 libgsf", "libgsf", lambda: self.packed(shape, 3))]
        for k, (label, writer, make) in enumerate(files):
            cfb = make()
            if cfb is None:
                notes.append("%s %s: the writer failed" % (shape, label))
                continue
            slow_peers = k == 0 and shape != "many"
            read[label] = self.read_file("%s %s" % (shape, label), cfb, manifest, writer, slow_peers)
        return read, notes

    # ---- WRITE ----------------------------------------------------------------------

    def write_shape(self, shape, manifest, keep=False):
        """WRITE figures of one tree: every writer, the floors, and the read-back check.
        keep: leave our last result in place, and give its path as figures["kept"]."""
        tree = self.tree(shape)
        target = os.path.join(self.work, shape + ".written")
        top = sorted(os.listdir(tree))
        stgtool = self.prog("stgtool")
        prepare = ["rm", "-f", target]
        heavy = shape == "huge"
        if shape == "huge":
            # One stream; our writer makes only version-3 files, and version 3 holds no 5 GiB
            # stream: `stgtool put` into an empty version-4 file.
            prepare = ["sh", "-c", "rm -f %s && cp %s %s" % (shlex.quote(target), shlex.quote(EMPTY_V4),
                                                            shlex.quote(target))]
            writers = [("ours", [stgtool, "put", target, "huge", os.path.join(tree, "huge")])]
        else:
            writers = [("ours", [stgtool, "import", target, tree])]
        if shape in ("wide", "deep", "big"):
            writers += [("libgsf", [self.prog("gsf_pack"), tree, target]),
                        ("gsf createole", ["gsf", "createole", target] + top)]
        writers += [("raw", [self.prog("cattree"), tree, target]),
                    ("raw+fsync", [self.prog("cattree"), "--sync", tree, target])]
        log("writing %s" % shape)
        figures = {}
        runnable = []
        for label, argv in writers:
            subprocess.run(prepare, check=True)
            result = run(argv, cwd=tree, timeout=self.limit * (10 if heavy else 1))
            entry = {"command": shlex.join(argv), "ok": result.status == 0, "peak_kib": result.peak_kib}
            if result.status != 0:
                entry["failure"] = result.failure()
                log("%s WRITE: %s" % (label, entry["failure"]))
            elif not label.startswith("raw"):
                # The result must read back with the source's sums: ours by us and by a
                # peer, the peers' by a peer. libgsf cannot read huge (it finds sectors past
                # 4 GiB at the wrong place); its READ figures show that.
                readers = ("cfb_jobs", "gsf_peer") if label == "ours" else ("gsf_peer",)
                for reader in readers[:1] if heavy else readers:
                    verdict = self.check_read("CATALL", reader, run([self.prog(reader), "catall", target]), manifest)
                    if verdict:
                        entry["ok"] = False
                        entry["failure"] = "read back by %s: %s" % (reader, verdict)
                        log("%s WRITE: %s" % (label, entry["failure"]))
                        break
            if label == "ours" and entry["ok"]:
                entry["size"] = os.path.getsize(target)
            if entry["ok"]:
                runnable.append((label, argv))
            figures[label] = entry
        # ours runs last, so that with keep its result is what is left: every round then
        # keeps this order, and heavy runs give every writer the same number of runs.
        assert heavy or not keep
        runnable.sort(key=lambda c: c[0] == "ours")
        for label, timed in self.measure(runnable, prepare=prepare, cwd=tree, heavy=heavy, turn=not keep).items():
            figures[label].update(timed)
        if keep and figures["ours"]["ok"]:
            figures["kept"] = target
        else:
            remove(target)
        return figures

    # ---- in place -------------------------------------------------------------------

    def sync_calls(self, argv, prepare):
        """The syncs a run of argv makes, in order, as syncfloor names them (strace -y gives
        the path of each descriptor, so that a folder's fsync is told from a file's)."""
        subprocess.run(prepare, check=True)
        fd, trace = tempfile.mkstemp(suffix=".strace")
        os.close(fd)
        try:
            subprocess.run(["strace", "-f", "-y", "-o", trace, "-e",
                            "trace=fsync,fdatasync,sync_file_range,syncfs,sync"] + argv,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(trace) as f:
                lines = f.read().splitlines()
        finally:
            os.unlink(trace)
        syncs = []
        for line in lines:
            m = re.search(r"\b(fsync|fdatasync|sync_file_range|syncfs|sync)\((?:\d+<([^>]*)>)?", line)
            if not m:
                continue
            name, path = m.group(1), m.group(2) or ""
            if name == "fsync" and path and os.path.isdir(path):
                syncs.append("dirsync")
            else:
                syncs.append({"sync_file_range": "range", "syncfs": "fsync", "sync": "fsync"}.get(name, name))
        return syncs

    def in_place(self, shape, manifest, rewrite_seconds):
        """Figures of the in-place operations on a copy of a file of the shape."""
        if shape == "many":
            source = self.ours(shape, 3)
        else:
            source = self.packed(shape, 3)
        copy = os.path.join(self.work, shape + ".inplace.cfb")
        stgtool, jobs = self.prog("stgtool"), self.prog("cfb_jobs")
        # A fresh, clean copy before every run: fsync in the operation then flushes only
        # what the operation itself wrote, not the copy.
        fresh = ["sh", "-c", "cp %s %s && sync %s" % (shlex.quote(source), shlex.quote(copy), shlex.quote(copy))]
        extra = []
        if shape == "big":
            longer = os.path.join(self.work, "big00.plus1")
            with open(os.path.join(self.tree(shape), "big00"), "rb") as f, open(longer, "wb") as g:
                shutil.copyfileobj(f, g)
                g.write(b"+")
            extra.append(longer)
            # (label, argv, prepare, change in the stream count and bytes, argv of the same
            # change by cfb_jobs, which times the changing call alone)
            append = [jobs, "append", copy, "big00"]
            ops = [("append 1 byte (engine call)", append, fresh, (0, 1), append),
                   ("stgtool put, stream 1 byte longer", [stgtool, "put", copy, "big00", longer], fresh, (0, 1),
                    None)]
        elif shape == "wide":
            gone = dict(manifest.rows)["S000/f00001"]
            ops = [("stgtool mv (rename a stream)", [stgtool, "mv", copy, "S000/f00000", "g00000"], fresh, (0, 0),
                    [jobs, "rename", copy, "S000/f00000", "g00000"]),
                   ("stgtool rm (destroy a stream)", [stgtool, "rm", copy, "S000/f00001"], fresh, (-1, -gone),
                    [jobs, "destroy", copy, "S000/f00001"])]
        else:  # many
            sizes = dict(manifest.rows)
            small = os.path.join(self.work, "small.put")
            with open(small, "wb") as f:
                f.write(b"p" * 777)
            extra.append(small)
            ops = [("stgtool mv (rename a stream)", [stgtool, "mv", copy, "M500/s49501", "t49501"], fresh, (0, 0),
                    [jobs, "rename", copy, "M500/s49501", "t49501"]),
                   ("stgtool rm (destroy a stream)", [stgtool, "rm", copy, "M500/s49502"], fresh,
                    (-1, -sizes["M500/s49502"]), [jobs, "destroy", copy, "M500/s49502"]),
                   ("stgtool put (replace a small stream)", [stgtool, "put", copy, "M500/s49503", small], fresh,
                    (0, 777 - sizes["M500/s49503"]), None)]
        log("changing %s in place" % shape)
        subprocess.run(fresh, check=True)
        figures = {"rewrite": rewrite_seconds, "file": os.path.basename(source), "ops": {}}
        streams, size = manifest.count_and_bytes()
        for label, argv, prepare, (more_streams, more_bytes), call_argv in ops:
            subprocess.run(prepare, check=True)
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
                commands = [(label, argv)]
                # rm and put free a stream's sectors: only a check that no other element
                # reaches them makes that safe, and proof_floor times that check alone. mv
                # frees none, but takes sectors for its copy-on-write: proof_floor --open
                # times the checks that make that safe.
                frees = label.startswith(("stgtool rm", "stgtool put"))
                renames = label.startswith("stgtool mv")
                floors = {}
                if shape == "many" or frees or renames:
                    entry["syncs"] = self.sync_calls(argv, prepare)
                if shape == "many":
                    floors["floor"] = [self.prog("syncfloor"), copy] + entry["syncs"]
                if frees or renames:
                    depth = ["--open"] if renames else []
                    floors["check floor"] = [self.prog("proof_floor")] + depth + [copy] + entry["syncs"]
                commands += list(floors.items())
                timed = self.measure(commands, prepare=prepare)
                entry.update(timed[label])
                for name, floor in floors.items():
                    if name in timed:
                        entry[name] = dict(timed[name], command=shlex.join(floor), ok=True)
                if call_argv:
                    entry["call"] = self.call_seconds(call_argv, prepare)
            else:
                log("%s: %s" % (label, entry["failure"]))
            figures["ops"][label] = entry
        subprocess.run(fresh, check=True)
        remove(copy)
        for path in extra:
            remove(path)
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

    # ---- path-only (many) -----------------------------------------------------------

    def path_only(self, shape, files):
        """Whole-process times of `stgtool cat` of one small stream and `stgtool ls` of one
        storage, on each of `files` ({label: path}), beside the same commands on a file of
        that storage alone (100 elements, made by stgtool import), the same by path_floor
        and the cost of starting a process."""
        stgtool = self.prog("stgtool")
        storage = os.path.join(self.tree(shape), "M500")
        with open(os.path.join(storage, "s49500"), "rb") as f:
            stream = f.read()
        listed = sorted(os.listdir(storage))
        small_tree = os.path.join(self.work, "one-storage")
        shutil.rmtree(small_tree, ignore_errors=True)
        shutil.copytree(storage, os.path.join(small_tree, "M500"))
        small = os.path.join(self.work, "one-storage.cfb")
        remove(small)
        subprocess.run([stgtool, "import", small, small_tree], check=True)
        figures = {}
        for label, cfb in list(files.items()) + [("one storage alone", small)]:
            log("path-only jobs on %s %s" % (shape, label))
            floor = self.prog("path_floor")
            jobs = [("stgtool cat (one stream)", [stgtool, "cat", cfb, "M500/s49500"]),
                    ("stgtool ls (one storage)", [stgtool, "ls", cfb, "M500"]),
                    ("path floor cat (one stream)", [floor, cfb, "M500/s49500"]),
                    ("path floor ls (one storage)", [floor, "-l", cfb, "M500"])]
            if label == "ours":
                jobs += [("start: stgtool --help", [stgtool, "--help"]), ("start: true", ["true"])]
            entries, runnable = {}, []
            for job, argv in jobs:
                result = run(argv)
                entry = {"command": shlex.join(argv), "ok": result.status == 0, "peak_kib": result.peak_kib}
                if result.status != 0:
                    entry["failure"] = result.failure()
                elif " cat (" in job and result.out != stream:
                    entry.update(ok=False, failure="printed %d bytes, not the stream's %d" % (len(result.out), len(stream)))
                elif " ls (" in job and sorted(result.out.decode().split()) != listed:
                    entry.update(ok=False, failure="did not list the storage's %d streams" % len(listed))
                if entry["ok"]:
                    runnable.append((job, argv))
                else:
                    log("%s: %s" % (job, entry["failure"]))
                entries[job] = entry
            for job, timed in self.measure(runnable).items():
                entries[job].update(timed)
            figures[label] = {"file": os.path.basename(cfb), "jobs": entries}
        shutil.rmtree(small_tree, ignore_errors=True)
        remove(small)
        return figures

    # ---- check (huge) ---------------------------------------------------------------

    def check(self, cfb):
        argv = [self.prog("stgtool"), "check", cfb]
        result = run(argv, timeout=self.limit * 10)
        entry = {"command": shlex.join(argv), "ok": result.status == 0, "peak_kib": result.peak_kib}
        if result.status != 0:
            entry["failure"] = result.failure() if result.status is not None else "over %d s" % (self.limit * 10)
        else:
            entry.update(self.measure([("check", argv)], heavy=True)["check"])
        return entry

    # ---- one shape ------------------------------------------------------------------

    def run_shape(self, shape):
        if shape == "browser":
            figures = browser_bench.run_browser(self)
            figures.update({"shape": shape, "when": now(), "commit": git_commit(), "load": load()})
            with open(os.path.join(self.out, "results-browser.json"), "w") as f:
                json.dump(figures, f, indent=1)
            return figures
        self.tree(shape)
        manifest = self.manifest(shape)
        figures = {"shape": shape, "when": now(), "commit": git_commit(), "totals": manifest.totals,
                   "load": load(), "read": {}, "write": {}, "in_place": None}
        figures["read"], figures["notes"] = self.read_files(shape, manifest)
        figures["write"] = self.write_shape(shape, manifest, keep=shape == "huge")
        if shape == "huge":
            kept = figures["write"].pop("kept", None)
            if kept:
                figures["read"]["v4 ours"] = self.read_file("huge v4 ours", kept, manifest, "stgtool put into an "
                                                            "empty version-4 file", slow_peers=False)
                figures["check"] = self.check(kept)
                remove(kept)
        if shape in ("wide", "big", "many"):
            ours = figures["write"].get("ours", {})
            rewrite = ours.get("median") or figures["write"].get("libgsf", {}).get("median")
            figures["in_place"] = self.in_place(shape, manifest, rewrite)
        if shape == "many":
            files = {"ours": self.ours(shape, 3), "libgsf": self.packed(shape, 3)}
            figures["path_only"] = self.path_only(shape, {k: v for k, v in files.items() if v})
            remove(files["ours"] or "")
        figures["load_after"] = load()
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
    fd, report_file = tempfile.mkstemp(suffix=".time")
    os.close(fd)
    started = time.monotonic()
    try:
        child = subprocess.Popen(["/usr/bin/time", "-q", "-o", report_file, "-f", "%M"] + argv, cwd=cwd,
                                 stdout=subprocess.PIPE if keep_output else subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            return Result(None, seconds=time.monotonic() - started)
        seconds = time.monotonic() - started
        with open(report_file) as f:
            fields = f.read().split()
    finally:
        os.unlink(report_file)
    err = err.decode(errors="replace")
    if child.returncode == 127 and not os.path.exists(argv[0]) and shutil.which(argv[0]) is None:
        err = "%s: not built or not installed" % argv[0]
    peak = int(fields[-1]) if fields and fields[-1].isdigit() else None
    return Result(child.returncode, out or b"", err, seconds, peak if child.returncode == 0 else None)


def settle(path):
    """Puts the file's pages into the page cache as a first read from disk does. How a file
    came into the cache sets what every later read of it costs in the kernel: a file written
    in 4 KiB pieces is cached in 4 KiB folios, which take twice the kernel time to read of
    the large folios that readahead (or large writes) make. Dropping the file's pages and
    reading it once makes that the same for every file, whoever wrote it."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)  # dirty pages cannot be dropped
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, 1 << 20):
            pass
    finally:
        os.close(fd)


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def git_commit():
    r = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return r.stdout.strip() or "?"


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
    parser.add_argument("shapes", nargs="*", metavar="SHAPE", help="%s (default: all)" % ", ".join(SHAPES))
    args = parser.parse_args(argv[1:])
    for shape in args.shapes:
        if shape not in SHAPES:
            parser.error("unknown shape %r (choose from %s)" % (shape, ", ".join(SHAPES)))
    shapes = args.shapes or list(SHAPES)
    for tool in ("/usr/bin/time", "gsf", "strace", SYSTEM_PYTHON):
        if shutil.which(tool) is None:
            raise SystemExit("bench: %s is missing (./dev bench installs it)" % tool)
    if "huge" in shapes:
        free = shutil.disk_usage(args.data if os.path.exists(args.data) else ".").free
        if free < (12 << 30) and not os.path.exists(os.path.join(args.data, "huge")):
            raise SystemExit("bench: huge needs about 12 GiB free beside %s, %.1f GiB are" % (args.data, free / (1 << 30)))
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
    table = report.render(measured, command)
    with open(os.path.join(bench.out, "results.md"), "w") as f:
        f.write(table)
    print(table)
    log("written to %s" % os.path.join(bench.out, "results.md"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
