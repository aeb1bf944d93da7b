#!/usr/bin/env python3
"""Writes a backup archive folder for the tests with tools other than ours: packs by Python's
zipfile (stored, deflate, bzip2; the metadata record set through ZipInfo.extra, so it lies in
both headers), by Info-ZIP `zip -X -D`, or one hand-made zstd (method 93) entry from `zstd -c`;
encrypted archives with the key derived here (PBKDF2-HMAC-SHA512 over the device id's Base58
text, 4096 rounds) and every content and metadata encrypted on its own by `openssl enc`.

Usage: make_archive.py <spec.json>. The spec names the folder, the device id (hex and Base58),
an optional password, the packs with their entries (id hex, content hex, metadata hex, method)
and the index fields; entry names are computed here from the ids.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
B36 = "0123456789abcdefghijklmnopqrstuvwxyz"


def base58(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    zeros = len(data) - len(data.lstrip(b"\0"))
    return "1" * zeros + out


def base36(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 36)
        out = B36[r] + out
    zeros = len(data) - len(data.lstrip(b"\0"))
    return "0" * zeros + out


def entry_name(id_bytes: bytes) -> str:
    text = base36(id_bytes)
    folder, rest = text[-3:], text[:-3]
    if folder in ("con", "aux", "nul", "prn"):
        folder += "_"
    return folder + "/" + rest


def derive(password: str, device_b58: str):
    dk = hashlib.pbkdf2_hmac("sha512", password.encode(), device_b58.encode(), 4096, 64)
    return dk[:32], dk[32:48]


def encrypt(key, iv, data: bytes) -> bytes:
    return subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
                          input=data, stdout=subprocess.PIPE, check=True).stdout


def meta_extra(meta: bytes) -> bytes:
    return struct.pack("<HH", 0x6D65, len(meta)) + meta


def write_zipfile(path, entries):
    with zipfile.ZipFile(path, "w") as z:
        for e in entries:
            zi = zipfile.ZipInfo(e["name"], date_time=(2020, 1, 1, 0, 0, 0))
            zi.compress_type = {0: zipfile.ZIP_STORED, 8: zipfile.ZIP_DEFLATED, 12: zipfile.ZIP_BZIP2}[e["method"]]
            if e.get("extra") is not None:
                zi.extra = e["extra"]
            z.writestr(zi, e["data"])


def write_infozip(path, entries):
    with tempfile.TemporaryDirectory() as tmp:
        names = []
        for e in entries:
            p = os.path.join(tmp, e["name"])
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(e["data"])
            names.append(e["name"])
        subprocess.run(["zip", "-q", "-X", "-D", os.path.abspath(path)] + names, cwd=tmp, check=True)


def write_zstd(path, entries):
    """Local headers, data from `zstd -c`, central directory and end record, by hand."""
    out = bytearray()
    central = bytearray()
    for e in entries:
        data = e["data"]
        comp = subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout
        name = e["name"].encode()
        extra = e.get("extra") or b""
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, 93, 0, 0x5021, crc, len(comp), len(data),
                           len(name), len(extra)) + name + extra + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, 93, 0, 0x5021, crc, len(comp),
                               len(data), len(name), len(extra), 0, 0, 0, 0, offset) + name + extra
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), cd_offset, 0)
    with open(path, "wb") as f:
        f.write(out)


def main():
    spec = json.load(open(sys.argv[1]))
    folder = spec["folder"]
    data_folder = spec.get("data_folder")
    pack_dir = os.path.join(folder, data_folder) if data_folder else folder
    os.makedirs(pack_dir, exist_ok=True)
    device_b58 = spec["device_id"]
    password = spec.get("password")
    key = iv = None
    if password is not None:
        key, iv = derive(password, device_b58)

    def build(packs):
        listed = []
        for pack in packs:
            entries = []
            for e in pack["entries"]:
                id_bytes = bytes.fromhex(e["id"])
                data = bytes.fromhex(e["data"])
                meta = bytes.fromhex(e["meta"]) if e.get("meta") is not None else None
                if key is not None:
                    data = encrypt(key, iv, data)
                    meta = encrypt(key, iv, meta) if meta is not None else None
                extra = bytes.fromhex(e["raw_extra"]) if e.get("raw_extra") is not None else (
                    meta_extra(meta) if meta is not None else None)
                entries.append({"name": e.get("name") or entry_name(id_bytes), "data": data, "extra": extra,
                                "method": e.get("method", 8)})
            path = os.path.join(pack_dir, pack["name"])
            tool = pack.get("tool", "zipfile")
            if tool == "zipfile":
                write_zipfile(path, entries)
            elif tool == "infozip":
                write_infozip(path, entries)
            else:
                write_zstd(path, entries)
            body = open(path, "rb").read()
            listed.append({"name": pack["name"], "hash": hashlib.sha256(body).hexdigest(), "file_len": len(body),
                           "data_len": 0})
        return listed

    index = {
        "id": spec.get("id", "t1"), "time": "0", "format": "Zip", "strategy": "Uni", "device_id": device_b58,
        "owner": None, "crypto": "AES" if password is not None else "None", "en_device_id": None,
        "data_folder": data_folder, "object_files": build(spec.get("object_packs", [])),
        "chunk_files": build(spec.get("chunk_packs", [])), "meta": spec.get("meta"),
    }
    if key is not None and not spec.get("drop_en_device_id"):
        index["en_device_id"] = base58(encrypt(key, iv, bytes.fromhex(spec["device_id_hex"])))
    with open(os.path.join(folder, "index"), "w") as f:
        json.dump(index, f)


if __name__ == "__main__":
    main()
