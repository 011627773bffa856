"""The Python module against the program: the same records and files for the
same video and arguments, arguments it refuses, parallel runs, the three
ways to cancel, the package's surface (version, outcomes, signature,
docstrings, stubs), results across processes, and the history and a batch's
summary read back.

Run by ctest with PYTHONPATH at the built package, MA_PROGRAM the built
program, MA_WRITE_VIDEO the tests' video writer, MA_REPORT motion-report,
MA_BATCH motion-batch and MA_STUB_ALLOWLIST what stubtest may not hold
against pybind11's classes.
"""
import ast
import base64
import concurrent.futures
import csv
import errno
import fcntl
import html
import importlib.metadata
import inspect
import io
import ctypes
import ctypes.util
import datetime
import json
import logging
import multiprocessing
import os
import pathlib
import pickle
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

import numpy

import motion_analyzer

PROGRAM = os.environ["MA_PROGRAM"]
WRITE_VIDEO = os.environ["MA_WRITE_VIDEO"]
REPORT = os.environ["MA_REPORT"]
BATCH = os.environ["MA_BATCH"]
STUB_ALLOWLIST = os.environ["MA_STUB_ALLOWLIST"]

FLOAT_KEYS = ("FSCR", "FVelocity", "FVSCR", "MSC", "RSQR", "SLOPE", "WhiteFull", "BlackFull")
FLAG_KEYS = ("QC", "IsUnableToTest")
HISTORY, RESULTS, RUN_LOG = "Tests.xml", "results.json", "AlgorithmLog.txt"
FULL_SERIES, FULL_RUN_FRAMES = 80, 701
# A run whose camera is beside the point names the library's first camera;
# one that needs another calibration, its second.
CAMERA, OTHER_CAMERA = motion_analyzer._core.camera_ids()[:2]
FIRST_COUNTER, LAST_COUNTER = 10, 100  # after the lead-in; after the final measures
NEAR_WHITE = "250"
WAIT_SECONDS = 60  # only a broken build waits this long
# Long enough for a reader that would not wait for a writer's lock to be done.
WRITER_HOLDS_SECONDS = 0.5
POLL_SECONDS = 0.001
RUN_STARTED, RUN_ENDED = b" START\n", b" END\n"
ANALYZE_PARAMETERS = ["video", "camera_id", "host_version", "output_folder", "progress",
                      "threads", "check", "frames"]
# The optional parameters whose default is not None.
ANALYZE_DEFAULTS = {"check": False}
REQUIRED_PARAMETERS = 2
HISTORY_ENCODING = "utf-16-le"
# The Python type of each kind of the library's field table; a text is only
# in to_dict().
PROPERTY_TYPES = {"measure": float, "score": int, "flag": bool}

# Generated videos by name (FFV1 in AVI): the video writer's arguments, or
# None for a file that is not a video; "missing" is never written.
VIDEOS = {
    "rising.avi": ["rising", "60", "120"],
    "fast.avi": ["rising", "20", "60"],
    "slow.avi": ["rising", "150", "90"],
    "white.avi": ["flat", NEAR_WHITE],
    "junk.avi": None,
    # Larger, so that a run lasts long enough to be interrupted from outside.
    "long.avi": ["flat", "100", "160", "120"],
    # Too short: ends in the lead-in; ends in the sampling loop.
    "short-lead-in.avi": ["flat", "100", "20", "10", "279"],
    "short-loop.avi": ["flat", "100", "20", "10", "500"],
}
# A text FFmpeg reads as a list of other files, a container a run refuses
# with a line that says why.
CONCAT = "concat.avi"
CONCAT_TEXT = "ffconcat version 1.0\nfile rising.avi\n"
LOGGER = "motion_analyzer"
EXAMPLES = os.environ["MA_EXAMPLES"]
# A name whose bytes are not UTF-8, as os.fsdecode gives it.
NOT_UTF8 = os.fsdecode(b"\xff( bad.avi")
VIDEOS[NOT_UTF8] = VIDEOS["rising.avi"]

work = None


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="ma-python-")
    for name, args in VIDEOS.items():
        if args is None:
            with open(video(name), "w") as f:
                f.write("not a video")
        else:
            subprocess.run([WRITE_VIDEO, video(name)] + args, check=True)


    with open(video(CONCAT), "w") as f:
        f.write(CONCAT_TEXT)


def tearDownModule():
    shutil.rmtree(work)


def video(name):
    return os.path.join(work, name)


def fresh_folder():
    return tempfile.mkdtemp(dir=work)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(folder):
    return {name: read(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def last_log_message(folder):
    lines = read(os.path.join(folder, RUN_LOG)).decode().splitlines()
    # After "dd/MM/YYYY HH:mm:ss ".
    return lines[-1].split(" ", 2)[2].strip()


def program_run(name, camera, host_version):
    folder = fresh_folder()
    subprocess.run([PROGRAM, video(name), camera, host_version, folder], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return folder


class ToDict(unittest.TestCase):
    # video, camera, host version, outcome
    CASES = [
        ("rising.avi", CAMERA, "1.0.0", "completed"),
        ("rising.avi", OTHER_CAMERA, "2.0", "completed"),
        ("fast.avi", CAMERA, "1.0.0", "completed"),
        ("white.avi", CAMERA, "1.0.0", "saturated"),
        ("junk.avi", CAMERA, "1.0.0", "open-failed"),
        ("missing.avi", CAMERA, "1.0.0", "video-not-found"),
        ("rising.avi", "999", "1.0.0", "wrong-camera"),
    ]

    def test_same_record_and_files_as_the_program(self):
        for name, camera, host_version, outcome in self.CASES:
            with self.subTest(video=name, camera=camera):
                expected = program_run(name, camera, host_version)
                folder = fresh_folder()
                r = motion_analyzer.analyze(video(name), camera, host_version, folder)
                self.assertEqual(r.outcome, outcome)
                self.assertEqual(sorted(os.listdir(folder)), sorted(os.listdir(expected)))
                if os.path.exists(os.path.join(expected, RESULTS)):
                    self.check_record(r, expected)
                    self.assertEqual(read(os.path.join(folder, RESULTS)),
                                     read(os.path.join(expected, RESULTS)))

    def check_record(self, r, expected):
        with open(os.path.join(expected, RESULTS)) as f:
            self.assertEqual(r.to_dict(), json.load(f))
        # The attributes are the single-precision values the file prints.
        with open(os.path.join(expected, RESULTS)) as f:
            text = json.load(f, parse_float=str)
        for key in FLOAT_KEYS:
            value = getattr(r, key)
            self.assertEqual("%f" % value, text[key], key)
            self.assertEqual(float(numpy.float32(value)), value, key)
        self.assertEqual(r.SCORE, text["SCORE"])
        for key in FLAG_KEYS:
            self.assertIs(getattr(r, key), text[key], key)
        self.assertEqual(r.series.dtype, numpy.float64)
        self.assertEqual(len(r.series), r.series_count)
        dump = [name for name in os.listdir(expected) if name not in (HISTORY, RESULTS, RUN_LOG)]
        if dump:
            lines = read(os.path.join(expected, dump[0])).decode().splitlines()
            self.assertEqual(["%f," % v for v in r.series], lines)
        if r.outcome == "completed":
            self.assertEqual((r.series_count, r.frames_read), (FULL_SERIES, FULL_RUN_FRAMES))
            self.assertEqual(r.tail_mean, numpy.float32(r.series[-20:].mean()))

    def test_no_output_folder_writes_nothing(self):
        folder = fresh_folder()
        shutil.copy(video("rising.avi"), folder)
        r = motion_analyzer.analyze(os.path.join(folder, "rising.avi"), CAMERA)
        self.assertEqual(os.listdir(folder), ["rising.avi"])
        with_files = motion_analyzer.analyze(video("rising.avi"), CAMERA,
                                             output_folder=fresh_folder())
        self.assertEqual(r.to_dict(), with_files.to_dict())
        self.assertEqual(list(r.series), list(with_files.series))

    def test_an_empty_output_folder_is_the_current_one(self):
        # Joined with the file names, an empty folder would name the root.
        folder = fresh_folder()
        before = os.getcwd()
        os.chdir(folder)
        try:
            r = motion_analyzer.analyze(video("rising.avi"), CAMERA, output_folder="")
        finally:
            os.chdir(before)
        self.assertEqual(r.outcome, "completed")
        self.assertEqual(sorted(os.listdir(folder)),
                         ["AlgorithmLog.txt", "Tests.xml", "results.json", "rising.avitxt"])

    def test_version_is_the_programs(self):
        shown = subprocess.run([PROGRAM, "-v"], check=True, capture_output=True, text=True)
        self.assertIn(motion_analyzer.version(), shown.stdout)
        self.assertEqual(motion_analyzer.analyze(video("rising.avi"), CAMERA)
                         .to_dict()["Alg_Version"], motion_analyzer.version())


class Arguments(unittest.TestCase):
    # The library reads C texts, which a NUL would cut short: a known camera
    # followed by "\0x" would be that camera. Python's own message for a
    # path, the module's for a text.
    NUL_CASES = [
        ("video", "embedded null byte"),
        ("camera_id", "embedded null character in camera_id"),
        ("host_version", "embedded null character in host_version"),
        ("output_folder", "embedded null byte"),
    ]

    def test_a_nul_in_a_path_or_text_is_refused(self):
        folder = fresh_folder()
        good = dict(video=video("rising.avi"), camera_id=CAMERA, host_version="1.0.0",
                    output_folder=folder)
        for argument, message in self.NUL_CASES:
            with self.subTest(argument=argument):
                args = dict(good, **{argument: good[argument] + "\0x"})
                with self.assertRaises(ValueError) as caught:
                    motion_analyzer.analyze(**args)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(os.listdir(folder), [])


    # Without a host version the module stores the library's default, as the
    # program does when given none.
    def test_no_host_version_is_the_programs_default(self):
        folder = fresh_folder()
        shutil.copy(video("rising.avi"), folder)
        subprocess.run([PROGRAM, os.path.join(folder, "rising.avi"), CAMERA], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(folder, RESULTS)) as f:
            expected = json.load(f)["App_Version"]
        for args in ({}, {"host_version": None}):
            with self.subTest(**args):
                r = motion_analyzer.analyze(video("rising.avi"), CAMERA, **args)
                self.assertEqual(r.to_dict()["App_Version"], expected)


class Threads(unittest.TestCase):
    NAMES = ["long.avi", "rising.avi", "long.avi", "fast.avi"]

    # A host that shares the CPUs out gives each run its count: the same
    # result on any; a count below one is refused.
    def test_a_thread_count_gives_the_automatic_result(self):
        automatic = motion_analyzer.analyze(video("long.avi"), CAMERA)
        for count in (1, 2, 3):
            with self.subTest(threads=count):
                r = motion_analyzer.analyze(video("long.avi"), CAMERA, threads=count)
                self.assertEqual(r.to_dict(), automatic.to_dict())
                self.assertEqual(list(r.series), list(automatic.series))
        for count in (0, -1):
            with self.subTest(threads=count), self.assertRaises(ValueError):
                motion_analyzer.analyze(video("long.avi"), CAMERA, threads=count)

    def test_parallel_runs_give_the_sequential_results(self):
        sequential = [motion_analyzer.analyze(video(n), CAMERA) for n in self.NAMES]
        folders = [fresh_folder() for _ in self.NAMES]
        results = [None] * len(self.NAMES)

        def run(i):
            results[i] = motion_analyzer.analyze(video(self.NAMES[i]), CAMERA,
                                                 output_folder=folders[i])
        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(self.NAMES))]
        for t in threads:
            t.start()
        # A run is under way from its START entry to its END. These runs call
        # no Python code, so with the GIL held while they run this loop could
        # never see one under way.
        most_under_way = 0
        while any(t.is_alive() for t in threads):
            most_under_way = max(most_under_way, sum(map(under_way, folders)))
            time.sleep(POLL_SECONDS)
        for t in threads:
            t.join()
        self.assertGreaterEqual(most_under_way, 2)
        for got, want in zip(results, sequential):
            self.assertEqual(got.outcome, "completed")
            self.assertEqual(got.to_dict(), want.to_dict())
            self.assertEqual(list(got.series), list(want.series))


def under_way(folder):
    try:
        log = read(os.path.join(folder, RUN_LOG))
    except FileNotFoundError:
        return False
    return RUN_STARTED in log and RUN_ENDED not in log


class Cancel(unittest.TestCase):
    VIDEO = "fast.avi"
    DUMP = VIDEO + "txt"  # written just before the last progress step

    def setUp(self):
        self.folder = fresh_folder()
        done = motion_analyzer.analyze(video("rising.avi"), CAMERA, output_folder=self.folder)
        self.assertEqual(done.outcome, "completed")
        self.before = snapshot(self.folder)
        self.counters = []

    def analyze(self, progress):
        return motion_analyzer.analyze(video(self.VIDEO), CAMERA, output_folder=self.folder,
                                       progress=progress)

    # A cancel at the last step comes after the whole video was read and the
    # dump written; the history and results.json stay as they were.
    def assert_cancelled_cleanly(self, frames_read=None, at_last_step=False):
        after = snapshot(self.folder)
        log = after.pop(RUN_LOG)
        before = dict(self.before)
        before_log = before.pop(RUN_LOG)
        if at_last_step:
            self.assertEqual(len(after.pop(self.DUMP).splitlines()), FULL_SERIES)
        self.assertEqual(after, before)
        self.assertTrue(log.startswith(before_log))
        message = last_log_message(self.folder)
        frames = int(message.split()[2])
        self.assertEqual(message, "Cancelled after %d frames read" % frames)
        if at_last_step:
            self.assertEqual(frames, FULL_RUN_FRAMES)
        else:
            self.assertLess(frames, FULL_RUN_FRAMES)
        if frames_read is not None:
            self.assertEqual(frames, frames_read)

    def test_by_return_value(self):
        for stop_at in [FIRST_COUNTER, 30, LAST_COUNTER]:
            with self.subTest(stop_at=stop_at):
                self.setUp()

                def progress(counter, fraction):
                    self.counters.append(counter)
                    return counter >= stop_at
                r = self.analyze(progress)
                self.assertEqual(r.outcome, "cancelled")
                self.assertEqual(self.counters[-1], stop_at)
                self.assert_cancelled_cleanly(r.frames_read, stop_at == LAST_COUNTER)

    def test_by_exception(self):
        class Stop(Exception):
            pass
        for stop_at in [30, LAST_COUNTER]:
            with self.subTest(stop_at=stop_at):
                self.setUp()
                raised = Stop("enough")

                def progress(counter, fraction):
                    self.counters.append(counter)
                    if counter == stop_at:
                        raise raised
                with self.assertRaises(Stop) as caught:
                    self.analyze(progress)
                self.assertIs(caught.exception, raised)
                self.assertEqual(self.counters[-1], stop_at)
                self.assert_cancelled_cleanly(at_last_step=stop_at == LAST_COUNTER)

    def interrupt_main_thread_when(self, ready):
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        sent = threading.Event()

        def interrupter():
            if ready():
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            sent.set()
        helper = threading.Thread(target=interrupter)
        helper.start()
        self.addCleanup(helper.join)
        return sent

    def test_by_keyboard_interrupt_in_the_progress_callback(self):
        for stop_at in [20, LAST_COUNTER]:
            with self.subTest(stop_at=stop_at):
                self.setUp()
                reached = threading.Event()
                sent = self.interrupt_main_thread_when(lambda: reached.wait(WAIT_SECONDS))

                def progress(counter, fraction):
                    self.counters.append(counter)
                    if counter == stop_at:
                        reached.set()
                        sent.wait(WAIT_SECONDS)
                with self.assertRaises(KeyboardInterrupt):
                    self.analyze(progress)
                self.assertEqual(self.counters[-1], stop_at)
                self.assert_cancelled_cleanly(at_last_step=stop_at == LAST_COUNTER)

    def test_by_keyboard_interrupt_without_a_callback(self):
        # No Python code runs during this run: the module itself must look
        # for the signal at each progress step. The run has started once the
        # run log holds one more START.
        log = os.path.join(self.folder, RUN_LOG)
        starts = read(log).count(RUN_STARTED)

        def started():
            while read(log).count(RUN_STARTED) == starts:
                time.sleep(POLL_SECONDS)
            return True
        self.interrupt_main_thread_when(started)
        with self.assertRaises(KeyboardInterrupt):
            motion_analyzer.analyze(video("long.avi"), CAMERA, output_folder=self.folder)
        self.assert_cancelled_cleanly()

    def test_progress_must_be_callable(self):
        with self.assertRaises(TypeError):
            self.analyze(progress=42)
        self.assertEqual(snapshot(self.folder), self.before)


def program_results(name, camera=CAMERA, host_version="1.0.0"):
    with open(os.path.join(program_run(name, camera, host_version), RESULTS)) as f:
        return json.load(f, parse_float=str)


class Surface(unittest.TestCase):
    # video, camera: the outcomes that a run can give here.
    RUNS = [("rising.avi", CAMERA), ("white.avi", CAMERA), ("junk.avi", CAMERA),
            ("missing.avi", CAMERA), ("rising.avi", "999")]

    def test_version_is_the_algorithms(self):
        self.assertEqual(motion_analyzer.__version__, motion_analyzer.version())
        self.assertEqual(motion_analyzer.__version__,
                         program_results("rising.avi")["Alg_Version"])

    def test_camera_ids_are_those_the_program_takes(self):
        usage = subprocess.run([PROGRAM, "--help"], check=True, capture_output=True,
                               text=True).stdout
        ids = motion_analyzer._core.camera_ids()
        self.assertGreaterEqual(len(ids), 2)
        for camera in ids:
            with self.subTest(camera=camera):
                self.assertIn(camera, usage)
                # A known camera gets as far as the video.
                self.assertEqual(motion_analyzer.analyze(video("missing.avi"), camera).outcome,
                                 "video-not-found")

    def test_outcomes_by_number_name_each_runs_outcome(self):
        outcomes = list(motion_analyzer.Outcome)
        self.assertEqual([int(o) for o in outcomes], list(range(len(outcomes))))
        seen = set()
        for name, camera in self.RUNS:
            with self.subTest(video=name, camera=camera):
                r = motion_analyzer.analyze(video(name), camera)
                outcome = motion_analyzer.Outcome(r.outcome_code)
                self.assertEqual(outcome.name.lower().replace("_", "-"), r.outcome)
                seen.add(outcome)
        self.assertEqual(len(seen), len(self.RUNS))
        cancelled = motion_analyzer.analyze(video("rising.avi"), CAMERA,
                                            progress=lambda counter, fraction: True)
        self.assertIs(motion_analyzer.Outcome(cancelled.outcome_code),
                      motion_analyzer.Outcome.CANCELLED)

    def test_analyze_has_its_signature(self):
        parameters = inspect.signature(motion_analyzer.analyze).parameters
        self.assertEqual(list(parameters), ANALYZE_PARAMETERS)
        for name in ANALYZE_PARAMETERS[:REQUIRED_PARAMETERS]:
            self.assertIs(parameters[name].default, inspect.Parameter.empty, name)
        for name in ANALYZE_PARAMETERS[REQUIRED_PARAMETERS:]:
            self.assertIs(parameters[name].default, ANALYZE_DEFAULTS.get(name), name)
        bound = inspect.signature(motion_analyzer.analyze).bind(video("rising.avi"), CAMERA)
        self.assertEqual(motion_analyzer.analyze(*bound.args, **bound.kwargs).outcome,
                         "completed")

    def test_everything_public_has_a_docstring(self):
        documented = {"module": motion_analyzer, "analyze": motion_analyzer.analyze,
                      "Result": motion_analyzer.Result, "Outcome": motion_analyzer.Outcome,
                      "read_history": motion_analyzer.read_history,
                      "read_summary": motion_analyzer.read_summary,
                      "AnalysisError": motion_analyzer.AnalysisError,
                      "raise_for_outcome": motion_analyzer.Result.raise_for_outcome,
                      "unroute_ffmpeg_log": motion_analyzer.unroute_ffmpeg_log}
        properties = {name: value for name, value in vars(motion_analyzer.Result).items()
                      if isinstance(value, property)}
        self.assertGreaterEqual(set(properties), {"outcome", "series", "diagnostics",
                                                  "output_folder", *FLOAT_KEYS, *FLAG_KEYS})
        documented.update(properties)
        for name, thing in documented.items():
            with self.subTest(name=name):
                self.assertTrue((thing.__doc__ or "").strip())

    def test_repr_shows_the_values_as_results_json(self):
        for name in ("rising.avi", "white.avi"):
            with self.subTest(video=name):
                text = program_results(name)
                shown = repr(motion_analyzer.analyze(video(name), CAMERA))
                self.assertTrue(shown.startswith("<") and shown.endswith(">"), shown)
                words = shown[1:-1].split(" ")
                for key in FLOAT_KEYS + ("SCORE",):
                    self.assertIn("%s=%s" % (key, text[key]), words)
                for key in FLAG_KEYS:
                    self.assertIn("%s=%s" % (key, json.dumps(text[key])), words)

    def report_band(self, folder):
        page = os.path.join(folder, "page.html")
        subprocess.run([REPORT, "--html", "-o", page, folder], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = read(page).decode()
        start = text.index('<span class="band">(') + len('<span class="band">(')
        return text[start:text.index(")</span>", start)]

    def test_a_notebook_shows_outcome_measures_band_and_the_reports_chart(self):
        for name in ("rising.avi", "fast.avi", "slow.avi"):
            with self.subTest(video=name):
                folder = fresh_folder()
                r = motion_analyzer.analyze(video(name), CAMERA, output_folder=folder)
                shown = r._repr_html_()
                self.assertIn("<td>%s</td>" % r.outcome, shown)
                record = json.loads(read(os.path.join(folder, RESULTS)), parse_float=str)
                for key in FLOAT_KEYS:
                    self.assertIn("<th>%s</th><td>%s</td>" % (key, record[key]), shown)
                for key in FLAG_KEYS:
                    self.assertIn("<th>%s</th><td>%s</td>" % (key, json.dumps(record[key])),
                                  shown)
                # The band as motion-report words it on its page of the run.
                self.assertIn("<td>%d (%s)</td>" % (record["SCORE"], self.report_band(folder)),
                              shown)
                self.assertNotIn("<img", shown)
                subprocess.run([REPORT, folder], check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                chart = [n for n in os.listdir(folder) if n.endswith("png")]
                self.assertEqual(len(chart), 1)
                png = base64.b64encode(read(os.path.join(folder, chart[0]))).decode()
                self.assertIn('src="data:image/png;base64,%s"' % png, r._repr_html_())
        # No chart is drawn of a run that stopped.
        for name, outcome in (("junk.avi", "open-failed"), ("white.avi", "saturated")):
            with self.subTest(video=name):
                shown = motion_analyzer.analyze(video(name), CAMERA,
                                                output_folder=fresh_folder())._repr_html_()
                self.assertIn("<td>%s</td>" % outcome, shown)
                self.assertNotIn("<img", shown)

    def test_the_type_checker_tells_a_list_from_a_data_frame(self):
        program = os.path.join(fresh_folder(), "uses.py")
        with open(program, "w") as f:
            f.write("import motion_analyzer\n"
                    "rows = motion_analyzer.read_summary('s.csv')\n"
                    "rows.append({})\n"
                    "rows.columns\n"
                    "motion_analyzer.read_history('f', as_frame=True).columns\n"
                    "motion_analyzer.read_history('f').columns\n")
        done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", program],
                              capture_output=True, text=True, cwd=os.path.dirname(program))
        errors = [line for line in done.stdout.splitlines() if ": error:" in line]
        # Lines 4 and 6: a list has no columns; line 5 is a DataFrame's.
        self.assertEqual([line.split(":")[1] for line in errors], ["4", "6"], done.stdout)

    def test_the_progress_example_shows_a_bar_and_the_result(self):
        done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "progress_bar.py"),
                               video("rising.avi"), CAMERA], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(),
                         repr(motion_analyzer.analyze(video("rising.avi"), CAMERA)))
        self.assertIn("100/100", done.stderr)
        failed = subprocess.run([sys.executable, os.path.join(EXAMPLES, "progress_bar.py"),
                                 video("junk.avi"), CAMERA], capture_output=True, text=True)
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("open-failed", failed.stderr)

    def test_the_distribution_metadata_names_the_package_and_its_version(self):
        metadata = importlib.metadata.metadata("motion-analyzer")
        self.assertEqual(importlib.metadata.version("motion-analyzer"),
                         motion_analyzer.__version__)
        self.assertEqual(metadata["License"], "MIT")
        self.assertIn("Debian 12", metadata["Summary"])
        self.assertIn("License :: OSI Approved :: MIT License", metadata.get_all("Classifier"))
        self.assertEqual(metadata.get_all("Requires-Dist")[0], "numpy")
    def test_the_stub_and_the_module_type_every_field_of_the_table(self):
        """stubtest holds _core.pyi against the module; this holds both against
        the field table: a property for each field that is not a text, under
        its results.json key, of its kind's type, with to_dict()'s value."""
        stub_path = os.path.join(os.path.dirname(motion_analyzer.__file__), "_core.pyi")
        with open(stub_path) as f:
            stub = ast.parse(f.read())
        result_class = next(node for node in stub.body
                            if isinstance(node, ast.ClassDef) and node.name == "Result")
        stub_types = {node.name: ast.unparse(node.returns) for node in result_class.body
                      if isinstance(node, ast.FunctionDef)
                      and any(ast.unparse(d) == "property" for d in node.decorator_list)}
        result = motion_analyzer.analyze(video("rising.avi"), CAMERA)
        record = result.to_dict()
        for key, _, kind in motion_analyzer._core.result_fields():
            with self.subTest(key=key):
                expected = PROPERTY_TYPES.get(kind)
                if expected is None:
                    self.assertNotIn(key, stub_types)
                    self.assertFalse(hasattr(result, key))
                    continue
                self.assertEqual(stub_types.get(key), expected.__name__)
                self.assertIs(type(getattr(result, key)), expected)
                value = getattr(result, key)
                if kind == "measure":  # results.json holds "%f" of the single-precision value
                    self.assertEqual("%f" % value, "%f" % record[key])
                else:
                    self.assertEqual(value, record[key])

    def test_the_stubs_hold_against_the_module(self):
        package = os.path.dirname(motion_analyzer.__file__)
        self.assertTrue(os.path.exists(os.path.join(package, "py.typed")))
        done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist",
                               STUB_ALLOWLIST, "motion_analyzer"],
                              capture_output=True, text=True, cwd=fresh_folder())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class AcrossProcesses(unittest.TestCase):
    NAMES = ["rising.avi", "fast.avi"]

    def test_a_result_pickles_to_an_equal_one(self):
        results = [motion_analyzer.analyze(video(n), CAMERA)
                   for n in ("rising.avi", "white.avi", "junk.avi")]
        for r in results:
            with self.subTest(outcome=r.outcome):
                back = pickle.loads(pickle.dumps(r))
                self.assertIsInstance(back, motion_analyzer.Result)
                self.assertEqual(back, r)
                self.assertEqual(hash(back), hash(r))
                self.assertEqual(back.to_dict(), r.to_dict())
                self.assertEqual(list(back.series), list(r.series))
                self.assertFalse(back.series.flags.writeable)
                self.assertEqual(repr(back), repr(r))
                # As the module pickled results before it kept the fields' values.
                older = motion_analyzer.Result.__new__(motion_analyzer.Result)
                older.__setstate__(r.__getstate__()[:6])
                self.assertEqual(older, r)
                for key, _, kind in motion_analyzer._core.result_fields():
                    if kind == "measure":  # a field without a member: as results.json prints it
                        self.assertEqual("%f" % getattr(older, key), "%f" % getattr(r, key), key)
                    elif kind != "text":
                        self.assertEqual(getattr(older, key), getattr(r, key), key)
        again = motion_analyzer.analyze(video("rising.avi"), CAMERA)
        self.assertEqual(results[0], again)
        self.assertEqual(len({results[0], again, results[1]}), 2)
        self.assertNotEqual(results[0], results[1])
        self.assertNotEqual(results[0], motion_analyzer.analyze(video("rising.avi"), OTHER_CAMERA))
        self.assertNotEqual(results[0], motion_analyzer.analyze(video("rising.avi"), CAMERA,
                                                                host_version="2.0"))

    def test_a_process_pool_gives_the_in_process_results(self):
        videos = [video(n) for n in self.NAMES]
        expected = [motion_analyzer.analyze(v, CAMERA) for v in videos]
        # Fresh interpreters: a forked child would inherit the parent's threads' locks.
        with concurrent.futures.ProcessPoolExecutor(
                max_workers=len(videos), mp_context=multiprocessing.get_context("spawn")) as pool:
            got = list(pool.map(motion_analyzer.analyze, videos, [CAMERA] * len(videos)))
        self.assertEqual(got, expected)
        self.assertNotEqual(got[0], got[1])


def as_file_text(value, kind):
    """A value of read_history as the history's text."""
    if kind == "measure":
        return "%f" % value
    if kind == "flag":
        return json.dumps(value)
    return str(value)


class Records(unittest.TestCase):
    # Runs into one folder, oldest first: the history's records.
    RUNS = [("rising.avi", CAMERA), ("fast.avi", OTHER_CAMERA), ("white.avi", CAMERA),
            ("slow.avi", CAMERA)]
    DAMAGED = 2  # the record spoilt in the damaged copy (1 is the oldest)

    @classmethod
    def setUpClass(cls):
        cls.folder = fresh_folder()
        cls.saved = []  # each run's results.json
        for name, camera in cls.RUNS:
            subprocess.run([PROGRAM, video(name), camera, "1.0.0", cls.folder], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(os.path.join(cls.folder, RESULTS)) as f:
                cls.saved.append(json.load(f))

    def report_csv(self, folder):
        done = subprocess.run([REPORT, "--history", folder], capture_output=True, text=True)
        return list(csv.reader(io.StringIO(done.stdout))), done.returncode

    def check_against_the_report(self, records, folder):
        rows, _ = self.report_csv(folder)
        header = rows[0]
        self.assertEqual(len(records), len(rows) - 1)
        for record, row in zip(records, rows[1:]):
            for key, tag, kind in motion_analyzer._core.result_fields():
                self.assertEqual(as_file_text(record[key], kind), row[header.index(tag)], key)

    def test_history_is_the_reports_csv_under_the_results_keys(self):
        records = motion_analyzer.read_history(self.folder)
        self.assertEqual(len(records), len(self.RUNS))
        for record, saved in zip(records, self.saved):
            self.assertEqual(list(record), list(saved))
            self.assertEqual(record, saved)
        self.check_against_the_report(records, self.folder)

    # Ways to spoil record DAMAGED of a good history (its bytes, UTF-16LE),
    # and whether motion-report --history leaves that record out too (it
    # exports texts, so cannot tell a measure that is not a number).
    def at(self, data, text):
        """Where text is in record DAMAGED."""
        at = -1
        for _ in range(self.DAMAGED):
            at = data.index(text.encode(HISTORY_ENCODING), at + 1)
        return at

    def spoil(self, data, tag, text):
        """Record DAMAGED with the text of its element tag replaced."""
        start = self.at(data, "<%s>" % tag) + len("<%s>" % tag) * 2
        end = data.index(("</%s>" % tag).encode(HISTORY_ENCODING), start)
        return data[:start] + text.encode(HISTORY_ENCODING) + data[end:]

    def drop(self, data, tag):
        """Record DAMAGED without its element tag and the line it ends."""
        start = self.at(data, "<%s>" % tag)
        end = data.index(("</%s>\n" % tag).encode(HISTORY_ENCODING), start)
        return data[:start] + data[end + len("</%s>\n" % tag) * 2:]

    DAMAGE = {
        "not well-formed": (lambda t, d: t.spoil(d, "FSCR", "1</FSCX>"), True),
        "a measure that is not a number": (lambda t, d: t.spoil(d, "MSC", "abc"), False),
        "a flag neither true nor false": (lambda t, d: t.spoil(d, "QC", "maybe"), False),
        "a field missing": (lambda t, d: t.drop(d, "SLOPE"), True),
        "a byte added": (lambda t, d: d[:t.at(d, "<MSC>")] + b"\x00" + d[t.at(d, "<MSC>"):],
                         True),
        "a byte lost": (lambda t, d: d[:t.at(d, "<MSC>")] + d[t.at(d, "<MSC>") + 1:], True),
    }

    def test_a_damaged_record_is_left_out_with_a_warning_and_the_others_kept(self):
        data = read(os.path.join(self.folder, HISTORY))
        kept = self.saved[:self.DAMAGED - 1] + self.saved[self.DAMAGED:]
        named = "%s record %d left out" % (HISTORY, self.DAMAGED)
        for damage, (spoilt, report_leaves_out) in self.DAMAGE.items():
            with self.subTest(damage=damage):
                folder = fresh_folder()
                with open(os.path.join(folder, HISTORY), "wb") as f:
                    f.write(spoilt(self, data))
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    records = motion_analyzer.read_history(folder)
                self.assertEqual([str(w.message).split(":")[0] for w in caught], [named])
                self.assertEqual(caught[0].filename, __file__)  # the caller's line
                self.assertEqual(records, kept)
                done = subprocess.run([REPORT, "--history", folder], capture_output=True, text=True)
                self.assertEqual(done.returncode, 1 if report_leaves_out else 0, done.stderr)
                self.assertEqual(named in done.stderr, report_leaves_out, done.stderr)

    # Files planted as the history: each is refused at once with the errno
    # the report's reader gives, never followed, waited on or read whole.
    @staticmethod
    def plant_link_to(target):
        return lambda path: os.symlink(target, path)

    def test_a_history_that_is_not_a_regular_file_is_refused_at_once(self):
        good = os.path.join(self.folder, HISTORY)
        planted = {
            "a FIFO": (os.mkfifo, errno.EINVAL),
            "a link to a good history": (self.plant_link_to(good), errno.ELOOP),
            "a link to /dev/zero": (self.plant_link_to("/dev/zero"), errno.ELOOP),
            "a folder": (os.mkdir, errno.EINVAL),
            "nothing": (lambda path: None, errno.ENOENT),
        }
        for what, (plant, number) in planted.items():
            with self.subTest(history=what):
                folder = fresh_folder()
                plant(os.path.join(folder, HISTORY))
                outcome = {}

                def read_it():
                    try:
                        motion_analyzer.read_history(folder)
                    except OSError as error:
                        outcome["error"] = error

                reader = threading.Thread(target=read_it, daemon=True)
                reader.start()
                reader.join(WAIT_SECONDS)
                self.assertFalse(reader.is_alive(), "read_history still waits")
                self.assertEqual(outcome["error"].errno, number, outcome["error"])
                self.assertIn(HISTORY, str(outcome["error"]))

    def test_the_lock_is_waited_for_then_held_only_while_the_size_is_noted(self):
        # README: readers take the shared lock only while they note the size,
        # so a writer's lock is waited for and a reader whose records wait is
        # no writer's hold-up.
        path = os.path.join(self.folder, HISTORY)
        outcome = {}
        with open(path, "rb") as writer:
            fcntl.flock(writer, fcntl.LOCK_EX)
            reader = threading.Thread(
                target=lambda: outcome.update(records=motion_analyzer.read_history(self.folder)),
                daemon=True)
            reader.start()
            reader.join(WRITER_HOLDS_SECONDS)
            self.assertTrue(reader.is_alive(), "read while the writer held its lock")
        reader.join(WAIT_SECONDS)
        self.assertEqual(outcome["records"], self.saved)
        locked = []

        def sink(number, fields, error):
            with open(path, "rb") as writer:
                fcntl.flock(writer, fcntl.LOCK_EX | fcntl.LOCK_NB)  # BlockingIOError if held
                locked.append(number)

        motion_analyzer._core.read_history_records(path, sink)
        self.assertEqual(locked, list(range(1, len(self.RUNS) + 1)))

    def test_a_folder_given_as_bytes_or_a_path_like(self):
        for folder in (os.fsencode(self.folder), pathlib.Path(self.folder)):
            with self.subTest(folder=type(folder).__name__):
                self.assertEqual(motion_analyzer.read_history(folder), self.saved)

    def test_a_data_frame_only_when_asked(self):
        frame = motion_analyzer.read_history(self.folder, as_frame=True)
        self.assertEqual(list(frame.columns), list(self.saved[0]))
        self.assertEqual(frame.to_dict("records"), self.saved)
        # Lists of dicts need no pandas.
        code = ("import sys, motion_analyzer; motion_analyzer.read_history(sys.argv[1]); "
                "print('pandas' in sys.modules)")
        shown = subprocess.run([sys.executable, "-c", code, self.folder], check=True,
                               capture_output=True, text=True).stdout
        self.assertEqual(shown.strip(), "False")

    def test_a_batch_summary_under_its_own_columns(self):
        root = os.path.join(fresh_folder(), "batch")
        names = ["rising.avi", "fast.avi", "junk.avi", NOT_UTF8]
        subprocess.run([BATCH, "-j", "2", root, CAMERA] + [video(n) for n in names], check=True,
                       env=dict(os.environ, MOTION_ANALYZER=PROGRAM),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        summary = os.path.join(root, "summary.csv")
        # The column names are ASCII; a folder's name in the rows need not be UTF-8.
        header = next(csv.reader([read(summary).split(b"\n", 1)[0].decode("ascii")]))
        rows = motion_analyzer.read_summary(summary)
        # Every row, each named as the file system names its folder.
        self.assertEqual(sorted(row["Folder"] for row in rows), sorted(names))
        keys = [key for key, _, _ in motion_analyzer._core.result_fields()]
        for row in rows:
            with self.subTest(folder=row["Folder"]):
                self.assertEqual(list(row), header)
                self.assertTrue(os.path.isdir(os.path.join(root, row["Folder"])))
                path = os.path.join(root, row["Folder"], RESULTS)
                if os.path.exists(path):
                    with open(path) as f:
                        self.assertEqual({k: row[k] for k in keys}, json.load(f))
                else:
                    self.assertEqual({row[k] for k in keys}, {None})
        frame = motion_analyzer.read_summary(summary, as_frame=True)
        self.assertEqual(list(frame.columns), header)
        self.assertEqual(len(frame), len(names))

    def test_a_summary_frame_types_its_times_sizes_and_flags(self):
        root = os.path.join(fresh_folder(), "batch")
        names = ["rising.avi", "junk.avi", "white.avi"]
        subprocess.run([BATCH, "-j", "2", root, CAMERA] + [video(n) for n in names], check=True,
                       env=dict(os.environ, MOTION_ANALYZER=PROGRAM),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        summary = os.path.join(root, "summary.csv")
        # A row with no size and no record, as the batch writes for a run that saved none.
        with open(summary, newline="") as f:
            rows = list(csv.reader(f))
        gappy = os.path.join(root, "gappy.csv")
        header = rows[0]
        blank = {"VideoBytes", *FLAG_KEYS}
        with open(gappy, "w", newline="") as f:
            csv.writer(f).writerows(rows + [[("" if n in blank else c) for n, c in
                                             zip(header, rows[1])]])
        cases = [(summary, {"VideoBytes": "int64", "QC": "bool", "IsUnableToTest": "bool"}),
                 (gappy, {"VideoBytes": "Int64", "QC": "boolean", "IsUnableToTest": "boolean"})]
        for path, dtypes in cases:
            with self.subTest(summary=os.path.basename(path)):
                texts = motion_analyzer.read_summary(path)
                frame = motion_analyzer.read_summary(path, as_frame=True)
                for column, dtype in dtypes.items():
                    self.assertEqual(str(frame[column].dtype), dtype, column)
                for column in ("StartedAt", "FinishedAt"):
                    self.assertEqual(str(frame[column].dtype), "datetime64[ns, UTC]")
                    for row, value in zip(texts, frame[column]):
                        at = datetime.datetime.fromisoformat(row[column].replace("Z", "+00:00"))
                        self.assertEqual(value.to_pydatetime(), at)
                for row, size in zip(texts[:len(names)], frame["VideoBytes"]):
                    self.assertEqual(size, os.path.getsize(os.path.join(work, row["Folder"])))
                for key in FLAG_KEYS:
                    self.assertEqual([row[key] for row in texts[:len(names)]],
                                     list(frame[key][:len(names)]))
        self.assertTrue(frame["VideoBytes"].isna().iloc[-1])
        self.assertTrue(frame["QC"].isna().iloc[-1])

    def test_a_summary_cell_not_of_its_kind_is_kept_as_text_with_a_warning(self):
        keys = [key for key, _, _ in motion_analyzer._core.result_fields()]
        kinds = {key: kind for key, _, kind in motion_analyzer._core.result_fields()}
        good = dict(self.saved[0], Folder="a", Outcome="END")
        texts = {k: as_file_text(v, kinds.get(k)) for k, v in good.items()}
        # Texts as a spoilt results.json may give them: not of their column's kind.
        cells = {"FSCR": "abc", "QC": "1", "SCORE": ">90"}
        summary = os.path.join(fresh_folder(), "summary.csv")
        with open(summary, "w", newline="") as f:
            writer = csv.DictWriter(f, ["Folder", "Outcome"] + keys)
            writer.writeheader()
            writer.writerows([texts, dict(texts, Folder="b", **cells)])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            rows = motion_analyzer.read_summary(summary)
        self.assertEqual(rows[0], good)
        self.assertEqual(rows[1], dict(good, Folder="b", FSCR="abc", QC="1", SCORE=">90"))
        self.assertEqual(sorted(str(w.message).split(" is ")[0] for w in caught),
                         ["summary.csv row 2: its FSCR", "summary.csv row 2: its QC"])
        self.assertEqual({w.filename for w in caught}, {__file__})

class Damage(unittest.TestCase):
    FRAMES = "760"
    DAMAGED_AT = 0.5
    BLOCK = 64

    def make(self, name, damaged):
        path = video(name)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=25", "-frames:v", self.FRAMES,
                        "-vf", "lutyuv=y=val/2+64", "-c:v", "libx264", "-bf", "3", path],
                       check=True)
        if damaged:
            with open(path, "r+b") as f:
                data = bytearray(f.read())
                at = int(len(data) * self.DAMAGED_AT)
                data[at:at + self.BLOCK] = bytes((b * 7 + 13) & 255 for b in data[at:at + self.BLOCK])
                f.seek(0)
                f.write(data)
        return path

    def test_damaged_packets_are_counted_and_the_result_is_stable(self):
        motion_analyzer.route_ffmpeg_log()
        whole = motion_analyzer.analyze(self.make("whole.mp4", False), CAMERA)
        self.assertEqual(whole.damaged_packets, 0)
        damaged = self.make("damaged.mp4", True)
        first = motion_analyzer.analyze(damaged, CAMERA)
        self.assertGreater(first.damaged_packets, 0)
        self.assertEqual(first.outcome, "completed")
        for _ in range(3):
            self.assertEqual(motion_analyzer.analyze(damaged, CAMERA), first)
        self.assertEqual(pickle.loads(pickle.dumps(first)).damaged_packets, first.damaged_packets)


# video, camera, progress answer, the outcome: one run of each outcome the
# tests' videos give, and whether check=True raises for it.
OUTCOME_RUNS = [
    ("missing.avi", CAMERA, False, "video-not-found", True),
    ("junk.avi", CAMERA, False, "open-failed", True),
    ("short-lead-in.avi", CAMERA, False, "lead-in-failed", True),
    ("short-loop.avi", CAMERA, False, "frame-empty", True),
    ("rising.avi", "999", False, "wrong-camera", True),
    ("rising.avi", CAMERA, True, "cancelled", True),
    ("rising.avi", CAMERA, False, "completed", False),
    ("white.avi", CAMERA, False, "saturated", False),
]


def outcome_run(name, camera, cancel, check=False):
    return motion_analyzer.analyze(video(name), camera, check=check,
                                   progress=lambda counter, fraction: cancel)


class Frames(unittest.TestCase):
    """frames=: the grey frames the run measures, as read-only views."""
    # "long.avi" is 160 x 120: not square, so rows and columns cannot be swapped unseen.
    SHAPE = (120, 160)

    def test_the_reference_then_each_sample_read_only_and_the_same_result(self):
        seen = []

        def frames(role, index, pixels):
            seen.append((role, index, pixels.shape, pixels.dtype, pixels.flags.writeable))
            with self.assertRaises(ValueError):
                pixels[0, 0] = 0
        watched = motion_analyzer.analyze(video("long.avi"), "312", frames=frames)
        plain = motion_analyzer.analyze(video("long.avi"), "312")
        self.assertEqual(watched, plain)
        expected = [("reference", 0)] + [("sample", i) for i in range(len(plain.series))]
        self.assertEqual(len(seen), 81)
        self.assertEqual([(role, index) for role, index, *_ in seen], expected)
        for _, _, shape, dtype, writeable in seen:
            self.assertEqual(shape, self.SHAPE)
            self.assertEqual(dtype, numpy.uint8)
            self.assertFalse(writeable)

    def test_a_copy_keeps_the_frames_grey_level(self):
        kept = []
        motion_analyzer.analyze(video("long.avi"), "312",
                                frames=lambda role, index, pixels: kept.append(pixels.copy()))
        # The flat video's every frame is its one grey level.
        self.assertEqual({int(frame.min()) for frame in kept}, {100})
        self.assertEqual({int(frame.max()) for frame in kept}, {100})

    def test_an_exception_cancels_the_run_and_is_raised_again(self):
        class Stop(Exception):
            pass
        calls = []

        def frames(role, index, pixels):
            calls.append(index)
            if role == "sample" and index == 3:
                raise Stop()
        with self.assertRaises(Stop):
            motion_analyzer.analyze(video("long.avi"), "312", frames=frames)
        self.assertEqual(calls[-1], 3)

    def test_frames_must_be_callable(self):
        with self.assertRaises(TypeError):
            motion_analyzer.analyze(video("long.avi"), "312", frames=3)


class Checked(unittest.TestCase):
    def test_check_raises_for_every_outcome_but_completed_and_saturated(self):
        for name, camera, cancel, outcome, raises in OUTCOME_RUNS:
            with self.subTest(outcome=outcome):
                unchecked = outcome_run(name, camera, cancel)
                self.assertEqual(unchecked.outcome, outcome)
                # The record: how many frames a stopped run's reader had decoded
                # ahead may differ from run to run.
                if not raises:
                    checked = outcome_run(name, camera, cancel, check=True)
                    self.assertEqual(checked.to_dict(), unchecked.to_dict())
                    continue
                with self.assertRaises(motion_analyzer.AnalysisError) as caught:
                    outcome_run(name, camera, cancel, check=True)
                error = caught.exception
                self.assertIsInstance(error, RuntimeError)
                self.assertEqual(error.result.to_dict(), unchecked.to_dict())
                self.assertEqual(error.outcome, outcome)
                self.assertEqual(error.diagnostics, unchecked.diagnostics)
                self.assertIn(outcome, str(error))

    def test_raise_for_outcome_afterwards_as_check_does(self):
        for name, camera, cancel, outcome, raises in OUTCOME_RUNS:
            with self.subTest(outcome=outcome):
                r = outcome_run(name, camera, cancel)
                if not raises:
                    self.assertIsNone(r.raise_for_outcome())
                    continue
                with self.assertRaises(motion_analyzer.AnalysisError) as caught:
                    r.raise_for_outcome()
                self.assertIs(caught.exception.result, r)
                back = pickle.loads(pickle.dumps(caught.exception))
                self.assertEqual((back.result, back.outcome, str(back)),
                                 (r, outcome, str(caught.exception)))

    def test_the_reason_a_run_gives_is_the_errors_message(self):
        r = motion_analyzer.analyze(video(CONCAT), CAMERA)
        with self.assertRaises(motion_analyzer.AnalysisError) as caught:
            r.raise_for_outcome()
        self.assertEqual(str(caught.exception), "analysis ended open-failed: " + r.diagnostics[-1])
        self.assertIn("concat", r.diagnostics[-1])


def history_is_a_folder():
    folder = fresh_folder()
    os.mkdir(os.path.join(folder, HISTORY))
    return folder


class Reason(unittest.TestCase):
    # video (a truncated copy of rising.avi for "cut.avi"), a function giving
    # the output folder, the outcome, and the reason: the library's text (its
    # %(history)s the folder's Tests.xml), a text the reason holds ("~concat"),
    # or "" where it gives none.
    CASES = [
        ("missing.avi", None, "video-not-found", ""),
        ("junk.avi", None, "open-failed", ""),
        ("cut.avi", None, "frame-empty", ""),
        (CONCAT, None, "open-failed", "~concat"),
        ("rising.avi", history_is_a_folder, "save-failed",
         "%(history)s could not be written: Is a directory"),
        ("rising.avi", None, "completed", ""),
        ("white.avi", None, "saturated", ""),
    ]

    @classmethod
    def setUpClass(cls):
        whole = read(video("rising.avi"))
        with open(video("cut.avi"), "wb") as f:
            f.write(whole[:len(whole) // 2])

    def run_case(self, name, folder):
        return motion_analyzer.analyze(video(name), "312",
                                       output_folder=folder() if folder else None)

    def test_each_outcome_gives_the_librarys_reason_or_none(self):
        for name, folder, outcome, reason in self.CASES:
            with self.subTest(video=name, outcome=outcome):
                r = self.run_case(name, folder)
                if r.output_folder is not None:
                    reason = reason % {"history": os.path.join(r.output_folder, HISTORY)}
                self.assertEqual(r.outcome, outcome)
                self.assertIsInstance(r.reason, str)
                if reason.startswith("~"):
                    self.assertIn(reason[1:], r.reason)
                    # One of the run's own lines, the one its error names.
                    self.assertEqual(r.reason, r.diagnostics[-1])
                else:
                    self.assertEqual(r.reason, reason)

    def test_the_reason_is_pickled_shown_and_absent_from_an_older_pickle(self):
        for name, folder, outcome, _ in self.CASES:
            with self.subTest(video=name, outcome=outcome):
                r = self.run_case(name, folder)
                self.assertEqual(pickle.loads(pickle.dumps(r)).reason, r.reason)
                # As the module pickled results before it kept the reason.
                older = motion_analyzer.Result.__new__(motion_analyzer.Result)
                older.__setstate__(r.__getstate__()[:5])
                self.assertEqual((older, older.reason), (r, ""))
                shown, page = repr(r), r._repr_html_()
                if r.reason:
                    self.assertTrue(shown.endswith(" reason=%r>" % r.reason), shown)
                    self.assertIn("<th>reason</th><td>%s</td>" % html.escape(r.reason), page)
                else:
                    self.assertNotIn("reason", shown)
                    self.assertNotIn("<th>reason</th>", page)


def stderr_lines(name, camera):
    folder = fresh_folder()
    done = subprocess.run([PROGRAM, video(name), camera, "1.0.0", folder], check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return folder, done.stderr.decode(errors="surrogateescape").splitlines()


# A program that routes or not, logs a line of no run through FFmpeg and
# says whether the logger got it; FFmpeg's own callback writes it on
# standard error.
ROUTING_PROGRAM = """
import ctypes, ctypes.util, logging, sys, time
import motion_analyzer
got = []
handler = logging.Handler()
handler.emit = lambda record: got.append(record.getMessage())
logging.getLogger("motion_analyzer").addHandler(handler)
logging.getLogger("motion_analyzer").setLevel(logging.DEBUG)
for step in sys.argv[2:]:
    if step == "analyze":
        motion_analyzer.analyze(sys.argv[1], motion_analyzer._core.camera_ids()[0])
    else:
        getattr(motion_analyzer, step)()
ctypes.CDLL(ctypes.util.find_library("avutil")).av_log(None, 16, b"%s\\n", b"no run's line")
for _ in range(100):
    time.sleep(0.001)
print(got.count("no run's line"))
"""
AV_LOG_ERROR = 16
NO_RUN_LINE = "a line of no run"


class Diagnostics(unittest.TestCase):
    RUNS = [("rising.avi", CAMERA), ("white.avi", CAMERA), ("junk.avi", CAMERA),
            (CONCAT, CAMERA), ("short-loop.avi", CAMERA), ("rising.avi", "999")]

    def test_the_lines_are_those_the_program_writes_on_standard_error(self):
        for name, camera in self.RUNS:
            with self.subTest(video=name, camera=camera):
                _, expected = stderr_lines(name, camera)
                r = motion_analyzer.analyze(video(name), camera, "1.0.0", fresh_folder())
                self.assertIsInstance(r.diagnostics, tuple)
                self.assertEqual(list(r.diagnostics), expected)
        # A name that is not UTF-8 comes back as the bytes were.
        r = motion_analyzer.analyze(video(NOT_UTF8), CAMERA)
        self.assertIn(video(NOT_UTF8), r.diagnostics[0])

    def test_lines_and_folder_pickle_and_an_older_pickle_has_none(self):
        folder = fresh_folder()
        for r in (motion_analyzer.analyze(video("rising.avi"), CAMERA, output_folder=folder),
                  motion_analyzer.analyze(video(CONCAT), CAMERA)):
            with self.subTest(outcome=r.outcome):
                self.assertTrue(r.diagnostics)
                back = pickle.loads(pickle.dumps(r))
                self.assertEqual((back.diagnostics, back.output_folder),
                                 (r.diagnostics, r.output_folder))
                # As the module pickled results before it kept their lines.
                older = motion_analyzer.Result.__new__(motion_analyzer.Result)
                older.__setstate__(r.__getstate__()[:3])
                self.assertEqual(older, r)
                self.assertEqual((older.diagnostics, older.output_folder), ((), None))
        self.assertEqual(r.output_folder, None)
        self.assertEqual(back.output_folder, None)

    def test_a_failed_runs_reason_is_a_warning_every_other_line_debug(self):
        # video, the lines logged at WARNING: the refusal the concat list gets.
        cases = [("rising.avi", 0), ("white.avi", 0), ("junk.avi", 0),
                 ("short-loop.avi", 0), (CONCAT, 1)]
        for name, warnings_expected in cases:
            with self.subTest(video=name):
                with self.assertLogs(LOGGER, logging.DEBUG) as logs:
                    r = motion_analyzer.analyze(video(name), CAMERA)
                self.assertEqual([record.getMessage() for record in logs.records],
                                 list(r.diagnostics))
                warned = [record.getMessage() for record in logs.records
                          if record.levelno == logging.WARNING]
                self.assertEqual(len(warned), warnings_expected)
                self.assertEqual({record.levelno for record in logs.records} - {logging.DEBUG,
                                 logging.WARNING}, set())
                if warned:
                    self.assertEqual(warned, [r.diagnostics[-1]])
        # Nothing reaches the logger's WARNING level from a saved run.
        with self.assertNoLogs(LOGGER, logging.WARNING):
            motion_analyzer.analyze(video("rising.avi"), CAMERA)

    def test_ffmpegs_lines_of_no_run_reach_the_logger_whole(self):
        motion_analyzer.analyze(video("rising.avi"), CAMERA)  # routes the log
        avutil = ctypes.CDLL(ctypes.util.find_library("avutil"))
        with self.assertLogs(LOGGER, logging.DEBUG) as logs:
            avutil.av_log(None, AV_LOG_ERROR, b"%s\n", NO_RUN_LINE.encode())
            # In two pieces, as FFmpeg may write one.
            half = len(NO_RUN_LINE) // 2
            avutil.av_log(None, AV_LOG_ERROR, b"%s", NO_RUN_LINE[:half].encode())
            avutil.av_log(None, AV_LOG_ERROR, b"%s\n", NO_RUN_LINE[half:].encode())
            deadline = time.monotonic() + WAIT_SECONDS
            while len(logs.records) < 2 and time.monotonic() < deadline:
                time.sleep(POLL_SECONDS)  # the lines come in the main thread's next call
        self.assertEqual([(record.levelno, record.getMessage()) for record in logs.records],
                         [(logging.DEBUG, NO_RUN_LINE)] * 2)

    def test_routing_turned_off_leaves_ffmpegs_lines_on_standard_error(self):
        # steps before the line, whether the logger gets it
        cases = [(["analyze"], 1), (["unroute_ffmpeg_log", "analyze"], 0),
                 (["analyze", "unroute_ffmpeg_log"], 0),
                 (["unroute_ffmpeg_log", "route_ffmpeg_log"], 1)]
        for steps, logged in cases:
            with self.subTest(steps=steps):
                done = subprocess.run([sys.executable, "-c", ROUTING_PROGRAM,
                                       video("rising.avi")] + steps,
                                      capture_output=True, text=True, check=True)
                self.assertEqual(done.stdout.strip(), str(logged), done.stderr)
                self.assertEqual("no run's line" in done.stderr, not logged, done.stderr)


if __name__ == "__main__":
    unittest.main()
