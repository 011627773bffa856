"""Motion measures of recorded test videos, over libmotion-analyzer.

analyze() runs one analysis and returns a Result: how the run ended, the
motion series and the measures under their results.json keys, the values the
program writes for the same video and arguments. Results pickle and compare
equal, so a process pool can return them. read_history() and read_summary()
read an output folder's Tests.xml and a batch's summary.csv back as records
under the results.json keys.

Every diagnostic line of a run is on its Result (Result.diagnostics) and is
logged to the logger "motion_analyzer": at WARNING a failed run's lines that
tell what went wrong, at DEBUG the rest. The first analysis routes FFmpeg's
log (route_ffmpeg_log): a run's decoder's lines go to its diagnostics,
FFmpeg's other lines to the logger at DEBUG. This replaces the process's one
FFmpeg log callback, which cv2 or PyAV in the same process use too;
unroute_ffmpeg_log() turns it off.
"""
import enum
import os
from typing import Callable, Optional, Union

from . import _core, _diagnostics, _html
from ._diagnostics import AnalysisError
from ._records import read_history, read_summary
from ._core import Result, route_ffmpeg_log, unroute_ffmpeg_log, version

__all__ = ["AnalysisError", "Outcome", "Result", "analyze", "read_history", "read_summary",
           "route_ffmpeg_log", "unroute_ffmpeg_log", "version", "__version__"]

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


AnalysisError.__module__ = __name__
Result.raise_for_outcome = _diagnostics.raise_for_outcome
Result._repr_html_ = _html.repr_html


def analyze(video: _Path, camera_id: str, host_version: Optional[str] = None,
            output_folder: Optional[_Path] = None,
            progress: Optional[Callable[[int, float], object]] = None,
            threads: Optional[int] = None,
            check: bool = False,
            frames: Optional[Callable[..., object]] = None) -> Result:
    result = _core.analyze(video, camera_id, host_version, output_folder, progress, threads,
                           frames)
    _diagnostics.log_diagnostics(result)
    if check:
        result.raise_for_outcome()
    return result


analyze.__doc__ = _core.analyze.__doc__ + _diagnostics.CHECK_DOC
