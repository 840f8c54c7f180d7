"""Weight files in the safetensors layout the module embeds: an 8-byte
little-endian header length, a space-padded JSON header, then every tensor's
F32 values in catalogue order. No metadata entry is written."""

from __future__ import annotations

import importlib.util
import json
import struct
from pathlib import Path
from typing import Dict, Mapping, Tuple

import torch

from training.catalogue import MODELS, REPOSITORY, CatalogueEntry


def encode_safetensors(entry: CatalogueEntry, tensors: Mapping[str, torch.Tensor]) -> bytes:
    """The file for `entry`; every catalogued tensor must be present with its shape."""
    if set(tensors) != {name for name, _ in entry.tensors}:
        raise ValueError(f"tensors {sorted(tensors)} differ from the catalogue's {[n for n, _ in entry.tensors]}")
    header: Dict[str, dict] = {}
    parts = []
    offset = 0
    for name, shape in entry.tensors:
        tensor = tensors[name].detach().to(torch.float32).contiguous().cpu()
        if tuple(tensor.shape) != shape:
            raise ValueError(f"tensor {name} has shape {tuple(tensor.shape)}, the catalogue says {shape}")
        # numpy's '<f4' pins the byte order whatever the machine's is.
        data = tensor.numpy().astype("<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        parts.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + b"".join(parts)


def decode_safetensors(blob: bytes) -> Dict[str, torch.Tensor]:
    """Every F32 tensor of a file, as owned tensors."""
    (length,) = struct.unpack_from("<Q", blob, 0)
    header = json.loads(blob[8 : 8 + length].decode("utf-8"))
    start = 8 + length
    tensors: Dict[str, torch.Tensor] = {}
    for name, record in header.items():
        if name == "__metadata__":
            continue
        if record["dtype"] != "F32":
            raise ValueError(f"tensor {name} is {record['dtype']}, not F32")
        begin, end = record["data_offsets"]
        values = torch.frombuffer(bytearray(blob[start + begin : start + end]), dtype=torch.float32)
        tensors[name] = values.reshape(record["shape"]).clone()
    return tensors


def write_weights(path: Path, entry: CatalogueEntry, tensors: Mapping[str, torch.Tensor]) -> bytes:
    """Writes the file atomically (a reader never sees half a file); returns its bytes."""
    blob = encode_safetensors(entry, tensors)
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")
    partial.write_bytes(blob)
    partial.replace(path)
    return blob


def read_weights(path: Path) -> Dict[str, torch.Tensor]:
    return decode_safetensors(path.read_bytes())


def shapes_of(tensors: Mapping[str, torch.Tensor]) -> Dict[str, Tuple[int, ...]]:
    return {name: tuple(tensor.shape) for name, tensor in tensors.items()}


def untrained_blob(entry: CatalogueEntry) -> bytes:
    """The file the build embeds when none is committed (tools/build_weights.py's generator)."""
    path = REPOSITORY / "tools" / "build_weights.py"
    module_spec = importlib.util.spec_from_file_location("korvex_build_weights", path)
    assert module_spec is not None and module_spec.loader is not None
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.untrained_file(entry.relative_path, [(name, list(shape)) for name, shape in entry.tensors])


def baseline_blob(entry: CatalogueEntry, models: Path = MODELS) -> bytes:
    """What the build embeds today: the committed file, or the untrained one."""
    committed = entry.committed_path(models)
    return committed.read_bytes() if committed.exists() else untrained_blob(entry)
