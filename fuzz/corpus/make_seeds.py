#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzers into fuzz/corpus/<target>/.

The seeds are the known-good frames of the protocol, answers as the unit
builds them, and dump texts as the tool shows them, each in the input layout
of its fuzzer. Run again after changing a layout; the output is committed.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def checksum(frame):
    return (-sum(frame[1:-1])) & 0xFF


def seal(body_and_head):
    frame = bytearray(body_and_head)
    frame[-1] = checksum(frame)
    return bytes(frame)


def h(text):
    return bytes.fromhex(text)


INFO_1 = h("AA 03 00 0B 00 0B 00 0A 00 27 27 06 02 03 01 83")
COMMIT_1 = h("AA 03 00 0C 00 0C 00 0A 00 27 27 06 02 05 01 01 7E")
READ_16 = h("AA 03 00 12 00 12 00 0A 00 27 27 06 02 01 27 01 00 00 12 34 00 10 FA")
WRITE_2 = h("AA 03 00 14 00 14 00 0A 00 27 27 06 02 01 00 02 00 00 12 34 00 02 5D CD 00")
# The unit's answers: routing swapped, length field, checksum.
SHORT_ANSWER = seal(h("AA 03 00 09 00 00 00 27 00 0A 27 06 02 00"))
INFO_ANSWER = seal(bytes([0xAA, 0x03, 0x00, 0x19, 0, 0, 0x00, 0x27, 0x00, 0x0A, 0x27, 0x06, 0x02,
                          0x43, 0x01, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0x00, 0x10, 0, 0]))
READ_ANSWER = seal(bytes([0xAA, 0x03, 0x00, 0x19, 0, 0, 0x00, 0x27, 0x00, 0x0A, 0x27, 0x06, 0x02])
                   + bytes(range(16)) + b"\0")


def dump(data):
    out = []
    for i, b in enumerate(data):
        out.append("%02X" % b)
        out.append("\r\n" if i % 16 == 15 else " ")
    return "".join(out).encode()


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    assert len(INFO_ANSWER) == 30 and len(READ_ANSWER) == 30 and len(SHORT_ANSWER) == 14
    for frame in (INFO_1, COMMIT_1, READ_16, WRITE_2):
        assert checksum(frame) == frame[-1]

    # fuzz_hex_text: capacity (2 bytes, little-endian), then the text.
    cap = lambda n: bytes([n & 0xFF, n >> 8])
    write("fuzz_hex_text", "dump_17", cap(1024) + dump(bytes(range(17))))
    write("fuzz_hex_text", "dump_16_into_8", cap(8) + dump(bytes(range(0xF0, 0x100))))
    write("fuzz_hex_text", "spaced", cap(16) + b"0A 1B\r\nFF")
    write("fuzz_hex_text", "split_pair", cap(16) + b"A\r\nB")
    write("fuzz_hex_text", "lower_case", cap(16) + b"0a")
    write("fuzz_hex_text", "odd", cap(16) + b"ABC")

    # fuzz_frame: the bytes are the answer and the builders' parameters.
    for name, frame in (("info_request", INFO_1), ("commit_request", COMMIT_1),
                        ("read_request", READ_16), ("write_request", WRITE_2),
                        ("short_answer", SHORT_ANSWER), ("info_answer", INFO_ANSWER),
                        ("read_answer", READ_ANSWER)):
        write("fuzz_frame", name, frame)

    # fuzz_sim_input: fault, argument, flags, cut, then the line stream.
    head = lambda fault=0, arg=0, flags=0, cut=128: bytes([fault, arg, flags, cut])
    write("fuzz_sim_input", "info_request", head() + INFO_1)
    write("fuzz_sim_input", "read_request", head() + READ_16)
    write("fuzz_sim_input", "write_then_commit", head(cut=40) + WRITE_2 + COMMIT_1)
    write("fuzz_sim_input", "noise_then_frames", head(6, 3, 2) + b"\x00\x55\xFF" + INFO_1 + READ_16)
    write("fuzz_sim_input", "wake_reply", head(flags=1) + b"\x4F" + INFO_1)


if __name__ == "__main__":
    main()
