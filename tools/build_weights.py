"""Prepare the embedded weight catalogue for the build.

For every entry of models/catalogue.json this picks the committed trained file
under models/ (checked against models/manifest.json and against the
catalogued tensor names and shapes) or, when none is committed, writes a
deterministic untrained file into the build tree. It then writes the assembler
file that embeds all blobs with .incbin and the C++ tables that name them.

Usage: python tools/build_weights.py --models models --out build/weights
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import struct
import sys
from pathlib import Path
from typing import Dict, List, Optional, Tuple

# Bump when the untrained generator changes, so that stale files are rewritten.
UNTRAINED_VERSION = "3"

TensorSpec = Tuple[str, List[int]]


def load_json(path: Path) -> dict:
    with path.open("r", encoding="utf-8") as handle:
        return json.load(handle)


def catalogue_entries(catalogue: dict):
    """Yield (family record, entry record, relative file path) in catalogue order."""
    for family in catalogue["families"]:
        for entry in family["entries"]:
            yield family, entry, f"{family['directory']}/{entry['name']}.safetensors"


def safetensors_bytes(tensors: List[Tuple[str, List[int], bytes]]) -> bytes:
    """A safetensors file: 8-byte header length, space-padded JSON header, F32 data."""
    header: Dict[str, dict] = {}
    offset = 0
    for name, shape, data in tensors:
        header[name] = {"dtype": "F32", "shape": shape, "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + b"".join(data for _, _, data in tensors)


def read_safetensors_header(blob: bytes) -> Tuple[dict, int]:
    if len(blob) < 8:
        raise ValueError("file shorter than its length field")
    (length,) = struct.unpack_from("<Q", blob, 0)
    if 8 + length > len(blob):
        raise ValueError("header length beyond the end of the file")
    return json.loads(blob[8 : 8 + length].decode("utf-8")), 8 + length


def check_trained_file(blob: bytes, tensors: List[TensorSpec]) -> Optional[str]:
    """Why a committed file does not fit its catalogue entry, or None if it does."""
    try:
        header, data_start = read_safetensors_header(blob)
    except (ValueError, UnicodeDecodeError) as error:
        return f"unreadable header: {error}"
    if "__metadata__" in header:
        return "carries metadata"
    expected = {name: shape for name, shape in tensors}
    if set(header) != set(expected):
        return f"tensor names {sorted(header)} differ from {sorted(expected)}"
    for name, shape in expected.items():
        record = header[name]
        if record.get("dtype") != "F32":
            return f"tensor {name} is {record.get('dtype')}, not F32"
        if record.get("shape") != shape:
            return f"tensor {name} has shape {record.get('shape')}, not {shape}"
        begin, end = record["data_offsets"]
        if end - begin != 4 * math.prod(shape) or data_start + end > len(blob):
            return f"tensor {name} has a data range that does not fit its shape"
    return None


def fan_in(name: str, shape: List[int], previous_fan_in: int) -> int:
    if name in ("b1", "W1"):
        return 128
    if name in ("b2", "W2"):
        return 256
    if len(shape) >= 2:
        return max(1, math.prod(shape[1:]))
    return previous_fan_in


def untrained_tensor(seed: bytes, count: int, scale_exponent: int) -> bytes:
    """Random F32 values of magnitude in [2^e, 2^(e+1)) with random signs.

    Built with whole-buffer integer operations on hash output, so that the
    hundred megabytes of the catalogue take seconds, not minutes.
    """
    if count == 0:
        return b""
    raw = int.from_bytes(hashlib.shake_256(seed).digest(4 * count), "little")
    keep = int.from_bytes(struct.pack("<I", 0x807FFFFF) * count, "little")
    exponent = int.from_bytes(struct.pack("<I", (127 + scale_exponent) << 23) * count, "little")
    return ((raw & keep) | exponent).to_bytes(4 * count, "little")


def initial_routing_policy() -> bytes:
    """The routing policy before training: a hand-set greedy rule, not random.

    Hidden unit k weighs the signs of candidate slot k's eight lookahead layers
    by 128, 64, ..., 1 and output k reads unit k, so the policy picks the
    candidate whose distance changes are best, nearest layer first. Random
    weights would pick empty slots and never finish a circuit that needs swaps.
    """
    features, hidden, slots, layers = 128, 256, 16, 8
    b1 = [0.0] * hidden
    w1 = [0.0] * (features * hidden)
    w2 = [0.0] * (hidden * slots)
    b2 = [0.0] * slots
    for slot in range(slots):
        for layer in range(layers):
            w1[(layers * slot + layer) * hidden + slot] = float(1 << (layers - 1 - layer))
        w2[slot * slots + slot] = 1.0

    def pack(values: List[float]) -> bytes:
        return struct.pack(f"<{len(values)}f", *values)

    return safetensors_bytes(
        [("b1", [hidden], pack(b1)), ("W2", [hidden, slots], pack(w2)), ("W1", [features, hidden], pack(w1)),
         ("b2", [slots], pack(b2))]
    )


def untrained_file(relative_path: str, tensors: List[TensorSpec]) -> bytes:
    if relative_path.startswith("routing-ai-models/"):
        return initial_routing_policy()
    parts = []
    previous = 1
    for name, shape in tensors:
        inputs = fan_in(name, shape, previous)
        previous = inputs
        exponent = math.floor(math.log2(1.0 / math.sqrt(inputs)))
        # The seed text stays fixed across generator versions: tests that use
        # untrained models must see the same networks from build to build.
        seed = f"untrained-v1:{relative_path}:{name}".encode("utf-8")
        parts.append((name, shape, untrained_tensor(seed, math.prod(shape), exponent)))
    return safetensors_bytes(parts)


def write_if_changed(path: Path, content: bytes) -> None:
    if path.exists() and path.read_bytes() == content:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with path.open("rb") as handle:
        for chunk in iter(lambda: handle.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def prepare_blobs(models: Path, out: Path) -> Tuple[List[Tuple[dict, dict, Path]], List[str], List[str]]:
    """Resolve every catalogue entry to a file; returns (resolved, untrained names, errors)."""
    catalogue = load_json(models / "catalogue.json")
    manifest = load_json(models / "manifest.json").get("files", {})
    resolved: List[Tuple[dict, dict, Path]] = []
    untrained: List[str] = []
    errors: List[str] = []
    catalogued = set()
    for family, entry, relative in catalogue_entries(catalogue):
        catalogued.add(relative)
        tensors = [(name, list(shape)) for name, shape in entry["tensors"]]
        committed = models / relative
        if committed.exists():
            record = manifest.get(relative)
            if record is None:
                errors.append(f"{relative}: committed but missing from the manifest")
                continue
            if record.get("sha256") != sha256_of(committed):
                errors.append(f"{relative}: checksum differs from the manifest")
                continue
            problem = check_trained_file(committed.read_bytes(), tensors)
            if problem:
                errors.append(f"{relative}: {problem}")
                continue
            resolved.append((family, entry, committed.resolve()))
        else:
            generated = out / "untrained" / relative
            stamp = generated.with_suffix(".stamp")
            if not (generated.exists() and stamp.exists() and stamp.read_text() == UNTRAINED_VERSION):
                write_if_changed(generated, untrained_file(relative, tensors))
                stamp.write_text(UNTRAINED_VERSION)
            resolved.append((family, entry, generated.resolve()))
            untrained.append(relative)
    for relative in manifest:
        if relative not in catalogued:
            errors.append(f"{relative}: in the manifest but not in the catalogue")
        elif not (models / relative).exists():
            errors.append(f"{relative}: in the manifest but not committed")
    for path in sorted(models.rglob("*.safetensors")):
        relative = path.relative_to(models).as_posix()
        if relative not in catalogued:
            errors.append(f"{relative}: committed but not in the catalogue")
    return resolved, untrained, errors


def assembler_source(resolved: List[Tuple[dict, dict, Path]]) -> str:
    lines = ['\t.section .rodata.korvex_weights,"a"']
    for index, (_, _, path) in enumerate(resolved):
        quoted = str(path).replace("\\", "\\\\").replace('"', '\\"')
        for symbol in (f"korvex_blob_{index}", f"korvex_blob_{index}_end"):
            lines.append(f"\t.globl {symbol}\n\t.hidden {symbol}")
        lines.append("\t.balign 64")
        lines.append(f"korvex_blob_{index}:")
        lines.append(f'\t.incbin "{quoted}"')
        lines.append(f"korvex_blob_{index}_end:")
    lines.append('\t.section .note.GNU-stack,"",@progbits')
    return "\n".join(lines) + "\n"


def table_source(resolved: List[Tuple[dict, dict, Path]]) -> str:
    families = ["permutation", "clifford", "pauli_network", "linear_function", "routing"]
    records: Dict[str, List[str]] = {family: [] for family in families}
    externs = []
    for index, (family, entry, _) in enumerate(resolved):
        if family["addressed_by"] == "path":
            label = f"/models/{family['directory']}/{entry['name']}.safetensors"
        else:
            label = entry["name"]
        externs.append(f"extern const unsigned char korvex_blob_{index}[];")
        externs.append(f"extern const unsigned char korvex_blob_{index}_end[];")
        records[family["family"]].append(
            f"    {{{json.dumps(label)}, korvex_blob_{index}, korvex_blob_{index}_end}},"
        )
    out = ["// Generated by tools/build_weights.py; do not edit.", '#include "models/catalogue_data.hpp"', ""]
    out.append('extern "C" {')
    out.extend(externs)
    out.append("}")
    out.append("")
    out.append("namespace korvex::models {")
    out.append("namespace {")
    for family in families:
        out.append(f"const CatalogueRecord {family}_records[] = {{")
        out.extend(records[family])
        out.append("};")
    out.append("}  // namespace")
    out.append("")
    for family in families:
        out.append(
            f"const CatalogueFamilyData {family}_catalogue{{{family}_records, "
            f"sizeof({family}_records) / sizeof({family}_records[0])}};"
        )
    out.append("}  // namespace korvex::models")
    return "\n".join(out) + "\n"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=Path, required=True, help="the models/ folder of the source tree")
    parser.add_argument("--out", type=Path, required=True, help="folder in the build tree for generated files")
    args = parser.parse_args(argv)
    resolved, untrained, errors = prepare_blobs(args.models, args.out)
    if errors:
        for error in errors:
            print(f"error: {error}", file=sys.stderr)
        return 1
    write_if_changed(args.out / "catalogue_blobs.S", assembler_source(resolved).encode("utf-8"))
    write_if_changed(args.out / "catalogue_table.cpp", table_source(resolved).encode("utf-8"))
    write_if_changed(args.out / "blob_files.txt", "\n".join(str(path) for _, _, path in resolved).encode("utf-8") + b"\n")
    trained = len(resolved) - len(untrained)
    print(f"{len(resolved)} weight files: {trained} trained, {len(untrained)} untrained")
    for relative in untrained:
        print(f"  untrained: {relative}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
