#!/usr/bin/env python3
"""Writes the seeds of wuq_stream_builder_fuzz into fuzz/seeds/wuq_stream_builder_fuzz/: a stream
connect over a remote's UDP and TCP endpoints, through a super node's answer and past a silent
one; an accepted stream answered over UDP, on a connection the remote opened, and by connecting
back to the remote; the connect actions on their own; and a call carrying a stream's SYN. Run it
again when the target's input layout changes."""
import pathlib

from wuq_seed_bytes import PUMP, TCP, UDP, ep, remote_as_told, u32

DATA, TCP_SYN, TCP_ACK, IO, RESP, CALLED, ACK_PROXY, TIME = range(8)
CONNECT, ACCEPT, LONE = 0, 1, 2
# some_session picks: the aimed stream's own id, the remote's, 0, or the next four bytes.
OURS, REMOTE = 0, 1


def time(steps):
    return bytes([PUMP | TIME, steps])


def app_take():
    return bytes([PUMP | TIME | 0x08 | 0x10])


def app_confirm(answer=b"ok"):
    return bytes([PUMP | TIME | 0x08, len(answer)]) + answer


def io(ok=True, index=0, rest=b""):
    return bytes([PUMP | IO, index, 1 if ok else 0]) + rest


def session_data(syn=False, ack=False, seq=None, frm=REMOTE, session=OURS, to=None, payload=b"", extra=0):
    """Field by field as the target reads them; `seq` None aims at the stream's own sequence."""
    how = (1 if syn else 0) | (2 if ack else 0) | (0x10 if syn else 0) | (0x20 if to is not None else 0)
    if syn and seq is None:
        how |= 0x08
    ids = frm | (session << 2) | ((to or 0) << 4)
    out = bytes([how, ids])
    if syn and seq is not None:
        out += u32(seq)
    return out + u32(1000) + bytes([len(payload)]) + payload


def data(own_action=False, **kw):
    return bytes([PUMP | DATA | (0x08 if own_action else 0)]) + session_data(**kw)


def tcp_syn(seq, device_eps=(), reverse=None, on_connection=None, body=True):
    how = 0x02 | 0x04 | (REMOTE << 3) | (0 if body else 0x20) | (0x40 if reverse is not None else 0)
    out = bytes([PUMP | TCP_SYN | (0x08 if on_connection else 0), how]) + u32(seq) + remote_as_told(list(device_eps))
    if reverse is not None:
        out += bytes([len(reverse)]) + b"".join(reverse)
    out += bytes([0])
    return out + (on_connection or b"")


def tcp_ack(from_ep, result=0, own_action=False):
    how = 0x01 | (OURS << 1) | (0x08 if result == 0 else 0)
    out = bytes([PUMP | TCP_ACK | (0x08 if own_action else 0), how])
    if result != 0:
        out += bytes([result])
    return out + bytes([0]) + from_ep


def answer_ack(result=0):
    """A TCP answer box of one TcpAckConnection for the stream's sequence."""
    return bytes([0x01 | 0x08]) + u32(7) + bytes([result])


def answer_ack_ack(result=0):
    """A TCP answer box of one TcpAckAckConnection for the stream's sequence (the ack's fields are
    read all the same)."""
    return bytes([0x02 | 0x08]) + u32(0) + bytes([0, result])


udp_wan = ep(UDP, "192.0.2.4", 2000)
tcp_wan = ep(TCP, "192.0.2.4", 2001)
remote_tcp = ep(TCP, "198.51.100.8", 3001, False)
syn_ack = data(syn=True, ack=True, frm=REMOTE, session=OURS, to=OURS, payload=b"ok")
seeds = {
    "connect_udp": bytes([CONNECT, 1]) + remote_as_told([udp_wan]) + bytes([2]) + b"hi" + time(0) + time(10) +
                   syn_ack + time(10),
    "connect_tcp": bytes([CONNECT, 1]) + remote_as_told([tcp_wan]) + bytes([2]) + b"hi" + time(0) + io() +
                   io(rest=answer_ack()) + time(10),
    "connect_tcp_refused": bytes([CONNECT, 1]) + remote_as_told([tcp_wan]) + bytes([0]) + io() +
                           io(rest=answer_ack(result=1)) + time(10),
}
seeds["connect_sn"] = (bytes([CONNECT, 0, 0]) + time(0) + bytes([PUMP | RESP | 0x20, 0, 0]) +
                       remote_as_told([ep(UDP, "198.51.100.8", 3000, False), ep(TCP, "198.51.100.8", 3001, False)]) +
                       time(5) + syn_ack + time(10))
seeds["connect_sn_silent"] = bytes([CONNECT, 0, 0]) + time(110) + bytes([PUMP | RESP | 0x08, 0]) + time(150)
seeds["accept_udp"] = (bytes([ACCEPT]) + data(syn=True, seq=5, frm=REMOTE, session=REMOTE, payload=b"q") +
                       app_take() + app_confirm() + time(10) + data(session=OURS, to=OURS, payload=b"x") + time(10))
seeds["accept_unconfirmed"] = (bytes([ACCEPT]) + data(syn=True, seq=5, frm=REMOTE, session=REMOTE) + app_take() +
                               data(session=OURS, to=OURS, payload=b"early") + time(255))
seeds["accept_on_connection"] = (bytes([ACCEPT]) + tcp_syn(5, on_connection=tcp_wan) + app_take() + app_confirm() +
                                 io() + time(10))
seeds["accept_reverse"] = (bytes([ACCEPT]) + tcp_syn(5, reverse=[remote_tcp, ep(TCP, "198.51.100.8", 3002, False)]) +
                           app_take() + app_confirm() + io() + io(rest=answer_ack_ack(0)) + io() +
                           io(rest=answer_ack_ack(1)) + time(10))
seeds["lone_actions"] = (bytes([LONE, 0]) + tcp_wan + time(0) +
                         data(own_action=True, syn=True, ack=True, frm=REMOTE, session=OURS, to=OURS, payload=b"ok") +
                         io() + io(rest=answer_ack()) + tcp_ack(tcp_wan, own_action=True) + io() + time(10))
seeds["called_with_syn"] = (bytes([ACCEPT, PUMP | CALLED]) + session_data(syn=True, seq=5, frm=REMOTE, session=REMOTE) +
                            bytes([0x08]) + remote_as_told([ep(UDP, "198.51.100.8", 3000, False)]) + u32(5) +
                            u32(1000) + u32(9) + bytes([0, 0]) + app_take() + app_confirm() + time(10))

out = pathlib.Path(__file__).parent / "wuq_stream_builder_fuzz"
out.mkdir(exist_ok=True)
for name, data_ in seeds.items():
    (out / name).write_bytes(data_)
