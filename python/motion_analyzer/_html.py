"""A Result as a notebook shows it: the outcome (and the reason of a run
that gave none), the measures under their results.json keys, the score with
its band, and motion-report's chart of the run when one was drawn beside its
signal dump (the module draws none)."""
import base64
import html
import math
import os

from . import _core

_MEASURE_KEYS = [key for key, _, kind in _core.result_fields() if kind in ("measure", "flag")]
_SCORE_KEY = next(key for key, _, kind in _core.result_fields() if kind == "score")
_FILE_NAME_KEY = "FileName"
# As motion-report words a score's MSC interval.
_BAND_BELOW = "MSC below %.2f"
_BAND_ABOVE = "MSC %.2f and above"
_BAND_BETWEEN = "MSC %.2f to below %.2f"
_PNG_URI = "data:image/png;base64,"


def score_band(score):
    """The MSC interval that gives score, on the library's scale."""
    bands = _core.score_bands()
    low, high = -math.inf, bands[0][1]
    for position, (band_score, lowest) in enumerate(bands):
        if band_score == score:
            low = lowest
            high = bands[position + 1][1] if position + 1 < len(bands) else math.inf
    if low == -math.inf:
        return _BAND_BELOW % high
    if high == math.inf:
        return _BAND_ABOVE % low
    return _BAND_BETWEEN % (low, high)


def chart_path(result):
    """motion-report's chart beside the run's signal dump, or None."""
    if result.output_folder is None:
        return None
    name = result.to_dict()[_FILE_NAME_KEY]
    folder = result.output_folder
    dump = os.path.join(folder, _core.signal_dump_name(name))
    chart = os.path.join(folder, _core.chart_name(name))
    return chart if os.path.isfile(dump) and os.path.isfile(chart) else None


def _row(name, value):
    return "<tr><th>%s</th><td>%s</td></tr>" % (html.escape(name), html.escape(value))


def _chart_image(path):
    with open(path, "rb") as f:
        data = base64.b64encode(f.read()).decode("ascii")
    return '<img alt="motion series chart" src="%s%s">' % (_PNG_URI, data)


def repr_html(self):
    record = self.to_dict()
    rows = [_row("outcome", self.outcome)]
    if self.reason:
        rows.append(_row("reason", self.reason))
    score = getattr(self, _SCORE_KEY)
    rows.append(_row(_SCORE_KEY, "%d (%s)" % (score, score_band(score))))
    for key in _MEASURE_KEYS:
        rows.append(_row(key, _text(record[key])))
    table = "<table>%s</table>" % "".join(rows)
    chart = chart_path(self)
    if chart is None:
        return "<div>%s</div>" % table
    return '<div style="display:flex">%s%s</div>' % (table, _chart_image(chart))


def _text(value):
    # As the result files print them: "%f", true or false; JSON's null as null.
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return "%f" % value
    return "null" if value is None else str(value)
