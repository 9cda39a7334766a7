#!/usr/bin/env python3
"""Builds the compiled-in default contents of the device memory from its description.

Usage: gen_segments.py DESCRIPTION OUTPUT.cpp

Each field line is: REFERENCE TYPE VALUE... -- meaning
Types: u8, u16, u32 (big-endian numbers), ref (a memory reference, big-endian u32),
hex (bytes as one hexadecimal string), str:N (text padded with zeros to N bytes),
fill:N (N copies of one byte), reset (the master-reset table: blocks DEST:COUNT whose data
are the defaults found at DEST, so the table always restores what this file says).
A line "[eeprom]" switches to the EEPROM store, whose indices are not references.

Interface objects: "REF objects" places the records of the system interface objects from REF
on, "pool FIRST END" is the RO area for read-only property values, "object INDEX TYPE" starts
a record (its reference goes to 0x150 + 4 * INDEX, its type to 0x174 + 2 * INDEX), and each
"prop PID PDT MAX R/W FLAGS VALUE [we] [sec=OFF/ON] [dpt=MAIN.SUB]" adds an 18-byte property
descriptor. VALUE is @REF (value at a reference), ro:HEX (value bytes put into the pool),
type (the object's own type entry) or - (no value in memory: served by a handler).
Overlapping fields, fields outside their store and lines without a meaning are errors.
"""
import re
import sys

SEGMENTS = [
    # name, array, first reference, end reference, byte of an unset cell
    ("ro", "g_cVmmSegRo", 0x00100, 0x00D00, 0x00),
    ("rw_usr", "g_cVmmSegRwUser", 0x10000, 0x23400, 0x00),
    ("rw_sys", "g_cVmmSegRwSys", 0x23400, 0x27800, 0x00),
    ("ram", "g_cVmmSegRam", 0x31000, 0x35000, 0x00),
]
EEPROM = ("eeprom", "g_cVmmSegNvRam", 0, 512, 0xFF)


class Error(Exception):
    pass


def number(text):
    try:
        return int(text, 0)
    except ValueError:
        raise Error("not a number: %r" % text)


def be(value, width):
    if value < 0 or value >= 1 << (8 * width):
        raise Error("value 0x%X does not fit in %d bytes" % (value, width))
    return list(value.to_bytes(width, "big"))


class Store:
    def __init__(self, name, array, first, end, blank):
        self.name, self.array, self.first, self.end = name, array, first, end
        self.data = [blank] * (end - first)
        self.owner = [None] * (end - first)

    def holds(self, ref, size):
        return self.first <= ref and ref + size <= self.end

    def put(self, ref, data, line):
        for i, b in enumerate(data):
            pos = ref + i - self.first
            if self.owner[pos] is not None:
                raise Error("byte 0x%05X already set by line %d" % (ref + i, self.owner[pos]))
            self.owner[pos] = line
            self.data[pos] = b


def parse(path):
    stores = [Store(*s) for s in SEGMENTS]
    eeprom = Store(*EEPROM)
    in_eeprom = False
    resets = []
    objects = {"cursor": None, "pool": None, "list": []}
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    for nr, raw in enumerate(lines, 1):
        try:
            text = raw.strip()
            if not text or text.startswith("#"):
                continue
            if text == "[eeprom]":
                in_eeprom = True
                continue
            if "--" not in text:
                raise Error("field without a meaning (add '-- what it is')")
            body = text.split("--", 1)[0].strip()
            words = body.split()
            if words[0] == "pool":
                objects["pool"] = [number(words[1]), number(words[2])]
                continue
            if words[0] == "object":
                objects["list"].append({"index": number(words[1]), "type": number(words[2]), "props": [], "line": nr})
                continue
            if words[0] == "prop":
                if not objects["list"]:
                    raise Error("prop outside an object")
                objects["list"][-1]["props"].append((words[1:], nr))
                continue
            m = re.match(r'(\S+)\s+(\S+)\s*(.*)$', body)
            if not m:
                raise Error("expected REFERENCE TYPE VALUE")
            ref, kind, rest = number(m.group(1)), m.group(2), m.group(3).strip()
            if kind == "reset":
                resets.append((ref, rest.split(), nr))
                continue
            if kind == "objects":
                objects["cursor"] = ref
                continue
            data = value_bytes(kind, rest)
            if in_eeprom:
                target = eeprom if eeprom.holds(ref, len(data)) else None
            else:
                target = next((s for s in stores if s.holds(ref, len(data))), None)
            if target is None:
                raise Error("0x%05X + %d bytes lies in no single store" % (ref, len(data)))
            target.put(ref, data, nr)
        except Error as e:
            raise SystemExit("%s:%d: %s" % (path, nr, e))
    place_objects(objects, stores, path)
    for ref, blocks, nr in resets:
        try:
            table = be(len(blocks), 2)
            for block in blocks:
                dest, count = (number(x) for x in block.split(":"))
                src = next((s for s in stores if s.holds(dest, count)), None)
                if src is None or src.name == "ro" or src.name == "ram":
                    raise Error("reset block 0x%05X:%d is not in read-write memory" % (dest, count))
                table += be(dest, 4) + be(count, 2) + src.data[dest - src.first:dest - src.first + count]
            target = next((s for s in stores if s.holds(ref, len(table))), None)
            if target is None or target.name != "ro":
                raise Error("the master-reset table must lie in RO")
            target.put(ref, table, nr)
        except Error as e:
            raise SystemExit("%s:%d: %s" % (path, nr, e))
    return stores + [eeprom]


def place_objects(objects, stores, path):
    ro = stores[0]
    for obj in objects["list"]:
        nr = obj["line"]
        try:
            if objects["cursor"] is None or objects["pool"] is None:
                raise Error("objects need a placement line (REF objects) and a value pool")
            index, otype = obj["index"], obj["type"]
            record = [len(obj["props"])]
            for words, pnr in obj["props"]:
                nr = pnr
                record += descriptor(words, index, objects["pool"], ro, pnr)
            nr = obj["line"]
            ref = objects["cursor"]
            if not ro.holds(ref, len(record)):
                raise Error("object record does not fit into RO")
            ro.put(ref, record, nr)
            objects["cursor"] = ref + len(record)
            ro.put(0x150 + 4 * index, be(ref, 4), nr)
            ro.put(0x174 + 2 * index, be(otype, 2), nr)
        except Error as e:
            raise SystemExit("%s:%d: %s" % (path, nr, e))


def descriptor(words, index, pool, ro, nr):
    if len(words) < 6:
        raise Error("prop needs PID PDT MAX R/W FLAGS VALUE")
    pid, pdt, maximum = number(words[0]), number(words[1]), number(words[2])
    read, write = (number(x) for x in words[3].split("/"))
    flags, where = number(words[4]), words[5]
    we, sec, dpt = 0, (0x03FF, 0x00CC), (0, 0)
    for extra in words[6:]:
        if extra == "we":
            we = 0x80
        elif extra.startswith("sec="):
            sec = tuple(number(x) for x in extra[4:].split("/"))
        elif extra.startswith("dpt="):
            dpt = tuple(number(x) for x in extra[4:].split("."))
        else:
            raise Error("unknown prop option %r" % extra)
    if where == "-":
        value = 0
    elif where == "type":
        value = 0x174 + 2 * index
    elif where.startswith("@"):
        value = number(where[1:])
    elif where.startswith("ro:"):
        data = value_bytes("hex", where[3:])
        if pool[0] + len(data) > pool[1]:
            raise Error("the RO value pool is full")
        value = pool[0]
        ro.put(value, data, nr)
        pool[0] += len(data)
    else:
        raise Error("unknown value place %r" % where)
    if pid > 255 or pdt > 0x3F or read > 15 or write > 15:
        raise Error("PID, PDT or access level out of range")
    return ([pid, we | pdt] + be(maximum, 2) + [(read << 4) | write] + be(value, 4) + [flags] +
            be(dpt[0], 2) + be(dpt[1], 2) + be(sec[0], 2) + be(sec[1], 2))


def value_bytes(kind, rest):
    if kind in ("u8", "u16", "u32", "ref"):
        return be(number(rest), {"u8": 1, "u16": 2, "u32": 4, "ref": 4}[kind])
    if kind == "hex":
        digits = rest.replace(" ", "")
        if len(digits) % 2 or not re.fullmatch(r"[0-9A-Fa-f]*", digits) or not digits:
            raise Error("hex needs an even number of hexadecimal digits")
        return list(bytes.fromhex(digits))
    m = re.fullmatch(r"(str|fill):(\d+)", kind)
    if m and m.group(1) == "str":
        size = int(m.group(2))
        s = re.fullmatch(r'"(.*)"', rest)
        if not s:
            raise Error("str needs a quoted text")
        text = s.group(1).encode("ascii")
        if len(text) > size:
            raise Error("text longer than %d bytes" % size)
        return list(text) + [0] * (size - len(text))
    if m and m.group(1) == "fill":
        return be(number(rest), 1) * int(m.group(2))
    raise Error("unknown type %r" % kind)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    stores = parse(sys.argv[1])
    out = ["// Generated from the device memory description; do not edit.",
           '#include "VmmSeg.h"', ""]
    for s in stores:
        out.append("extern const std::uint8_t %s[%d] = {" % (s.array, len(s.data)))
        for i in range(0, len(s.data), 16):
            out.append("    " + " ".join("0x%02X," % b for b in s.data[i:i + 16]))
        out.append("};")
        out.append("")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
