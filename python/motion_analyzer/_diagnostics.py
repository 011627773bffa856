"""A run's diagnostic lines on the logger "motion_analyzer", and the error a
checked analysis raises."""
import logging

#: The logger of every diagnostic line, a run's and FFmpeg's lines of no run.
LOGGER_NAME = "motion_analyzer"
logger = logging.getLogger(LOGGER_NAME)

#: The outcomes whose record was saved: every other one is an analysis that
#: failed, which check=True raises as AnalysisError.
SAVED_OUTCOMES = ("completed", "saturated")

# The library's diagnostic lines carry no kind. Those that tell how a run is
# going begin so; on a run that failed, any other line (FFmpeg's decoder
# lines, routed at its error level, and the reason the library gives, such
# as a refused container or a frame over the size limit) is error-level and
# logged at WARNING. Every line of a saved run is logged at DEBUG.
_PROGRESS_LINES = (
    "Before capture new path ",
    "File Read OK",
    "Number of frame in video: ",
    "Final Results ",
    "Offset number ",
    "XML file not exist.",
    "Saved to Xml file",
    "Damaged packets in the video: ",
)


class AnalysisError(RuntimeError):
    """An analysis that ended with an outcome other than completed and
    saturated: result is its Result, outcome its outcome's name and
    diagnostics its diagnostic lines."""

    def __init__(self, result):
        self.result = result
        self.outcome = result.outcome
        self.diagnostics = result.diagnostics
        reasons = [line for line in self.diagnostics if _is_error_line(line)]
        message = "analysis ended %s" % self.outcome
        super().__init__(message + "".join(": " + line for line in reasons[-1:]))

    def __reduce__(self):
        return (type(self), (self.result,))


CHECK_DOC = """
Each diagnostic line is logged to the logger "motion_analyzer" once the run
ends. With check=True, an outcome other than completed and saturated raises
AnalysisError (a RuntimeError) carrying the Result, as
Result.raise_for_outcome() does afterwards."""


def _failed(result):
    return result.outcome not in SAVED_OUTCOMES


def _is_error_line(line):
    return not line.startswith(_PROGRESS_LINES)


def line_level(result, line):
    """The level line of result's diagnostics is logged at."""
    return logging.WARNING if _failed(result) and _is_error_line(line) else logging.DEBUG


def log_diagnostics(result):
    for line in result.diagnostics:
        logger.log(line_level(result, line), "%s", line)


def log_ffmpeg_line(line):
    """An FFmpeg line of no run, handed over by the module's routed log."""
    logger.debug("%s", line)


def raise_for_outcome(self):
    """Raises AnalysisError when the run ended otherwise than completed or
    saturated; else does nothing."""
    if _failed(self):
        raise AnalysisError(self)
