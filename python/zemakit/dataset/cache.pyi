"""The chunk-reader pool that a collection shares between its member datasets."""

from types import TracebackType
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Type

# (source key, (mtime_ns, size), mode, chunk id)
PoolKey = Tuple[str, Tuple[int, int], str, Tuple[int, ...]]

class _ReaderScope:
    def __enter__(self) -> Any: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_val: Optional[BaseException],
        exc_tb: Optional[TracebackType],
    ) -> bool: ...

class ChunkReaderPool:
    """Loaded chunk readers kept for reuse by several datasets and threads, within a byte
    budget over their ``estimated_resident_bytes``; the least recently used are reset and
    dropped first. A reader is held from entering an ``acquire`` scope until leaving it:
    held readers are never evicted, and one thread holds a reader at a time (the holding
    thread may acquire it again). A key that several threads miss at once is loaded once.
    All methods are safe from several threads; waits release the GIL.

    Raises
    ------
    ValueError
        For a negative `cache_limit`.
    TypeError
        When `cache_limit` is not a number.
    """

    def __init__(self, cache_limit: int) -> None: ...
    def acquire(self, key: PoolKey, load: Callable[[], Any]) -> _ReaderScope:
        """A scope whose entry gives the reader kept under `key` or, when there is none,
        the one ``load()`` returns, which the pool then keeps. Errors of `load` pass
        unchanged and keep nothing; leaving the scope never suppresses the block's error.

        Raises
        ------
        TypeError
            When `key` is not such a tuple.
        """
    def contains(self, key: PoolKey) -> bool:
        """Whether a loaded reader is kept under `key`; loads nothing."""
    def info(self) -> Dict[str, int]:
        """A new dict: "resident_bytes", "entries", "held" and "cache_limit"."""
    def invalidate_source(self, source_key: str) -> None:
        """Drop every reader of that container file (held ones when released)."""
    def close(self) -> None:
        """Drop every reader; the pool stays usable and a second call is harmless."""
    def _waiting(self) -> int:
        """Threads waiting in acquire now."""
