"""The input pieces the builder fuzz targets read alike: endpoints in the endpoint encoding,
big-endian numbers and a remote's device as the input tells it."""
import ipaddress
import struct

TCP, UDP, V4, V6, STATIC_WAN = 0x02, 0x04, 0x08, 0x10, 0x40
PUMP = 0x80


def ep(proto, ip, port, wan=True):
    a = ipaddress.ip_address(ip)
    flags = proto | (V4 if a.version == 4 else V6) | (STATIC_WAN if wan else 0)
    return bytes([flags]) + struct.pack("<H", port) + a.packed


def u32(v):
    return struct.pack(">I", v)


def remote_as_told(eps, ids=(), sn=0):
    return bytes([len(eps)]) + b"".join(eps) + bytes([len(ids)]) + bytes(ids) + bytes([sn])
