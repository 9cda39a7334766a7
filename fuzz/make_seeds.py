#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets that need no key (all but image_json, whose
seeds are images written by the daemon's own writer under the fuzz targets' machine identity).
Each input is a list of records: flags byte, 16-bit length, bytes (see FuzzRecords.h)."""
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def rec(data, flags=0):
    return bytes([flags, len(data) >> 8, len(data) & 0xFF]) + bytes(data)


def write(target, name, records):
    os.makedirs(os.path.join(ROOT, target), exist_ok=True)
    with open(os.path.join(ROOT, target, name), "wb") as f:
        f.write(b"".join(records))


def h(s):
    return bytes.fromhex(s)


def knxip(service, body):
    total = 6 + len(body)
    return bytes([6, 0x10, service >> 8, service & 0xFF, total >> 8, total & 0xFF]) + body


HPAI_UDP = h("08017f0000019c40")
HPAI_TCP = h("0802000000000000")


def connect(hpai):
    return knxip(0x0205, hpai + hpai + h("0203"))


def devcfg(channel, seq, cemi):
    return knxip(0x0310, bytes([4, channel, seq, 0]) + cemi)


PROP_READ_SERIAL = h("fc0000010b1001")       # M_PropRead.req device object, serial number
PROP_READ_IA = h("fc000b0134" "1001")         # IP object, a property
PROP_WRITE_PROG = h("f60000013610010001")     # M_PropWrite.req programming mode
RESET = h("f1")                               # M_Reset.req
LDATA_REQ = h("1100bce000001101010080")       # L_Data.req (transport-layer-local mode)


def seeds_knxip():
    for name, frames, flags in [
        ("search", [knxip(0x0201, HPAI_UDP)], 0),
        ("search_multicast", [knxip(0x0201, HPAI_UDP)], 1),
        ("description", [knxip(0x0203, HPAI_UDP)], 0),
        ("search_ext_srps", [knxip(0x020B, HPAI_UDP + h("04030202") + h("0504010206") + h("0802000000000000")
                                   + h("0201"))], 1),
        ("connect_state_disconnect", [connect(HPAI_UDP), knxip(0x0207, h("0100") + HPAI_UDP),
                                      knxip(0x0209, h("0100") + HPAI_UDP)], 0),
        ("connect_config", [connect(HPAI_UDP), devcfg(1, 0, PROP_READ_SERIAL), knxip(0x0311, h("04010000")),
                            devcfg(1, 1, PROP_WRITE_PROG), devcfg(1, 2, RESET), devcfg(1, 3, LDATA_REQ),
                            devcfg(1, 4, PROP_READ_IA)], 0),
        ("connect_tunnel_refused", [knxip(0x0205, HPAI_UDP + HPAI_UDP + h("04040200"))], 0),
        ("routing_and_unknown", [knxip(0x0530, h("2900bce011010801010081")), knxip(0x0701, b""),
                                 knxip(0x0950, b"")], 0),
        ("bad_headers", [h("0610"), h("0710020300"), h("061002030040"), b""], 0),
    ]:
        write("knxip_udp", name, [rec(f, flags) for f in frames])
    # TCP: the same services with route-back HPAIs, whole, split and back to back.
    conn = connect(HPAI_TCP)
    cfg = devcfg(1, 0, PROP_READ_SERIAL)
    write("knxip_tcp", "description", [rec(knxip(0x0203, HPAI_TCP))])
    write("knxip_tcp", "connect_config", [rec(conn), rec(cfg), rec(knxip(0x0311, h("04010000"))),
                                          rec(devcfg(1, 1, PROP_WRITE_PROG)),
                                          rec(knxip(0x0209, h("0100") + HPAI_TCP))])
    write("knxip_tcp", "split_frames", [rec(conn[:3]), rec(conn[3:11]), rec(conn[11:] + cfg[:5]), rec(cfg[5:])])
    write("knxip_tcp", "two_connections", [rec(conn, 0), rec(conn, 3), rec(cfg, 3), rec(cfg, 0x80)])
    write("knxip_tcp", "search_ext", [rec(knxip(0x020B, HPAI_TCP + h("04030202")))])
    write("knxip_tcp", "garbage_then_good", [rec(h("0610ffff0006") + knxip(0x0203, HPAI_TCP))])


def objsrv(message):
    total = len(message) + 10
    return bytes([0x06, 0x20, 0xF0, 0x80, total >> 8, total & 0xFF, 0x04, 0x00, 0x00, 0x00]) + bytes(message)


def seeds_objsrv():
    f = objsrv
    write("objsrv_stream", "items", [rec(f(h("f00100010035")))])
    write("objsrv_stream", "set_buffer_size_and_indications",
          [rec(f(h("f002000e0001000e020014"))), rec(b"", 0x10), rec(b"", 0x20), rec(b"", 0x30),
           rec(f(h("f00500010003 00".replace(" ", ""))))])
    write("objsrv_stream", "values", [rec(f(h("f00500010004 00".replace(" ", "")))),
                                      rec(f(h("f006000100010001030142"))),
                                      rec(f(h("f0060002000100020302abcd")), 1)])
    write("objsrv_stream", "descriptions", [rec(f(h("f00300010004"))), rec(f(h("f00400010002")))])
    write("objsrv_stream", "params", [rec(f(h("f00700010010")))])
    write("objsrv_stream", "enable_indications", [rec(f(h("f00200110001001101 01".replace(" ", "")))),
                                                  rec(f(h("f002000f0001000f0101"))), rec(b"", 0x10)])
    whole = f(h("f00100010002")) + f(h("f00500010003 00".replace(" ", "")))
    write("objsrv_stream", "split", [rec(whole[:4]), rec(whole[4:13]), rec(whole[13:])])
    write("objsrv_stream", "short_then_whole", [rec(f(h("f0010001"))[:12]), rec(f(h("f00100010001")))])


def rf_frame(src, ctrl2, dst, tpdu, ctrl1=0xB0):
    f = [0x29, 0x0A, 0x02, 0x08, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x00, 0x01, 0x00]
    f += [ctrl1, ctrl2, src >> 8, src & 0xFF, dst >> 8, dst & 0xFF, len(tpdu) - 1]
    return bytes(f) + bytes(tpdu)


def seeds_rf():
    me = 0x1101
    peer = 0x1205
    g = lambda d, t: rf_frame(peer, 0xE0, d, t)
    p = lambda t: rf_frame(peer, 0x60, me, t)
    write("rf_up", "group_write_read", [rec(g(0x0801, [0x00, 0x81])), rec(g(0x0802, [0x00, 0x00])),
                                        rec(g(0x0803, [0x00, 0x80, 1, 2, 3, 4])),
                                        rec(g(0x0802, [0x00, 0x40, 0x12, 0x34]))])
    write("rf_up", "broadcast_ia_read", [rec(g(0x0000, [0x01, 0x00]))])
    write("rf_up", "connected_reads",
          [rec(p([0x80])), rec(p([0x43, 0x00])), rec(p([0xC2])),
           rec(p([0x47, 0xD5, 0x00, 0x0B, 0x10, 0x01])), rec(p([0xC6])),
           rec(p([0x4A, 0x04, 0x01, 0x00])), rec(p([0xCA])),
           rec(p([0x4E, 0x84, 0x01, 0x04, 1, 2, 3, 4])), rec(p([0xCE])), rec(p([0x81]))])
    write("rf_up", "connectionless_property", [rec(p([0x03, 0xD5, 0x00, 0x0B, 0x10, 0x01])),
                                               rec(p([0x03, 0xD8, 0x00, 0x0B, 0x00]))])
    write("rf_up", "restart_authorize", [rec(p([0x80])), rec(p([0x43, 0xD1, 0x00, 0xFF, 0xFF, 0xFF, 0xFF])),
                                         rec(p([0x47, 0x80])), rec(p([0x81]), 0x70)])
    write("rf_up", "timeout", [rec(p([0x80])), rec(p([0x43, 0x00])), rec(b"", 0xF0), rec(b"", 0xF0),
                               rec(b"", 0xF0), rec(b"", 0xF0)])
    write("rf_up", "system_broadcast", [rec(rf_frame(peer, 0xE0, 0x0000, [0x03, 0xE2, 0x00, 0xFA], 0xA0))])


def hid_reports(protocol, emi, body):
    reports = []
    first = min(len(body), 53)
    if len(body) <= 53:
        types = [3]
    else:
        types = [5]
        rest = len(body) - 53
        while rest > 61:
            types.append(4)
            rest -= 61
        types.append(6)
    pos = 0
    for i, t in enumerate(types):
        r = bytearray(64)
        r[0] = 1
        r[1] = ((i + 1) & 0x0F) << 4 | t
        if i == 0:
            r[3:11] = bytes([0, 8, len(body) >> 8, len(body) & 0xFF, protocol, emi, 0, 0])
            r[2] = 8 + first
            r[11:11 + first] = body[:first]
            pos = first
        else:
            n = min(61, len(body) - pos)
            r[2] = n
            r[3:3 + n] = body[pos:pos + n]
            pos += n
        reports.append(bytes(r))
    return reports


def seeds_hid():
    ind = rf_frame(0x1205, 0xE0, 0x0801, [0x00, 0x81])
    con = bytes([0x2E]) + ind[1:]
    write("tessel_hid", "ldata_ind", [rec(r) for r in hid_reports(1, 3, ind)])
    write("tessel_hid", "ldata_con", [rec(r) for r in hid_reports(1, 3, con)])
    write("tessel_hid", "prop_read_con", [rec(r) for r in hid_reports(1, 3, h("fb0000010b1001") + bytes(6))])
    write("tessel_hid", "feature_response", [rec(r) for r in hid_reports(0x0F, 2, h("0127b0"))])
    write("tessel_hid", "long_frame", [rec(r) for r in hid_reports(1, 3, bytes(range(150)))])
    write("tessel_hid", "short_report_then_good", [rec(bytes(10))] + [rec(r) for r in hid_reports(1, 3, ind)])


def seeds_host():
    # Transport frames of a tool that owns the transport layer, to the device 1101.
    t = lambda tpdu: h("4100b06000001101") + bytes([len(tpdu) - 1]) + bytes(tpdu)
    t_ind = lambda tpdu: h("4a00b06000001101") + bytes([len(tpdu) - 1]) + bytes(tpdu)
    write("host_cemi", "local_management", [rec(PROP_READ_SERIAL), rec(PROP_WRITE_PROG), rec(PROP_READ_IA),
                                            rec(h("f80000013601" "01")), rec(h("f90000013601" "01")),
                                            rec(RESET)])
    write("host_cemi", "tll_reads", [rec(t([0x43, 0x00])), rec(t([0x43, 0xD5, 0x00, 0x0B, 0x10, 0x01])),
                                     rec(t([0x42, 0x01, 0x01, 0x04])), rec(t([0x43, 0xC0]))])
    write("host_cemi", "tll_download_start", [rec(t([0x43, 0xD1, 0xFF, 0xFF, 0xFF, 0xFF])),
                                              rec(t([0x43, 0xD7, 0x01, 0x05, 0x10, 0x01, 0x01] + [0] * 9)),
                                              rec(t([0x46, 0x82, 0x40, 0x00, 1, 2, 3, 4, 5, 6])),
                                              rec(t([0x43, 0x80]))])
    write("host_cemi", "individual_and_unacknowledged", [rec(t_ind([0x03, 0xD5, 0x00, 0x0B, 0x10, 0x01])),
                                                         rec(t([0x43, 0x00]), 0x01), rec(b"", 0xF1),
                                                         rec(b"", 0xF1), rec(PROP_READ_SERIAL, 0x02)])


seeds_knxip()
seeds_host()
seeds_objsrv()
seeds_rf()
seeds_hid()
print("seeds written under", ROOT, file=sys.stderr)
