"""The .zema container (a ZIP archive, layout and write policy in docs/container.md)."""

import os
from pathlib import Path
from types import TracebackType
from typing import BinaryIO, Dict, Iterable, List, Optional, Tuple, Type, Union

from .manifest import Manifest
from .meta import Meta

_PathLike = Union[str, "os.PathLike[str]"]

class Container:
    """An open container, read from a path or from a seekable binary stream (which stays
    the caller's: closing the container leaves it open). Reads may run on two threads at
    once; `close` may not race them.

    Raises
    ------
    FileNotFoundError, zipfile.BadZipFile
        When the source cannot be opened as a ZIP archive.
    ValueError
        ``"<label>: missing meta.json"`` (or ``manifest.json``) for an incomplete archive.
    TypeError
        When `label` is not text.
    """

    def __init__(self, src: Union[_PathLike, BinaryIO], *, label: Optional[str] = None) -> None: ...
    @staticmethod
    def open(src: Union[_PathLike, BinaryIO], *, label: Optional[str] = None) -> "Container": ...
    @property
    def meta(self) -> Meta:
        """The parsed meta.json, the same object on every access."""
    @property
    def manifest(self) -> Manifest:
        """The parsed manifest.json, the same object on every access."""
    @property
    def source_label(self) -> str:
        """The given label; else the path text, or ``"<buffer>"`` for a stream."""
    def read_chunk(self, file: str, *, max_bytes: Optional[int] = None) -> bytes:
        """The whole chunk entry; KeyError ``"chunk '<file>' not present in <label>"``.

        Raises
        ------
        ValueError
            A compressed entry that would expand to more than 100 times its stored bytes
            (above 1 MiB), or past `max_bytes` (default 1 GiB); nothing is read.
        """
    def chunk_size(self, file: str) -> int:
        """The entry's size from the ZIP directory, without reading it."""
    def peek_chunk_flags(self, file: str) -> Dict[str, bool]:
        """``has_residuals``, ``has_mask`` and ``mask_is_static`` from the chunk's head only.
        A head whose lengths run past the entry is a ValueError."""
    def list_chunk_files(self) -> List[str]:
        """Entries under ``chunks/`` with the chunk suffix, sorted."""
    def has_sidecar(self, name: str) -> bool: ...
    def read_sidecar(self, name: str) -> bytes:
        """The whole entry.

        Raises
        ------
        KeyError
            No entry of that name.
        ValueError
            A compressed entry that would expand past 1 GiB, or (above 1 MiB) to more than 100
            times its stored bytes, before anything is read.
        """
    def unrecognized_entries(self) -> List[str]:
        """Entries neither required, nor under ``chunks/``, nor known sidecars."""
    def close(self) -> None: ...
    def __enter__(self) -> "Container": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool: ...

def is_zema_container(path: Union[_PathLike, BinaryIO]) -> bool:
    """Whether `path` (a path, or anything with ``read``) begins with the ZIP signature and
    lists meta.json and manifest.json. A stream's position is restored."""

def _is_container_filelike(buf: BinaryIO) -> bool: ...
def write_container(
    path: _PathLike,
    meta: Meta,
    manifest: Manifest,
    chunks: Iterable[Tuple[str, bytes]],
    *,
    sidecars: Optional[Dict[str, bytes]] = None,
    overwrite: bool = True,
) -> Path:
    """Write a container through ``<path>.part`` and an atomic rename; returns the resolved
    path.

    Raises
    ------
    FileExistsError
        When the target exists and `overwrite` is false.
    ValueError
        For chunks that do not match the manifest, unsafe or duplicate entry names, or a
        sidecar named like a required or chunk entry.
    """

def extract_container(
    src: _PathLike, dest: Optional[_PathLike] = None, *, max_bytes: Optional[int] = None
) -> Path:
    """Unpack into `dest` (default: `src` without its suffix); never writes outside it.

    Raises
    ------
    ValueError
        When the entries hold more than `max_bytes` together (default: 16 times the
        archive's size, at least 1 MiB), before anything is written.
    """

def package_folder(
    folder: _PathLike, output: Optional[_PathLike] = None, *, overwrite: bool = True
) -> Path:
    """Pack an extracted folder back into a container (default: the folder + ".zema")."""
