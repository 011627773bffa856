import os
from typing import Any, Dict, List, Union

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

# A list of dicts, or a pandas DataFrame with as_frame=True.
def read_history(folder: _Path, as_frame: bool = False) -> Union[List[Dict[str, Any]], Any]: ...
def read_summary(path: _Path, as_frame: bool = False) -> Union[List[Dict[str, Any]], Any]: ...
