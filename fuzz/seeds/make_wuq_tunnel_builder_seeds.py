#!/usr/bin/env python3
"""Writes the seeds of wuq_tunnel_builder_fuzz into fuzz/seeds/wuq_tunnel_builder_fuzz/: the inputs
of a direct connect, a connect through a super node's answer and a proxy, a call answered by the
called side, a reverse call, and a proxy builder on its own answered by its proxy. Run it again
when the target's input layout changes."""
import pathlib

from wuq_seed_bytes import PUMP, TCP, UDP, ep, remote_as_told, u32

ACK, CALLED, RESP, TIME = 0, 1, 2, 3


def time(steps):
    return bytes([PUMP | TIME, steps])


def ack(endpoint=None, err=None, own_seq=True, from_proxy=0):
    how = PUMP | ACK | (0x04 if own_seq else 0) | 0x08 | 0x10 | (from_proxy << 5)
    out = bytes([how]) + (b"" if own_seq else u32(99))
    out += bytes([1]) + endpoint if endpoint else bytes([0])
    return out + bytes([(err << 1) | 1 if err is not None else 0])


def called(caller_eps, reverse=(), pns=(), flags=0):
    return (bytes([PUMP | CALLED, flags]) + remote_as_told(caller_eps) + u32(5) + u32(1000) + u32(9) +
            bytes([len(reverse)]) + b"".join(reverse) + bytes([len(pns)]) + bytes(pns))


relay = ep(UDP, "203.0.113.9", 4000, False)
seeds = {
    "connect_direct": bytes([0, 1]) + remote_as_told([ep(UDP, "192.0.2.4", 2000), ep(TCP, "192.0.2.4", 2001)]) +
                      time(10) + time(10),
    "connect_sn_proxy": bytes([0, 0]) + time(0) +
                        bytes([PUMP | RESP | 0x10, 0, 0]) +
                        remote_as_told([ep(UDP, "198.51.100.8", 3000, False), ep(UDP, "2001:db8::9", 3000, False)],
                                       ids=[1]) +
                        time(10) + ack(relay) + time(50),
    "connect_sn_failed": bytes([0, 2, 1, 2]) + time(0) + bytes([PUMP | RESP, 0, 21]) + time(100) +
                         bytes([PUMP | RESP | 0x04, 0]) + time(100),
    "accept": bytes([1]) + called([ep(UDP, "198.51.100.8", 3000, False), ep(UDP, "2001:db8::9", 3000, False),
                                   ep(TCP, "198.51.100.8", 3001, False)],
                                  pns=[0]) + time(10) + ack(relay) + time(10),
    "accept_reverse": bytes([1]) + called([], reverse=[ep(TCP, "198.51.100.8", 3001 + i, False) for i in range(3)]),
    "proxy_lone": bytes([2]) + time(0) + ack(relay) + time(10) + ack(None, err=4, from_proxy=1) + time(10),
}
out = pathlib.Path(__file__).parent / "wuq_tunnel_builder_fuzz"
out.mkdir(exist_ok=True)
for name, data in seeds.items():
    (out / name).write_bytes(data)
