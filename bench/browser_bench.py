"""The browser's figures for run.py (the shape "browser").

Files (made under DATA when missing, with stgtool import):
  browser-flat100k.cfb  100,000 empty streams directly in the root
  browser-wide.cfb      the wide tree (stage.py): 200 storages of 100 streams, 20,200 elements
  browser-pane.cfb      OneLine2M (2 MiB of letters, no line end), Text20M (20 MiB of text
                        in lines of 0 to 200 characters) and Binary20M (20 MiB whose only
                        zero byte is the last, so that all of it is read before the dump)

Figures, all on Qt's offscreen platform (no display needed):
  - start to idle: `storage-browser --report-idle FILE` from its start to the line it prints
    when the event loop first has nothing to do with the tree shown, against
    `stgtool tree FILE` from its start to its end; the browser's resident memory then, and
    at its peak;
  - the element commands on the wide file (browser_jobs commands): Add Storage, Add Stream,
    a rename in place, Destroy Element, each from the click until the event loop is idle,
    with the file on the disk and again in memory (/dev/shm), where flushing costs nothing;
  - the stream pane (browser_jobs pane): from selecting a stream to its text shown, the most
    that a 10 ms timer was late meanwhile, and until the whole text was laid out.
Each figure is the median of several runs, each on a fresh copy where the file changes.
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

START_VS_TREE = 3.0  # start to idle on 100,000 elements: at most this many times stgtool tree
IDLE_MEMORY_MIB = 64  # resident at its peak, for the wide file
COMMAND_MS = 50  # each element command on the wide file
PANE_MS = 100  # a stream's text shown, and the most the event loop may be late

WIDE_STORAGE, WIDE_STREAM = "S100", "f10000"  # in the wide tree
MEMORY_FOLDER = "/dev/shm"


def log(*parts):
    print("bench:", *parts, file=sys.stderr, flush=True)


def offscreen():
    env = dict(os.environ)
    env["QT_QPA_PLATFORM"] = "offscreen"
    return env


def make_tree(folder, fill):
    """Makes `folder` with fill(partial_folder) unless it exists."""
    if os.path.isdir(folder):
        return folder
    partial = folder + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    fill(partial)
    os.rename(partial, folder)
    return folder


def flat_tree(folder):
    # Names of varied lengths and cases, so that sorting them is real work.
    for i in range(100000):
        name = ("Item" if i % 3 == 0 else "item") + "%x" % (i * 2654435761 % (1 << 32)) + "_%d" % i
        open(os.path.join(folder, name), "wb").close()


def pane_tree(folder):
    r = random.Random(17)
    letters = "abcdefghijklmnopqrstuvwxyz"
    with open(os.path.join(folder, "OneLine2M"), "w") as f:
        f.write("".join(r.choice(letters) for _ in range(2 << 20)))
    words = ["compound", "file", "stream", "storage", "the", "of", "a", "sector", "x" * 40]
    size, lines = 20 << 20, []
    total = 0
    while total < size:
        line = " ".join(r.choice(words) for _ in range(r.randint(0, 30)))
        lines.append(line)
        total += len(line) + 1
    with open(os.path.join(folder, "Text20M"), "w") as f:
        f.write("\n".join(lines)[:size])
    binary = bytearray(r.randbytes(size)).replace(b"\0", b"\1")
    binary[-1] = 0
    with open(os.path.join(folder, "Binary20M"), "wb") as f:
        f.write(binary)


def packed(bench, name, tree):
    cfb = os.path.join(bench.data, name)
    if not os.path.exists(cfb):
        log("packing %s with stgtool" % name)
        subprocess.run([bench.prog("stgtool"), "import", cfb + ".partial", tree], check=True)
        os.replace(cfb + ".partial", cfb)
    return cfb


def until_idle(browser, cfb):
    """Seconds from the start of the browser to its idle line, and its memory (KiB)."""
    started = time.monotonic()
    child = subprocess.Popen([browser, "--report-idle", cfb], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=offscreen(), text=True)
    seconds, fields = None, {}
    for line in child.stdout:
        if line.startswith("idle "):
            seconds = time.monotonic() - started
            fields = dict(part.split("=") for part in line.split()[1:])
            break
    child.wait(timeout=120)
    if seconds is None:
        raise RuntimeError("%s printed no idle line (exit %s)" % (browser, child.returncode))
    return seconds, int(fields.get("rss_kib", 0)), int(fields.get("peak_kib", 0))


def until_exit(argv):
    started = time.monotonic()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
    return time.monotonic() - started


def key_values(text, first_key):
    """The "key=value" lines of a job's output whose first key is `first_key`."""
    out = []
    for line in text.splitlines():
        if line.startswith(first_key + "="):
            out.append(dict(part.split("=", 1) for part in line.split()))
    return out


def run_browser(bench):
    runs = 3 if bench.quick else 9
    flat = packed(bench, "browser-flat100k.cfb", make_tree(os.path.join(bench.data, "browser-flat100k"), flat_tree))
    wide = packed(bench, "browser-wide.cfb", bench.tree("wide"))
    pane = packed(bench, "browser-pane.cfb", make_tree(os.path.join(bench.data, "browser-pane"), pane_tree))
    browser, tool, jobs = bench.prog("storage-browser"), bench.prog("stgtool"), bench.prog("browser_jobs")
    figures = {"shape": "browser", "start": {}, "commands": {}, "pane": {}}

    for label, cfb in (("100,000 elements (flat)", flat), ("20,200 elements (wide)", wide)):
        log("start to idle on %s" % label)
        until_idle(browser, cfb)  # warm-up
        until_exit([tool, "tree", cfb])
        idle, peaks, trees = [], [], []
        for _ in range(runs):
            seconds, _, peak = until_idle(browser, cfb)
            idle.append(seconds)
            peaks.append(peak)
            trees.append(until_exit([tool, "tree", cfb]))
        figures["start"][label] = {"browser": statistics.median(idle), "tree": statistics.median(trees),
                                   "peak_kib": max(peaks), "file": os.path.basename(cfb)}

    log("element commands on the wide file")
    os.makedirs(bench.work, exist_ok=True)
    # On the disk, as the user has it; and in memory, where flushing the file to the disk
    # costs nothing, so that what is left is the browser's and the engine's own work.
    places = {"disk": bench.work}
    if os.path.isdir(MEMORY_FOLDER):
        places["memory"] = MEMORY_FOLDER
    for place, folder in places.items():
        copy = os.path.join(folder, "browser-commands-%d.cfb" % os.getpid())
        times = {}
        try:
            for _ in range(max(3, runs // 2)):
                shutil.copyfile(wide, copy)
                result = subprocess.run([jobs, "commands", copy, WIDE_STORAGE, WIDE_STREAM],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=offscreen(),
                                        text=True, timeout=300)
                if result.returncode != 0:
                    raise RuntimeError("browser_jobs commands: %s" % result.stderr.strip())
                for entry in key_values(result.stdout, "command"):
                    times.setdefault(entry["command"], []).append(float(entry["ms"]))
        finally:
            if os.path.exists(copy):
                os.unlink(copy)
        for command, ms in times.items():
            figures["commands"].setdefault(command, {})[place] = statistics.median(ms)

    log("the stream pane")
    streams = {}
    for _ in range(3):
        result = subprocess.run([jobs, "pane", pane, "OneLine2M", "Text20M", "Binary20M"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=offscreen(), text=True, timeout=300)
        if result.returncode != 0:
            raise RuntimeError("browser_jobs pane: %s" % result.stderr.strip())
        for entry in key_values(result.stdout, "stream"):
            runs_of = streams.setdefault(entry["stream"], {"shown_ms": [], "late_ms": [], "laid_out_ms": []})
            for key in runs_of:
                runs_of[key].append(float(entry[key]))
    figures["pane"] = {name: {key: statistics.median(v) for key, v in values.items()}
                       for name, values in streams.items()}
    return figures


def render_browser(figures):
    """(lines of the table, targets as (what, measured, met))."""
    lines = ["### Start to idle (storage-browser --report-idle, offscreen) against stgtool tree", "",
             "| file | browser | stgtool tree | ratio | browser's peak memory |", "|---|---|---|---|---|"]
    targets = []
    for label, entry in figures["start"].items():
        ratio = entry["browser"] / entry["tree"] if entry["tree"] else float("inf")
        lines.append("| %s | %.3f s | %.3f s | %.2fx | %.1f MiB |" % (
            label, entry["browser"], entry["tree"], ratio, entry["peak_kib"] / 1024))
        if label.startswith("100,000"):
            targets.append(("start to idle on 100,000 elements: <= %gx stgtool tree" % START_VS_TREE,
                            "%.2fx" % ratio, ratio <= START_VS_TREE))
        else:
            targets.append(("browser's peak memory on 20,200 elements: < %d MiB" % IDLE_MEMORY_MIB,
                            "%.1f MiB" % (entry["peak_kib"] / 1024), entry["peak_kib"] < IDLE_MEMORY_MIB * 1024))
    lines += ["", "### Element commands on 20,200 elements (click until the event loop is idle, the tree shown anew;",
              "the file on the disk, and in memory (%s) where flushing it costs nothing)" % MEMORY_FOLDER, "",
              "| command | on the disk | in memory |", "|---|---|---|"]
    for command, places in figures["commands"].items():
        shown = ["%.1f ms" % places[p] if p in places else "-" for p in ("disk", "memory")]
        lines.append("| %s | %s | %s |" % (command, shown[0], shown[1]))
        ms = places["disk"]
        targets.append(("%s on 20,200 elements: < %d ms" % (command, COMMAND_MS), "%.1f ms" % ms, ms < COMMAND_MS))
    lines += ["", "### Stream pane (selection to text shown; a 10 ms timer's worst lateness; whole text laid out)", "",
              "| stream | shown | timer late by | laid out |", "|---|---|---|---|"]
    for name, entry in figures["pane"].items():
        lines.append("| %s | %.1f ms | %.1f ms | %.1f ms |" % (
            name, entry["shown_ms"], entry["late_ms"], entry["laid_out_ms"]))
        targets.append(("%s shown: < %d ms" % (name, PANE_MS), "%.1f ms" % entry["shown_ms"],
                        entry["shown_ms"] < PANE_MS))
        targets.append(("%s, timer late: < %d ms" % (name, PANE_MS), "%.1f ms" % entry["late_ms"],
                        entry["late_ms"] < PANE_MS))
    lines.append("")
    return lines, targets
