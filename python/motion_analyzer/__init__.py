"""Motion measures of recorded test videos, over libmotion-analyzer.

analyze() runs one analysis and returns a Result: how the run ended, the
motion series and the measures under their results.json keys, the values the
program writes for the same video and arguments. Results pickle and compare
equal, so a process pool can return them. read_history() and read_summary()
read an output folder's Tests.xml and a batch's summary.csv back as records
under the results.json keys.
"""
import enum
import os
from typing import Callable, Optional, Union

from . import _core
from ._records import read_history, read_summary
from ._core import Result, route_ffmpeg_log, version

__all__ = ["Outcome", "Result", "analyze", "read_history", "read_summary", "route_ffmpeg_log",
           "version", "__version__"]

#: The algorithm version stored in every record.
__version__ = _core.version()


def _member_name(outcome_name):
    # "wrong-camera" -> WRONG_CAMERA
    return outcome_name.upper().replace("-", "_")


#: How a run ended, numbered as the library numbers its outcomes; the name of
#: a member in lower case with "-" for "_" is Result.outcome's text.
Outcome = enum.IntEnum(
    "Outcome", [(_member_name(name), number) for number, name in enumerate(_core.outcome_names())],
    module=__name__)
Outcome.__doc__ = "How a run ended: Result.outcome_code's values, named as Result.outcome."

_Path = Union[str, bytes, os.PathLike]


def analyze(video: _Path, camera_id: str, host_version: Optional[str] = None,
            output_folder: Optional[_Path] = None,
            progress: Optional[Callable[[int, float], object]] = None,
            threads: Optional[int] = None) -> Result:
    return _core.analyze(video, camera_id, host_version, output_folder, progress, threads)


analyze.__doc__ = _core.analyze.__doc__
