"""The Python package as a user installs it: `pip install .` into a virtual
environment and `python3 -m build --wheel`, both offline from a copy of the
sources, and the wheel installed into a second environment. From each
environment's own interpreter, with no build tree on the path, the package
analyses a generated video and gives the record the program writes.

Run by ctest with MA_SOURCE_DIR the project, MA_PROGRAM the built program and
MA_WRITE_VIDEO the tests' video writer.
"""
import email.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

SOURCE_DIR = os.environ["MA_SOURCE_DIR"]
PROGRAM = os.environ["MA_PROGRAM"]
WRITE_VIDEO = os.environ["MA_WRITE_VIDEO"]
PYTHON = "/usr/bin/python3"  # Debian's, which the package is built for
CAMERA = "312"
PACKAGE = "motion_analyzer"
# What the wheel holds in the package beside the Python files.
SHIPPED = ("__init__.py", "__init__.pyi", "_core.pyi", "py.typed", "libmotion-analyzer.so.1")
EXTENSION_PREFIX = "_core.cpython-"
RESULTS = "results.json"
# What the wheel's METADATA says of the package, and what it leaves out
# until the project has real addresses.
METADATA_HOLDS = {"Name": "motion-analyzer", "License": "MIT"}
SUMMARY_SAYS = "built for Debian 12's Python and libraries"
CLASSIFIER = "License :: OSI Approved :: MIT License"
METADATA_LACKS = ("Home-page", "Project-URL")
DEBUG_SECTION = ".debug_info"
# Copies only the sources: no build folders, no repository.
NOT_SOURCES = shutil.ignore_patterns("build*", ".git", "*.egg-info", "__pycache__")

# Run in the environment: where the package was imported from, the record of
# an analysis, and the extension's RUNPATH is checked separately.
ANALYSE = """
import json, sys
import motion_analyzer
r = motion_analyzer.analyze(sys.argv[1], sys.argv[2])
print(json.dumps({"file": motion_analyzer.__file__, "record": r.to_dict(),
                  "outcome": r.outcome}))
"""


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (args, done.returncode, done.stdout,
                                                           done.stderr))
    return done.stdout


class InstallsIntoAVenvAndBuildsAWheel(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="ma-package-")
        self.addCleanup(shutil.rmtree, self.work)
        self.sources = os.path.join(self.work, "src")
        shutil.copytree(SOURCE_DIR, self.sources, ignore=NOT_SOURCES)
        # No build tree on the path; one CMake build for both builds of the
        # package, on two cores.
        self.env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        self.env.update(MA_WHEEL_BUILD_DIR=os.path.join(self.work, "cmake"),
                        CMAKE_BUILD_PARALLEL_LEVEL="2", PIP_NO_INDEX="1")
        self.video = os.path.join(self.work, "rising.avi")
        run([WRITE_VIDEO, self.video, "rising", "60", "120"])
        self.output = os.path.join(self.work, "program")
        os.mkdir(self.output)
        run([PROGRAM, self.video, CAMERA, "1.0.0", self.output])
        with open(os.path.join(self.output, RESULTS)) as f:
            self.expected = json.load(f)

    def venv(self, name):
        folder = os.path.join(self.work, name)
        run([PYTHON, "-m", "venv", "--system-site-packages", folder])
        return os.path.join(folder, "bin", "python")

    def check_environment(self, python):
        site = run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                   env=self.env).strip()
        got = json.loads(run([python, "-c", ANALYSE, self.video, CAMERA], env=self.env,
                             cwd=self.work))
        self.assertEqual(os.path.dirname(got["file"]), os.path.join(site, PACKAGE))
        self.assertEqual(got["outcome"], "completed")
        self.assertEqual(got["record"], self.expected)
        installed = os.listdir(os.path.join(site, PACKAGE))
        for name in SHIPPED:
            self.assertIn(name, installed)
        extension = [n for n in installed if n.startswith(EXTENSION_PREFIX)]
        self.assertEqual(len(extension), 1, installed)
        dynamic = run(["readelf", "-d", os.path.join(site, PACKAGE, extension[0])])
        self.assertIn("Library runpath: [$ORIGIN]", dynamic)

    def check_wheel(self, path, names):
        with zipfile.ZipFile(path) as wheel:
            metadata_name = next(n for n in names if n.endswith(".dist-info/METADATA"))
            metadata = email.parser.Parser().parsestr(wheel.read(metadata_name).decode())
            licenses = [n for n in names if n.endswith(".dist-info/LICENSE")]
            self.assertEqual(len(licenses), 1, names)
            binaries = [n for n in names if n.endswith(".so") or n.endswith(".so.1")]
            self.assertEqual(len(binaries), 2, names)
            wheel.extractall(os.path.join(self.work, "unzipped"), binaries)
        for key, value in METADATA_HOLDS.items():
            self.assertEqual(metadata[key], value, key)
        self.assertIn(SUMMARY_SAYS, metadata["Summary"])
        self.assertIn(CLASSIFIER, metadata.get_all("Classifier"))
        for key in METADATA_LACKS:
            self.assertIsNone(metadata[key], key)
        for name in binaries:
            sections = run(["readelf", "-S", os.path.join(self.work, "unzipped", name)])
            self.assertNotIn(DEBUG_SECTION, sections, name)

    def test_pip_install_then_wheel(self):
        with self.subTest(step="pip install ."):
            python = self.venv("venv")
            run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                 self.sources], env=self.env)
            self.check_environment(python)
        with self.subTest(step="build --wheel, installed"):
            dist = os.path.join(self.work, "dist")
            run([PYTHON, "-m", "build", "--wheel", "--no-isolation", "--outdir", dist,
                 self.sources], env=self.env)
            wheels = os.listdir(dist)
            self.assertEqual(len(wheels), 1, wheels)
            with zipfile.ZipFile(os.path.join(dist, wheels[0])) as wheel:
                names = wheel.namelist()
            for name in SHIPPED:
                self.assertIn(PACKAGE + "/" + name, names)
            self.check_wheel(os.path.join(dist, wheels[0]), names)
            python = self.venv("wheel-venv")
            run([python, "-m", "pip", "install", "--no-index", os.path.join(dist, wheels[0])],
                env=self.env)
            self.check_environment(python)


if __name__ == "__main__":
    unittest.main()
