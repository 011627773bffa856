import enum
import os

import numpy
import numpy.typing
from typing import Callable, Optional, Union

from ._core import (Result as Result, route_ffmpeg_log as route_ffmpeg_log,
                    unroute_ffmpeg_log as unroute_ffmpeg_log, version as version)
from ._diagnostics import AnalysisError as AnalysisError
from ._records import read_history as read_history, read_summary as read_summary

__all__ = ["AnalysisError", "Outcome", "Result", "analyze", "read_history", "read_summary",
           "route_ffmpeg_log", "unroute_ffmpeg_log", "version", "__version__"]

__version__: str

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

class Outcome(enum.IntEnum):
    COMPLETED = 0
    SATURATED = 1
    WRONG_CAMERA = 2
    VIDEO_NOT_FOUND = 3
    OPEN_FAILED = 4
    LEAD_IN_FAILED = 5
    REFERENCE_EMPTY = 6
    FRAME_EMPTY = 7
    FRAME_SIZE_DIFFERS = 8
    CANCELLED = 9
    INVALID_ARGUMENT = 10
    SAVE_FAILED = 11
    FAILED = 12

def analyze(video: _Path, camera_id: str, host_version: Optional[str] = None,
            output_folder: Optional[_Path] = None,
            progress: Optional[Callable[[int, float], object]] = None,
            threads: Optional[int] = None,
            check: bool = False,
            frames: Optional[Callable[[str, int, numpy.typing.NDArray[numpy.uint8]], object]]
            = None) -> Result: ...
