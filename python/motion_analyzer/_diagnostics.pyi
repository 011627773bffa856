import logging
from typing import Tuple

from ._core import Result

LOGGER_NAME: str
logger: logging.Logger
SAVED_OUTCOMES: Tuple[str, ...]
CHECK_DOC: str

class AnalysisError(RuntimeError):
    result: Result
    outcome: str
    diagnostics: Tuple[str, ...]
    def __init__(self, result: Result) -> None: ...

def line_level(result: Result, line: str) -> int: ...
def log_diagnostics(result: Result) -> None: ...
def log_ffmpeg_line(line: str) -> None: ...
def raise_for_outcome(self: Result) -> None: ...
