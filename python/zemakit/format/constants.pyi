"""Constants of the .zema container format."""

from typing import List

META_FILENAME: str
"""Entry name of the dataset metadata, "meta.json"."""
MANIFEST_FILENAME: str
"""Entry name of the chunk index, "manifest.json"."""
CHUNK_DIR: str
"""Folder of the chunk entries, "chunks" (entries are CHUNK_DIR + "/" + name)."""
CHUNK_SUFFIX: str
"""Suffix of chunk entries, ".zemac"."""
ZIP_MAGIC: bytes
"""The ZIP local-file-header signature b"PK\\x03\\x04" that a container begins with."""
RESERVED_SIDECARS: List[str]
"""Sidecar names the format knows; an item ending in "/" reserves a folder prefix."""
FORMAT_NAME: str
"""The meta.json key "format"."""
FORMAT_VERSION: str
"""The meta.json key "version"; begins with "0.9"."""
