#!/usr/bin/env python3
"""Writes the seeds of backup_archive_restore_fuzz into fuzz/seeds/backup_archive_restore_fuzz/:
archive folders made by the restore tests' own maker (src/vesk_backup/testing/make_archive.py),
each file as a one-byte name length, the name, a two-byte little-endian length and the bytes,
after a first byte that says whether the target sets the index's pack hashes itself (odd). Run
it again when the target's input layout changes."""
import hashlib
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
MAKER = HERE.parent.parent / "src" / "vesk_backup" / "testing" / "make_archive.py"
sys.path.insert(0, str(MAKER.parent))
from make_archive import base58  # noqa: E402

DEVICE_CODE = 1


def object_id(seed, code):
    b = bytearray((seed * 31 + i * 7 + 1) & 0xFF for i in range(32))
    b[0] = 0x40 | (code << 2)
    return bytes(b)


def chunk_id(data):
    return b"\x5c" + struct.pack("<I", len(data)) + hashlib.sha256(data).digest()[:27]


def entry(id_bytes, data, method):
    return {"id": id_bytes.hex(), "data": data.hex(), "method": method}


def serialise(folder, fix_hashes):
    out = bytearray([1 if fix_hashes else 0])
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if path.is_file():
            name = path.relative_to(folder).as_posix().encode()
            body = path.read_bytes()
            assert len(name) < 256 and len(body) < 65536
            out += bytes([len(name)]) + name + struct.pack("<H", len(body)) + body
    return bytes(out)


def main():
    device = object_id(1, DEVICE_CODE)
    chunks = [bytes((i * 13 + n) & 0xFF for i in range(200 + n)) for n in range(3)]
    recipes = {
        "chunks-and-object": {
            "object_packs": [{"name": "o0.zip", "entries": [entry(object_id(7, 0), b"object body", 8)]}],
            "chunk_packs": [{"name": "c0.zip", "entries": [entry(chunk_id(c), c, 0) for c in chunks[:2]]},
                            {"name": "c1.zip", "entries": [entry(chunk_id(chunks[2]), chunks[2], 8)]}],
        },
        "data-folder": {
            "data_folder": "data",
            "chunk_packs": [{"name": "c0.zip", "entries": [entry(chunk_id(chunks[0]), chunks[0], 12)]}],
        },
        "empty": {},
    }
    seeds = HERE / "backup_archive_restore_fuzz"
    seeds.mkdir(exist_ok=True)
    for name, recipe in recipes.items():
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "a")
            recipe = dict(recipe, folder=folder, device_id=base58(device), device_id_hex=device.hex(),
                          meta={"object": {}, "key_data": []})
            with open(os.path.join(tmp, "recipe.json"), "w") as f:
                json.dump(recipe, f)
            subprocess.run([sys.executable, str(MAKER), os.path.join(tmp, "recipe.json")], check=True)
            (seeds / name).write_bytes(serialise(folder, False))
            (seeds / (name + "-hashes-set")).write_bytes(serialise(folder, True))


if __name__ == "__main__":
    main()
