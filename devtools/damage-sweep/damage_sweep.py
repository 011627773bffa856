#!/usr/bin/env python3
"""Damage sweep: whether a damaged video gives one result on every run.

Makes small H.264, MPEG-4 and MJPEG videos, derives mutants of them from one
seed (bytes rewritten in the payload and in the container's headers, bytes
cut out, the file cut short), and analyses each mutant RUNS times on one CPU,
on two CPUs and on all of them, through the program, through the Python
module (which routes FFmpeg's log at its first analysis, as the program
does) and through a C host of the library that leaves the log unrouted
(tests/support: analyze-once). A mutant varies when any two of those runs
disagree: the program's and the C host's runs on their results.json and
damage count, the module's on its Result, and the three faces on the
measures and the damage count.

Run by hand from a build tree, never by the suite:

    devtools/damage-sweep/damage_sweep.py --build build --work /tmp/sweep

It prints one line per mutant that varied, the figures at the end, and the
varying mutants as rows for the damaged-stream determinism test. The
mutation of a row is the test's own (tests/support: mutatedCopy): a kind,
where, how many bytes and the seed of the bytes written.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

MASK64 = (1 << 64) - 1
FRAMES = 720
SIZE = "160x120"
RUNS = 8
WORKERS = 4
CAMERA = "312"
HOST_VERSION = "1.0.0"
MEASURES = ("FSCR", "FVelocity", "FVSCR", "MSC", "RSQR", "SLOPE", "WhiteFull", "BlackFull",
            "SCORE", "QC", "IsUnableToTest")

# The sources, made as the tests' testPatternVideo makes them (same ffmpeg
# arguments, x264's thread count pinned as it pins it, so the same bytes on
# any machine), and the container tags worth rewriting in
# each: the tables that place, size and time the samples, the codec's setup.
SOURCES = {
    "h264.mp4": (["-c:v", "libx264", "-bf", "3", "-threads", "4"],
                 ["ctts", "stts", "stss", "stsz", "stsc", "stco", "avcC", "elst", "mdhd"]),
    "h264.mkv": (["-c:v", "libx264", "-bf", "3", "-threads", "4"],
                 ["\x16\x54\xae\x6b", "\x1c\x53\xbb\x6b", "\x1f\x43\xb6\x75", "V_MPEG4/ISO/AVC"]),
    "mpeg4.avi": (["-c:v", "mpeg4", "-bf", "2"], ["avih", "strh", "strf", "idx1", "movi"]),
    "mjpeg.avi": (["-c:v", "mjpeg"], ["avih", "strh", "strf", "idx1", "movi"]),
}
KINDS = ("overwrite", "overwrite", "overwrite", "tag", "tag", "excise", "cut")


class SplitMix64:
    """The tests' generator (tests/support), so that a row made here is made there."""

    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n


def mutate(data, m):
    """The mutant of the source's bytes, as the tests' mutatedCopy makes it."""
    data = bytearray(data)
    kind = m["kind"]
    if kind == "cut":
        return bytes(data[:int(len(data) * m["at"])])
    if kind == "tag":
        found = data.find(m["tag"].encode("latin-1"))
        if found < 0:
            return bytes(data)
        start = found + len(m["tag"]) + m["offset"]
    else:
        start = int(len(data) * m["at"])
    if kind == "excise":
        return bytes(data[:start] + data[start + m["length"]:])
    rng = SplitMix64(m["seed"])
    for i in range(start, min(start + m["length"], len(data))):
        data[i] = rng.next() & 0xFF
    return bytes(data)


def draw_mutants(seed, count):
    rng = SplitMix64(seed)
    names = sorted(SOURCES)
    mutants = []
    for n in range(count):
        source = names[n % len(names)]
        kind = KINDS[rng.below(len(KINDS))]
        m = {"source": source, "kind": kind, "seed": rng.next() & 0xFFFFFFFF}
        if kind == "tag":
            tags = SOURCES[source][1]
            m.update(tag=tags[rng.below(len(tags))], offset=rng.below(48),
                     length=1 + rng.below(16))
        else:
            m["at"] = (50 + rng.below(9900)) / 10000.0
            m["length"] = 1 + rng.below(256 if kind == "excise" else 64)
        mutants.append(m)
    return mutants


def describe(m):
    where = "%r+%d" % (m["tag"], m["offset"]) if m["kind"] == "tag" else "at %.4f" % m["at"]
    length = "" if m["kind"] == "cut" else " %d bytes" % m["length"]
    return "%s %s %s%s seed %d" % (m["source"], m["kind"], where, length, m["seed"])


def cpp_escape(text):
    return "".join(c if 32 <= ord(c) < 127 and c not in '"\\' else "\\x%02x\"\"" % ord(c)
                   for c in text)


def cpp_row(m):
    """The mutant as a row of the test's table (tests/program)."""
    kind = {"overwrite": "Overwrite", "tag": "Tag", "excise": "Excise", "cut": "Cut"}[m["kind"]]
    at = "{%.4f}" % m["at"] if "at" in m else "{}"
    tag = '"%s"' % cpp_escape(m.get("tag", ""))
    return '{"%s", {Mutation::%s, %s, %s, %d, %d, %du}},' % (
        m["source"], kind, at, tag, m.get("offset", 0), m.get("length", 0), m["seed"])


def make_sources(work):
    paths = {}
    for name, (encoder, _) in SOURCES.items():
        path = os.path.join(work, name)
        if not os.path.exists(path):
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=%s:rate=25" % SIZE, "-frames:v", str(FRAMES), "-vf",
                            "lutyuv=y=val/2+64"] + encoder + [path], check=True)
        paths[name] = path
    return paths


def cpu_faces(slot):
    """One CPU, two CPUs and all of them, each slot on CPUs of its own where it can be."""
    cpus = os.cpu_count()
    one = str(slot % cpus)
    two = "%d,%d" % (slot % cpus, (slot + WORKERS) % cpus)
    return {"1 cpu": ["taskset", "-c", one], "2 cpus": ["taskset", "-c", two], "all": []}


DAMAGE_LINE = "Damaged packets in the video: "


def damage_count(diagnostics):
    """The count of the run's damage line, 0 where it has none (as the module gives it)."""
    lines = [l for l in diagnostics.splitlines() if l.startswith(DAMAGE_LINE)]
    return int(lines[-1][len(DAMAGE_LINE):]) if lines else 0


def command_runs(command, pin):
    """RUNS runs of a command given the output folder last; what each printed and wrote."""
    results = []
    for _ in range(RUNS):
        with tempfile.TemporaryDirectory(prefix="sweep-out-") as out:
            done = subprocess.run(pin + command + [out],
                                  capture_output=True, text=True, errors="replace")
            lines = done.stdout.splitlines()
            record = None
            path = os.path.join(out, "results.json")
            if os.path.exists(path):
                with open(path) as f:
                    record = json.load(f)
            measures = None if record is None else {k: record.get(k) for k in MEASURES}
            results.append({"ends": lines[-1] if lines else "", "measures": measures,
                            "damaged": damage_count(done.stderr)})
    return results


def program_runs(build, video, pin):
    return command_runs([os.path.join(build, "motion-analyzer"), video, CAMERA, HOST_VERSION], pin)


def unrouted_host_runs(build, video, pin):
    """The C host, given no host version (the library's default is the program's)."""
    return command_runs([os.path.join(build, "tests", "support", "analyze-once"), video, CAMERA],
                        pin)


PYTHON_RUNS = r"""
import json, sys
import motion_analyzer
video, runs, keys = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
for _ in range(runs):
    r = motion_analyzer.analyze(video, "312", "1.0.0")
    d = r.to_dict()
    # A run that failed saves no record, as the program writes no results.json.
    measures = None if r.outcome == "failed" else {k: d.get(k) for k in keys}
    print(json.dumps({"outcome": r.outcome, "damaged": r.damaged_packets,
                      "measures": measures}), flush=True)
"""


def python_runs(build, video, pin):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    done = subprocess.run(pin + [sys.executable, "-c", PYTHON_RUNS, video, str(RUNS),
                                 ",".join(MEASURES)],
                          capture_output=True, text=True, env=env, errors="replace")
    results = [json.loads(l) for l in done.stdout.splitlines() if l.startswith("{")]
    if len(results) != RUNS:
        results.append({"crashed": done.returncode, "stderr": done.stderr[-400:]})
    return results


# Each face by its runs; a face's results are named by it and the CPU set.
FACES = {"program": program_runs, "python": python_runs, "unrouted C": unrouted_host_runs}


def sweep_one(args):
    build, work, sources, index, m, slot = args
    video = os.path.join(work, "mutant-%03d%s" % (index, os.path.splitext(m["source"])[1]))
    with open(sources[m["source"]], "rb") as f:
        data = f.read()
    with open(video, "wb") as f:
        f.write(mutate(data, m))
    faces = {}
    for name, pin in cpu_faces(slot).items():
        for face, runs in FACES.items():
            faces[face + " " + name] = runs(build, video, pin)
    os.remove(video)
    return index, faces


def verdict(faces):
    """Distinct results within each face, and distinct measures and damage counts over every
    face."""
    within = {name: len({json.dumps(r, sort_keys=True) for r in runs})
              for name, runs in faces.items()}
    across = {json.dumps([r.get("measures"), r.get("damaged")], sort_keys=True)
              for runs in faces.values() for r in runs}
    return within, len(across)


def face_varied(faces, face):
    """Whether the face's runs, over every CPU set, gave more than one result."""
    runs = [r for name, rs in faces.items() if name.startswith(face + " ") for r in rs]
    return len({json.dumps(r, sort_keys=True) for r in runs}) > 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the build tree to sweep")
    parser.add_argument("--work", required=True, help="a folder for the videos")
    parser.add_argument("--seed", type=int, default=20260)
    parser.add_argument("--mutants", type=int, default=240)
    parser.add_argument("--only", help="sweep only these mutants (numbers, comma-separated)")
    parser.add_argument("--report", help="write every mutant's runs here as JSON")
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)
    os.makedirs(opts.work, exist_ok=True)
    sources = make_sources(opts.work)
    # The encoder has once given other bytes for the same arguments: two sweeps compare
    # their mutants only where their sources are the same.
    for name in sorted(sources):
        with open(sources[name], "rb") as f:
            print("source %s md5 %s" % (name, hashlib.md5(f.read()).hexdigest()), flush=True)
    mutants = draw_mutants(opts.seed, opts.mutants)
    chosen = sorted({int(n) for n in opts.only.split(",")}) if opts.only else range(len(mutants))
    jobs = [(build, opts.work, sources, i, mutants[i], slot) for slot, i in enumerate(chosen)]
    jobs = [(b, w, s, i, m, slot % WORKERS) for b, w, s, i, m, slot in jobs]
    varied, everything = [], {}
    with concurrent.futures.ProcessPoolExecutor(WORKERS) as pool:
        for index, faces in pool.map(sweep_one, jobs):
            within, across = verdict(faces)
            everything[index] = {"mutant": describe(mutants[index]), "faces": faces}
            if across > 1 or max(within.values()) > 1:
                varied.append(index)
                print("varied: #%d %s: %s, %d measures and counts over all faces" % (
                    index, describe(mutants[index]),
                    ", ".join("%s %d" % kv for kv in within.items() if kv[1] > 1) or "each face one",
                    across), flush=True)
    runs = len(jobs) * len(cpu_faces(0)) * len(FACES) * RUNS
    print("mutants %d, runs %d (%d per mutant: %d on each of 3 CPU sets through %s), "
          "varied %d" % (len(jobs), runs, runs // len(jobs), RUNS, ", ".join(FACES), len(varied)))
    for face in FACES:
        print("  %s: varied within the face %d" % (face, sum(
            1 for i in varied if face_varied(everything[i]["faces"], face))))
    for index in varied:
        print("  " + cpp_row(mutants[index]) + "  // #%d" % index)
    if opts.report:
        with open(opts.report, "w") as f:
            json.dump(everything, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
