from typing import Any, Dict, List, Optional

from zemakit.reader.reader import ZEMAReader

class CubeHost:
    """Loaded containers under generated identifiers, each with its ZEMAReader (first chunk)
    and a metadata record built at load. Calls from several threads run one at a time."""

    def __init__(self) -> None: ...
    @property
    def _readers(self) -> Dict[str, ZEMAReader]: ...
    @property
    def _metadata(self) -> Dict[str, Dict[str, Any]]: ...
    def load(self, file_path: str, mode: str = "native_wgpu") -> str:
        """Open a container in a new reader; returns its new identifier (UUID text)."""
    def is_loaded(self, file_id: str) -> bool: ...
    def get_metadata(self, file_id: str) -> Dict[str, Any]:
        """The stored metadata record itself; KeyError for an identifier not loaded."""
    def get_reader(self, file_id: str) -> ZEMAReader:
        """The stored reader itself; KeyError for an identifier not loaded."""
    def pixel_series(
        self,
        file_id: str,
        row: int,
        col: int,
        band_indices: Optional[List[int]] = None,
        apply_mask: bool = True,
    ) -> Dict[str, Any]:
        """{"series": [{"t", "t_index", "values"}, ...], "bands": [...], and "nan_mask"
        when masking applies}."""
    def unload(self, file_id: str) -> bool:
        """Release a file; false when it is not loaded."""
    def unload_all(self) -> int:
        """Release every file; returns how many were loaded."""
    @property
    def loaded_count(self) -> int: ...
    def _extract_metadata(self, reader: ZEMAReader) -> Dict[str, Any]: ...

cube_host: CubeHost
