import os
from typing import Any, Dict, List, Literal, Union, overload

# pandas is needed only for as_frame=True, and Debian's has no type hints
# of its own: without pandas-stubs a DataFrame is Any to a type checker.
import pandas  # type: ignore[import]

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Records = List[Dict[str, Any]]

@overload
def read_history(folder: _Path, as_frame: Literal[False] = ...) -> _Records: ...
@overload
def read_history(folder: _Path, as_frame: Literal[True]) -> pandas.DataFrame: ...
@overload
def read_history(folder: _Path, as_frame: bool) -> Union[_Records, pandas.DataFrame]: ...
@overload
def read_summary(path: _Path, as_frame: Literal[False] = ...) -> _Records: ...
@overload
def read_summary(path: _Path, as_frame: Literal[True]) -> pandas.DataFrame: ...
@overload
def read_summary(path: _Path, as_frame: bool) -> Union[_Records, pandas.DataFrame]: ...
