"""Records read back: an output folder's history (Tests.xml) and a batch's
summary.csv, as dicts under the results.json keys, or as a pandas DataFrame
when asked for (pandas is imported only then)."""
import csv
import os
import warnings

from . import _core

# (JSON key, history tag, kind) in results.json's order, from the library's
# field table.
_FIELDS = _core.result_fields()
_KEYS = [key for key, _, _ in _FIELDS]
_KEY_OF_TAG = {tag: key for key, tag, _ in _FIELDS}
_KIND_OF_KEY = {key: kind for key, _, kind in _FIELDS}
_FLAGS = {"true": True, "false": False}

# summary.csv holds the run folders' names as the file system gives them
# (bytes, which need not be UTF-8) and every other text as UTF-8: decoded as
# os.fsdecode decodes a name on a UTF-8 system, a byte that is not UTF-8
# becomes a lone surrogate, and os.fsencode gives the name back.
_SUMMARY_ENCODING = "utf-8"
_SUMMARY_ERRORS = "surrogateescape"
# How a record left out of the history is named, as motion-report names it.
_LEFT_OUT = "%s record %d left out: %s"
# From the warning's call in _HistoryRecords to read_history's caller.
_CALLER_LEVEL = 3
_SUMMARY_KEPT = "summary.csv row %d: its %s is %s; kept as text"
# From the warning's call through _summary_row to read_summary's caller.
_SUMMARY_CALLER_LEVEL = 4
# summary.csv's provenance columns a DataFrame types: the run's times (UTC,
# as the batch writes them) and the video's size in bytes.
_SUMMARY_TIMES = ("StartedAt", "FinishedAt")
_SUMMARY_TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"
_SUMMARY_COUNTS = ("VideoBytes",)
_FLAG_KEYS = [key for key, _, kind in _FIELDS if kind == "flag"]
# A column with a row that saved no record (or gave no size) holds pandas'
# missing value, which int64 and bool cannot: it takes the nullable kind.
_WHOLE_DTYPES = {"count": "int64", "flag": "bool"}
_NULLABLE_DTYPES = {"count": "Int64", "flag": "boolean"}


def _value(kind, text):
    """A field's text as a Python value: a measure a float, a flag a bool,
    the score an int (the history writes its top score as a text, kept).
    ValueError when the text is none of these."""
    if kind == "measure":
        try:
            return float(text)
        except ValueError:
            raise ValueError("not a number: %r" % text) from None
    if kind == "flag":
        if text not in _FLAGS:
            raise ValueError("not true or false: %r" % text)
        return _FLAGS[text]
    if kind == "score":
        return int(text) if text.isdigit() else text
    return text


def _frame(records, columns):
    import pandas  # only when a DataFrame is asked for
    return pandas.DataFrame.from_records(records, columns=columns)


def _typed_record(fields):
    """A history record's (tag, text) pairs as a dict under the results.json
    keys in their order; ValueError, saying why, unless it holds each of the
    field table's tags once, each with a text of its kind."""
    texts = dict(fields)
    if len(texts) != len(fields) or texts.keys() != _KEY_OF_TAG.keys():
        raise ValueError(_fields_differ(fields))
    record = {}
    for key, tag, kind in _FIELDS:
        try:
            record[key] = _value(kind, texts[tag])
        except ValueError as error:
            raise ValueError("its %s is %s" % (key, error)) from None
    return record


def _fields_differ(fields):
    tags = [tag for tag, _ in fields]
    missing = [tag for tag in _KEY_OF_TAG if tag not in tags]
    others = sorted({tag for tag in tags if tag not in _KEY_OF_TAG or tags.count(tag) > 1})
    return ("its fields are not the history's (missing: %s; unknown or repeated: %s)"
            % (", ".join(missing) or "none", ", ".join(others) or "none"))


class _HistoryRecords:
    """The sink of the history reader: keeps each readable record typed and
    warns of every other, naming it by its number."""

    def __init__(self):
        self.records = []

    def __call__(self, number, fields, error):
        if fields is not None:
            try:
                self.records.append(_typed_record(fields))
                return
            except ValueError as why:
                error = str(why)
        warnings.warn(_LEFT_OUT % (_core.HISTORY_FILE, number, error), stacklevel=_CALLER_LEVEL)


def read_history(folder, as_frame=False):
    """The records of folder's Tests.xml, oldest first, each a dict under the
    results.json keys in that file's order (measures float, flags bool, SCORE
    int, or the text ">90"). The file is read as motion-report --history reads
    it: a link or anything but a regular file is refused, and a damaged
    record, or one whose fields cannot be typed so, is left out with a
    UserWarning "Tests.xml record N left out: why" (1 is the oldest) while
    every other record is kept. OSError (FileNotFoundError when there is no
    history) when the file cannot be read. A DataFrame instead with
    as_frame=True (needs pandas)."""
    path = os.path.join(os.fsencode(folder), os.fsencode(_core.HISTORY_FILE))
    sink = _HistoryRecords()
    _core.read_history_records(path, sink)
    return _frame(sink.records, _KEYS) if as_frame else sink.records


def read_summary(path, as_frame=False):
    """The rows of a batch's summary.csv, each a dict under its header's names
    (Folder, Outcome, the results.json keys, the provenance). The result
    columns are typed as in read_history, and None for a run that saved no
    record; a cell not of its column's kind stays its text, with a
    UserWarning naming its row. The others are texts. The file is decoded
    as UTF-8 with surrogateescape, as os.fsdecode decodes a file name on a
    UTF-8 system: a folder named by bytes that are not UTF-8 keeps them as
    lone surrogates (os.fsencode gives the bytes back) and no row is lost.
    A DataFrame instead with as_frame=True (needs pandas): StartedAt and
    FinishedAt then datetime64[ns, UTC], VideoBytes int64 and the flags bool
    (Int64 and boolean, pandas' nullable kinds, in a column with a run that
    saved no record)."""
    with open(path, newline="", encoding=_SUMMARY_ENCODING, errors=_SUMMARY_ERRORS) as f:
        reader = csv.DictReader(f)
        records = []
        for number, row in enumerate(reader, start=1):
            records.append(_summary_row(number, row))
        columns = reader.fieldnames or []
    return _summary_frame(records, columns) if as_frame else records


def _summary_frame(records, columns):
    import pandas  # only when a DataFrame is asked for
    frame = _frame(records, columns)
    for name in _SUMMARY_TIMES:
        if name in frame:
            frame[name] = pandas.to_datetime(frame[name].map(_given), format=_SUMMARY_TIME_FORMAT,
                                             utc=True)
    for kind, names, value in (("count", _SUMMARY_COUNTS, int), ("flag", _FLAG_KEYS, bool)):
        for name in (name for name in names if name in frame):
            values = frame[name].map(lambda cell: None if _given(cell) is None else value(cell))
            dtypes = _WHOLE_DTYPES if values.notna().all() else _NULLABLE_DTYPES
            frame[name] = values.astype(dtypes[kind])
    return frame


def _given(cell):
    """A cell's value, None for an empty one."""
    return None if cell is None or cell == "" else cell


def _summary_row(number, row):
    typed = {}
    for name, text in row.items():
        typed[name] = _summary_value(number, name, text)
    return typed


def _summary_value(number, name, text):
    """A cell typed by its column; one that is not of its kind is kept as its
    text, with a warning naming its row (1 is the first after the header)."""
    kind = _KIND_OF_KEY.get(name)
    if kind is None or text is None:
        return text
    if text == "":
        return None
    try:
        return _value(kind, text)
    except ValueError as error:
        warnings.warn(_SUMMARY_KEPT % (number, name, error), stacklevel=_SUMMARY_CALLER_LEVEL)
        return text
