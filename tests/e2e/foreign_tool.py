#!/usr/bin/env python3
"""A commissioning session written as an independent tool would write it, from the KNXnet/IP
and cEMI wire formats alone (Python standard library, nothing of the daemon's code): search,
description, connect, the device object, a scan of every property of every object, programming
mode, the load-state machine with a memory write, reset, restart and reconnect. Every request is sent
once: a missing answer fails the session, there is no retry. Exit status 0 when every step
passed; otherwise the failing step is printed and the status is 1.

    foreign_tool.py --transport udp|tcp [--host 127.0.0.1] [--port 3671]
"""

import argparse
import select
import socket
import struct
import sys
import time

ANSWER_TIMEOUT = 5.0
# A device that resets must end the connection promptly, or the tool waits and blocks the next.
RESET_END_TIMEOUT = 1.0

SEARCH_REQ, SEARCH_RES = 0x0201, 0x0202
DESCRIPTION_REQ, DESCRIPTION_RES = 0x0203, 0x0204
CONNECT_REQ, CONNECT_RES = 0x0205, 0x0206
DISCONNECT_REQ, DISCONNECT_RES = 0x0209, 0x020A
SEARCH_EXT_REQ, SEARCH_EXT_RES = 0x020B, 0x020C
DEVCFG_REQ, DEVCFG_ACK = 0x0310, 0x0311

M_PROPREAD_REQ, M_PROPREAD_CON = 0xFC, 0xFB
M_PROPWRITE_REQ, M_PROPWRITE_CON = 0xF6, 0xF5
M_RESET_REQ, M_RESET_IND = 0xF1, 0xF0
T_DATA_CONNECTED_REQ, T_DATA_CONNECTED_IND = 0x41, 0x89
T_DATA_INDIVIDUAL_REQ, T_DATA_INDIVIDUAL_IND = 0x4A, 0x94

# Octets per element of each property data type; types without a fixed size are left out.
PDT_SIZE = {0x00: 1, 0x01: 1, 0x02: 1, 0x03: 2, 0x04: 2, 0x05: 2, 0x06: 3, 0x07: 3, 0x08: 4, 0x09: 4,
            0x0A: 4, 0x0B: 8, 0x0C: 10, 0x0D: 3, 0x0E: 5, 0x0F: 8, 0x30: 2, 0x31: 6, 0x32: 1, 0x33: 1,
            0x34: 2, 0x35: 1, 0x36: 1}
PDT_SIZE.update({pdt: pdt - 0x10 for pdt in range(0x11, 0x25)})
PDT_FUNCTION = 0x3E
CEMI_ROOM = 48


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def frame(service, body):
    return struct.pack(">BBHH", 6, 0x10, service, 6 + len(body)) + bytes(body)


def service_of(f):
    return struct.unpack(">H", f[2:4])[0] if len(f) >= 6 else None


class Transport:
    """One KNXnet/IP endpoint of the tool: a UDP socket, or a TCP connection to the device."""

    def __init__(self, host, port, tcp):
        self.tcp = tcp
        self.peer = (host, port)
        self.stream = b""
        if tcp:
            self.sock = socket.create_connection(self.peer, timeout=ANSWER_TIMEOUT)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("127.0.0.1", 0))

    def hpai(self):
        if self.tcp:
            return bytes([8, 2, 0, 0, 0, 0, 0, 0])
        ip, port = self.sock.getsockname()
        return bytes([8, 1]) + socket.inet_aton(ip) + struct.pack(">H", port)

    def send(self, f):
        if self.tcp:
            self.sock.sendall(f)
        else:
            self.sock.sendto(f, self.peer)

    def receive(self, timeout):
        """The next KNXnet/IP frame from the device, or None when none came in time."""
        end = time.monotonic() + timeout
        while True:
            if self.tcp and len(self.stream) >= 6:
                total = struct.unpack(">H", self.stream[4:6])[0]
                check(total >= 6, "TCP stream out of step")
                if len(self.stream) >= total:
                    f, self.stream = self.stream[:total], self.stream[total:]
                    return f
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            if self.tcp:
                data = self.sock.recv(4096)
                check(data, "the device closed the TCP connection")
                self.stream += data
            else:
                return self.sock.recv(1024)

    def close(self):
        self.sock.close()


def parse_dibs(data):
    dibs = {}
    pos = 0
    while pos + 2 <= len(data):
        length, kind = data[pos], data[pos + 1]
        check(length >= 2 and pos + length <= len(data), "malformed DIB")
        dibs[kind] = data[pos + 2:pos + length]
        pos += length
    return dibs


def check_families(dibs, what):
    check(0x02 in dibs, what + ": no service families DIB")
    fam = dibs[0x02]
    pairs = {(fam[i], fam[i + 1]) for i in range(0, len(fam) - 1, 2)}
    check(pairs == {(0x02, 2), (0x03, 2)}, what + ": families %s, expected core and device management only"
          % sorted(pairs))


def check_cemi_code(code, what):
    check(code <= 0x0A, "%s: error code 0x%02X is not a cEMI error code" % (what, code))


class Session:
    """One device-management connection: cEMI frames out, device frames in."""

    def __init__(self, transport):
        self.t = transport
        self.channel = None
        self.send_seq = 0
        self.expect_seq = 0
        self.inbox = []
        self.tl_seq = 0
        self.ended_by_device = False

    def connect(self):
        h = self.t.hpai()
        self.t.send(frame(CONNECT_REQ, h + h + bytes([2, 3])))
        f = self.await_core(CONNECT_RES)
        check(f[7] == 0, "connect refused with status 0x%02X" % f[7])
        self.channel = f[6]
        self.send_seq = self.expect_seq = self.tl_seq = 0
        self.ended_by_device = False

    def disconnect(self):
        self.t.send(frame(DISCONNECT_REQ, bytes([self.channel, 0]) + self.t.hpai()))
        f = self.await_core(DISCONNECT_RES)
        check(f[6] == self.channel and f[7] == 0, "disconnect answered with status 0x%02X" % f[7])
        self.channel = None

    def await_core(self, service, timeout=ANSWER_TIMEOUT):
        end = time.monotonic() + timeout
        while True:
            f = self.t.receive(max(0.0, end - time.monotonic()))
            check(f is not None, "no answer 0x%04X" % service)
            if service_of(f) == service:
                return f
            self.handle(f)

    def handle(self, f):
        """A device frame that is not the awaited answer: acknowledged and kept, or a disconnect."""
        service = service_of(f)
        if service == DEVCFG_REQ:
            check(len(f) >= 11 and f[7] == self.channel, "device frame on a foreign channel")
            seq = f[8]
            if not self.t.tcp:
                self.t.send(frame(DEVCFG_ACK, bytes([4, self.channel, seq, 0])))
                check(seq == self.expect_seq, "device repeated a frame: sequence %d, expected %d"
                      % (seq, self.expect_seq))
                self.expect_seq = (self.expect_seq + 1) & 0xFF
            self.inbox.append(f[10:])
        elif service == DISCONNECT_REQ:
            check(f[6] == self.channel, "DISCONNECT_REQUEST for channel %d" % f[6])
            self.t.send(frame(DISCONNECT_RES, bytes([self.channel, 0])))
            self.ended_by_device = True
        elif service == DEVCFG_ACK:
            raise Failure("unexpected acknowledgement")
        else:
            raise Failure("unexpected frame 0x%04X" % service)

    def send_cemi(self, cemi):
        self.t.send(frame(DEVCFG_REQ, bytes([4, self.channel, self.send_seq, 0]) + bytes(cemi)))
        if not self.t.tcp:
            end = time.monotonic() + ANSWER_TIMEOUT
            while True:
                f = self.t.receive(max(0.0, end - time.monotonic()))
                check(f is not None, "no acknowledgement of sequence %d" % self.send_seq)
                if service_of(f) == DEVCFG_ACK:
                    check(f[7] == self.channel and f[8] == self.send_seq and f[9] == 0, "bad acknowledgement")
                    break
                self.handle(f)
        self.send_seq = (self.send_seq + 1) & 0xFF

    def await_cemi(self, match, what, timeout=ANSWER_TIMEOUT):
        end = time.monotonic() + timeout
        while True:
            for i, c in enumerate(self.inbox):
                if match(c):
                    return self.inbox.pop(i)
            check(not self.ended_by_device, what + ": the device ended the connection")
            f = self.t.receive(max(0.0, end - time.monotonic()))
            check(f is not None, what + ": no answer")
            self.handle(f)

    # cEMI local device management.
    def prop(self, code, otype, inst, pid, start, count, data=b""):
        req = struct.pack(">BHBBH", code, otype, inst, pid, (count & 0x0F) << 12 | (start & 0x0FFF)) + bytes(data)
        self.send_cemi(req)
        con = self.await_cemi(lambda c: len(c) >= 7 and c[0] == code - 1 and c[1:5] == req[1:5],
                              "property 0x%02X of object type %d PID %d" % (code, otype, pid))
        if con[5] >> 4 == 0:
            check(len(con) == 8, "negative confirmation without its error code")
            check_cemi_code(con[7], "object type %d PID %d" % (otype, pid))
            return None, con[7]
        return con[7:], None

    def read(self, otype, inst, pid, start=1, count=1):
        return self.prop(M_PROPREAD_REQ, otype, inst, pid, start, count)

    def write(self, otype, inst, pid, data, start=1, count=1):
        _, error = self.prop(M_PROPWRITE_REQ, otype, inst, pid, start, count, data)
        return error

    # Application-layer services through the device's transport layer (transport layer local).
    def apdu(self, apdu, answer_apci, connected):
        tpci = (0x40 | (self.tl_seq & 0x0F) << 2) if connected else 0
        code = T_DATA_CONNECTED_REQ if connected else T_DATA_INDIVIDUAL_REQ
        if connected:
            self.tl_seq += 1
        req = bytes([code, 0, 0xB0, 0x60, 0, 0, 0, 0, len(apdu) - 1, tpci | apdu[0]]) + bytes(apdu[1:])
        self.send_cemi(req)
        if answer_apci is None:
            return None

        def match(c):
            if len(c) < 11 or c[0] not in (T_DATA_CONNECTED_IND, T_DATA_INDIVIDUAL_IND):
                return False
            a = c[9 + c[1]:]
            return len(a) >= 2 and ((a[0] & 0x03) << 8 | a[1]) == answer_apci
        ind = self.await_cemi(match, "APCI 0x%03X" % answer_apci)
        return ind[9 + ind[1]:]


def search(host, port):
    t = Transport(host, port, False)
    t.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    t.sock.sendto(frame(SEARCH_REQ, t.hpai()), ("224.0.23.12", port))
    f = t.receive(ANSWER_TIMEOUT)
    check(f is not None and service_of(f) == SEARCH_RES, "no search response")
    dibs = parse_dibs(f[14:])
    check_families(dibs, "search")
    t.send(frame(SEARCH_EXT_REQ, t.hpai()))
    f = t.receive(ANSWER_TIMEOUT)
    check(f is not None and service_of(f) == SEARCH_EXT_RES, "no extended search response")
    check_families(parse_dibs(f[14:]), "extended search")
    t.close()
    return dibs[0x01]


def describe(t):
    t.send(frame(DESCRIPTION_REQ, t.hpai()))
    f = t.receive(ANSWER_TIMEOUT)
    check(f is not None and service_of(f) == DESCRIPTION_RES, "no description response")
    dibs = parse_dibs(f[6:])
    check_families(dibs, "description")
    check(dibs[0x01][0] == 0x10, "medium is not RF")


def scan(s):
    """Every property of every object: descriptions by index, values by cEMI."""
    count, error = s.read(0, 1, 71, start=0)
    check(error is None, "IO list count refused")
    n = struct.unpack(">H", count)[0]
    types = []
    while len(types) < n:
        k = min(12, n - len(types))
        data, error = s.read(0, 1, 71, start=len(types) + 1, count=k)
        check(error is None and len(data) == 2 * k, "IO list elements")
        types += [struct.unpack(">H", data[i:i + 2])[0] for i in range(0, 2 * k, 2)]
    check(types[:9] == [0, 1, 2, 9, 3, 4, 0x13, 0x0B, 8], "system objects %s" % types)
    seen = {}
    properties = 0
    for index, otype in enumerate(types):
        seen[otype] = seen.get(otype, 0) + 1
        instance = seen[otype]
        for prop_index in range(256):
            a = s.apdu([0x03, 0xD8, index, 0, prop_index], 0x3D9, False)
            check(len(a) == 9, "property description of object %d" % index)
            pid, pdt, max_elems = a[3], a[5] & 0x3F, struct.unpack(">H", a[6:8])[0] & 0x0FFF
            if pid == 0:
                break
            properties += 1
            if pdt == PDT_FUNCTION or pdt not in PDT_SIZE:
                continue
            data, error = s.read(otype, instance, pid, start=0)
            if error is not None:
                continue
            current = min(struct.unpack(">H", data[:2])[0], max_elems)
            size = PDT_SIZE[pdt]
            step = max(1, min(15, CEMI_ROOM // size))
            start = 1
            while start <= current:
                k = min(step, current - start + 1)
                data, error = s.read(otype, instance, pid, start=start, count=k)
                check(error is not None or len(data) == k * size,
                      "object %d PID %d: %d octets for %d elements" % (index, pid, len(data), k))
                start += k
    check(properties > 100, "only %d properties found" % properties)
    return properties


def expect_value(s, otype, pid, value, what):
    data, error = s.read(otype, 1, pid)
    check(error is None and data == bytes(value), "%s: read %s (error %s), expected %s"
          % (what, data.hex() if data else None, error, bytes(value).hex()))


def load_event(s, otype, event, state, what):
    check(s.write(otype, 1, 5, bytes(event) + bytes(10 - len(event))) is None, what + " refused")
    expect_value(s, otype, 5, [state], what + ": load state")


def expect_end(s, started):
    """A device that resets tells the tool (M_Reset.ind) and ends the connection, promptly."""
    s.await_cemi(lambda c: c == bytes([M_RESET_IND]), "M_Reset.ind")
    while not s.ended_by_device:
        f = s.t.receive(max(0.0, started + RESET_END_TIMEOUT - time.monotonic()))
        check(f is not None, "the device did not end the connection within %.1f s" % RESET_END_TIMEOUT)
        s.handle(f)
    return time.monotonic() - started


def session(host, port, tcp):
    step = "search"
    try:
        search(host, port)
        step = "description"
        t = Transport(host, port, tcp)
        describe(t)
        step = "connect"
        s = Session(t)
        s.connect()
        step = "device object"
        expect_value(s, 0, 1, [0, 0], "object type")
        serial, error = s.read(0, 1, 11)
        check(error is None and len(serial) == 6, "serial number")
        expect_value(s, 0, 83, [0x27, 0xB0], "device descriptor")
        step = "cEMI server object"
        expect_value(s, 8, 52, [0x00], "communication mode")
        expect_value(s, 8, 64, [0x00, 0x09], "supported communication modes")
        expect_value(s, 8, 66, [0x00, 0x00], "filtering mode")
        step = "scan"
        properties = scan(s)
        step = "programming mode"
        check(s.write(0, 1, 54, [1]) is None, "programming mode on refused")
        expect_value(s, 0, 54, [1], "programming mode")
        check(s.write(0, 1, 54, [0]) is None, "programming mode off refused")
        expect_value(s, 0, 54, [0], "programming mode")
        step = "authorize"
        a = s.apdu([0x03, 0xD1, 0x00, 0xFF, 0xFF, 0xFF, 0xFF], 0x3D2, True)
        check(len(a) == 3, "authorization answer")
        step = "load-state machine"
        table = bytes([0x00, 0x01, 0x08, 0x01])
        load_event(s, 1, [4], 0, "unload")
        load_event(s, 1, [1], 2, "start loading")
        load_event(s, 1, [3, 11, 0, 0, 0, len(table), 0x01, 0x00], 2, "allocation")
        step = "memory write"
        a = s.apdu([0x01, 0xFB, len(table), 0x01, 0x00, 0x00] + list(table), 0x1FC, True)
        check(len(a) >= 3 and a[2] == 0, "memory write answered %s" % a.hex())
        a = s.apdu([0x01, 0xFD, len(table), 0x01, 0x00, 0x00], 0x1FE, True)
        check(a[2] == 0 and a[6:] == table, "memory read back %s" % a.hex())
        load_event(s, 1, [2], 1, "load complete")
        step = "reset"
        started = time.monotonic()
        s.send_cemi([M_RESET_REQ])
        reset_s = expect_end(s, started)
        step = "reconnect after the reset"
        s.connect()
        step = "restart"
        started = time.monotonic()
        s.apdu([0x03, 0x80], None, True)
        restart_s = expect_end(s, started)
        step = "reconnect after the restart"
        s.connect()
        expect_value(s, 1, 5, [1], "address table still loaded")
        again, error = s.read(0, 1, 11)
        check(error is None and again == serial, "serial number after the reset")
        s.disconnect()
        t.close()
    except (Failure, OSError) as e:
        print("%s session failed at %s: %s" % ("TCP" if tcp else "UDP", step, e))
        return False
    print("%s session passed: %d properties scanned; connection ended %.3f s after the reset, %.3f s after "
          "the restart" % ("TCP" if tcp else "UDP", properties, reset_s, restart_s))
    return True


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--transport", choices=("udp", "tcp"), required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=3671)
    args = p.parse_args()
    return 0 if session(args.host, args.port, args.transport == "tcp") else 1


if __name__ == "__main__":
    sys.exit(main())
