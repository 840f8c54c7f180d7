"""models/manifest.json: for every committed weight file its sha256 (the build
refuses a file that does not match), the exact command that produced it and
the figures that justified committing it."""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import json
from pathlib import Path
from typing import Any, Dict, Iterator, Optional

from training.catalogue import MODELS, CatalogueEntry


def sha256_of(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def load_manifest(models: Path = MODELS) -> Dict[str, Any]:
    path = models / "manifest.json"
    if not path.exists():
        return {"files": {}}
    with path.open("r", encoding="utf-8") as handle:
        return json.load(handle)


def committed_record(entry: CatalogueEntry, models: Path = MODELS) -> Optional[Dict[str, Any]]:
    """The manifest's record of the entry's committed file, or None where nothing is committed."""
    return load_manifest(models).get("files", {}).get(entry.relative_path)


def save_manifest(manifest: Dict[str, Any], models: Path = MODELS) -> None:
    text = json.dumps(manifest, indent=1, sort_keys=True) + "\n"
    partial = models / "manifest.json.partial"
    partial.write_text(text, encoding="utf-8")
    partial.replace(models / "manifest.json")


@contextlib.contextmanager
def manifest_lock(models: Path = MODELS) -> Iterator[None]:
    """Held while the manifest is read, changed and written back. Promotes of several runs often end
    together; without it one of two simultaneous commits would write the manifest it read before the
    other's record went in, and that file would sit in models/ unrecorded."""
    models.mkdir(parents=True, exist_ok=True)
    with open(models / "manifest.json.lock", "wb") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        yield


def commit_weights(entry: CatalogueEntry, blob: bytes, record: Dict[str, Any], models: Path = MODELS) -> str:
    """Writes a candidate's bytes into models/ and records them; returns their sha256.

    `blob` is the one snapshot the caller judged: a trainer may rewrite its
    candidate file meanwhile, so the file is not read again here. `record`
    holds the command and figures; the checksum is added here, from those bytes.
    """
    target = entry.committed_path(models)
    target.parent.mkdir(parents=True, exist_ok=True)
    digest = sha256_of(blob)
    with manifest_lock(models):
        partial = target.with_name(target.name + ".partial")
        partial.write_bytes(blob)
        partial.replace(target)
        manifest = load_manifest(models)
        manifest.setdefault("files", {})[entry.relative_path] = {"sha256": digest, **record}
        save_manifest(manifest, models)
    return digest
