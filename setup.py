"""Builds the extension motion_analyzer._core and the library it links with
the project's own CMake build and puts both into the package, the extension
finding the library beside it ($ORIGIN)."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
PACKAGE = "motion_analyzer"
EXTENSION = PACKAGE + "._core"
CMAKE_TARGET = "motion_analyzer_python"
# Written by the CMake build with MA_PYTHON_WHEEL: the files the package
# ships, one path a line (python/CMakeLists.txt).
WHEEL_FILES = "wheel-files.txt"
# A CMake build folder to use (and keep) in place of a temporary one, so that
# a second build of the package is incremental.
BUILD_DIR_VARIABLE = "MA_WHEEL_BUILD_DIR"
# The wheel ships its binaries stripped, as a distribution's package does;
# the CMake build keeps its debug information.
STRIP = ["strip", "--strip-unneeded"]


def algorithm_version():
    # The one place it is set: the project's CMakeLists.txt.
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\w+ VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(os.environ.get(BUILD_DIR_VARIABLE) or Path(self.build_temp) / "cmake")
        build_dir.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir),
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF",
                        "-DMA_PYTHON_WHEEL=ON", "-DPython3_EXECUTABLE=" + sys.executable],
                       check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", CMAKE_TARGET],
                       check=True)
        destination = Path(self.get_ext_fullpath(ext.name)).parent
        destination.mkdir(parents=True, exist_ok=True)
        for line in (build_dir / WHEEL_FILES).read_text().splitlines():
            # The library under its SONAME, a copy of the file the link names.
            shipped = destination / Path(line).name
            shutil.copyfile(line, shipped)
            subprocess.run(STRIP + [str(shipped)], check=True)


setup(
    version=algorithm_version(),
    package_dir={"": "python"},
    packages=[PACKAGE],
    package_data={PACKAGE: ["*.pyi", "py.typed"]},
    ext_modules=[Extension(EXTENSION, sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Apart from the CMake build folder that the quick start names build/.
    options={"build": {"build_base": "build-python"}},
    zip_safe=False,
)
