"""Writes the METADATA of the package's dist-info for an install by the
CMake build (the Debian package's), from pyproject.toml's [project] table,
so that importlib.metadata and pip see such an install as they see a
wheel's.

    write_metadata.py PYPROJECT VERSION OUT
"""
import sys
import tomllib

METADATA_VERSION = "2.1"
# A wheel's long description is the README; an install of the CMake build
# (the Debian package's) says what it is built for instead.
BODY = ("The Python package of motion-analyzer, installed by the project's CMake build\n"
        "(as the Debian package python3-motion-analyzer is), built for Debian 12's\n"
        "Python and libraries.\n")


def metadata_lines(project, version):
    yield "Metadata-Version: " + METADATA_VERSION
    yield "Name: " + project["name"]
    yield "Version: " + version
    yield "Summary: " + project["description"]
    yield "License: " + project["license"]["text"]
    for classifier in project.get("classifiers", []):
        yield "Classifier: " + classifier
    yield "Requires-Python: " + project["requires-python"]
    for requirement in project.get("dependencies", []):
        yield "Requires-Dist: " + requirement
    for extra, requirements in project.get("optional-dependencies", {}).items():
        yield "Provides-Extra: " + extra
        for requirement in requirements:
            yield 'Requires-Dist: %s; extra == "%s"' % (requirement, extra)


def main(pyproject, version, out):
    with open(pyproject, "rb") as f:
        project = tomllib.load(f)["project"]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(metadata_lines(project, version)) + "\n\n" + BODY)


if __name__ == "__main__":
    main(*sys.argv[1:])
