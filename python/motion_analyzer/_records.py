"""Records read back: an output folder's history (Tests.xml) and a batch's
summary.csv, as dicts under the results.json keys, or as a pandas DataFrame
when asked for (pandas is imported only then)."""
import csv
import fcntl
import os
import re
import warnings
import xml.etree.ElementTree as ElementTree

from . import _core

# (JSON key, history tag, kind) in results.json's order, from the library's
# field table.
_FIELDS = _core.result_fields()
_KEYS = [key for key, _, _ in _FIELDS]
_KEY_OF_TAG = {tag: key for key, tag, _ in _FIELDS}
_KIND_OF_KEY = {key: kind for key, _, kind in _FIELDS}
_TRUE = "true"

# Every save appends one Result element, after a byte-order mark of its own.
_RECORD = re.compile(r"<Result>.*?</Result>", re.DOTALL)
_HISTORY_ENCODING = "utf-16-le"


def _value(kind, text):
    """A field's text as a Python value: a measure a float, a flag a bool,
    the score an int (the history writes its top score as a text, kept)."""
    if kind == "measure":
        return float(text)
    if kind == "flag":
        return text == _TRUE
    if kind == "score":
        return int(text) if text.isdigit() else text
    return text


def _frame(records, columns):
    import pandas  # only when a DataFrame is asked for
    return pandas.DataFrame.from_records(records, columns=columns)


def _history_bytes(path):
    # Under a shared lock, which a writer holds exclusively while it appends:
    # no record is read half written.
    with open(path, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_SH)
        try:
            return f.read()
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def read_history(folder, as_frame=False):
    """The records of folder's Tests.xml, oldest first, each a dict under the
    results.json keys in that file's order (measures float, flags bool, SCORE
    int). A record that cannot be parsed is left out with a warning naming its
    number (1 is the oldest). A DataFrame instead with as_frame=True (needs
    pandas)."""
    data = _history_bytes(os.path.join(os.fspath(folder), _core.HISTORY_FILE))
    text = data.decode(_HISTORY_ENCODING, errors="replace")
    records = []
    for number, match in enumerate(_RECORD.finditer(text), start=1):
        try:
            element = ElementTree.fromstring(match.group(0))
        except ElementTree.ParseError as error:
            warnings.warn("%s record %d left out: %s" % (_core.HISTORY_FILE, number, error))
            continue
        fields = {_KEY_OF_TAG.get(child.tag, child.tag): child.text or "" for child in element}
        records.append({key: _value(_KIND_OF_KEY.get(key), fields[key])
                        for key in _KEYS if key in fields})
    return _frame(records, _KEYS) if as_frame else records


def read_summary(path, as_frame=False):
    """The rows of a batch's summary.csv, each a dict under its header's names
    (Folder, Outcome, the results.json keys, the provenance). The result
    columns are typed as in read_history, and None for a run that saved no
    record; the others are texts. A DataFrame instead with as_frame=True
    (needs pandas)."""
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.DictReader(f)
        records = [{name: _summary_value(name, text) for name, text in row.items()}
                   for row in reader]
        columns = reader.fieldnames or []
    return _frame(records, columns) if as_frame else records


def _summary_value(name, text):
    kind = _KIND_OF_KEY.get(name)
    if kind is None:
        return text
    return None if text == "" else _value(kind, text)
