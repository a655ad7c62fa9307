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

    # fuzz_exchange: op, a, b, abort, then chunks (when, delay, length, bytes);
    # when & 15: after which request (0: from the start), 16: endless, 32: hang-up.
    def run(op, a=1, b=0, abort=0):
        return bytes([op, a, b, abort])

    def chunk(after, data, delay=1, endless=False, hang_up=False):
        when = after | (16 if endless else 0) | (32 if hang_up else 0)
        return bytes([when, delay, len(data)]) + data

    info, read, short = INFO_ANSWER, READ_ANSWER, SHORT_ANSWER
    wake_tail = bytes([0x4F]) + b"ORVEL SIM 001"
    exchange = {
        "info": run(0) + chunk(1, info),
        "read_16": run(1, 0, 16) + chunk(1, read),
        "write_16": run(2, 0, 16) + chunk(1, short),
        "commit": run(3) + chunk(1, short),
        "wake_up": run(4) + chunk(0, b"\x00\xFF", delay=5) + chunk(1, wake_tail),
        "wake_up_aborted": run(4, abort=10) + chunk(0, b"\x12\x4F", delay=5),
        "read_sequence": run(5) + chunk(1, info) + chunk(2, read),
        "write_sequence": run(6) + chunk(1, info) + chunk(2, short) + chunk(3, short),
        "info_twice": run(5) + chunk(1, info + info) + chunk(2, read),
        "write_answered_twice": run(6) + chunk(1, info) + chunk(2, short + short),
        "info_then_two_short": run(6) + chunk(1, info + short + short),
        "trailing_byte": run(6) + chunk(1, info) + chunk(2, short + b"\x42") + chunk(3, short),
        "slow_repeat": run(6) + chunk(1, info) + chunk(2, short) + chunk(2, short, delay=30),
        "repeat_on_the_way": run(6) + chunk(1, info) + chunk(1, info, delay=2) + chunk(2, short)
                             + chunk(3, short),
        "endless_noise": run(0) + chunk(0, b"\x55\xAA\x03\x00", delay=0, endless=True),
        "hang_up": run(5) + chunk(1, info[:10], hang_up=True),
        "oversize_read": run(1, 0x0F, 0xF3) + chunk(1, read),
        "bad_then_good": run(0) + chunk(1, info[:-1] + b"\x00") + chunk(2, info) + chunk(3, info),
        # The info answer again, after the read request: a repeat, not the data.
        "info_repeated_late": run(5) + chunk(1, info) + chunk(2, info) + chunk(2, read, delay=5)
                              + chunk(3, read),
        "write_repeated_late": run(6) + chunk(1, info) + chunk(2, short) + chunk(2, short, delay=45)
                               + chunk(3, short),
        # Aborts: during a long write's wire time, in the last retry wait, in the commit's wait.
        "abort_during_a_long_write": run(2, 0x03, 0xE9, abort=2) + chunk(1, short),
        "abort_in_the_last_retry_wait": run(0, abort=255) + chunk(1, info[:-1] + b"\x00")
                                        + chunk(2, info[:-1] + b"\x00") + chunk(3, info[:-1] + b"\x00"),
        "abort_in_the_commit_wait": run(3, abort=50),
        # The line hangs up 100 ms into the retry wait.
        "hang_up_in_the_retry_wait": run(0) + chunk(1, info[:-1] + b"\x00") + chunk(1, b"", delay=100, hang_up=True),
    }
    for name, data in exchange.items():
        write("fuzz_exchange", name, data)

    # fuzz_manifest: the text of DIR/manifest.json.
    saved = ('{"section": 1, "status": "saved", "address": "0x00001000", "size": 16, '
             '"sha256": "' + "ab" * 32 + '", "file": "section-001.hex", "time": "2024-05-01T12:00:01Z"}')
    silent = ('{"section": 5, "status": "unanswered", "message": "Error reading section params", '
              '"time": "2024-05-01T12:00:08Z"}')
    def manifest(sections, device="/dev/ttyS0"):
        return ('{\n  "format": "orvel-eep backup 1",\n  "version": "0.1.0",\n  "port": "COM1",\n'
                '  "device": "' + device + '",\n  "requested": "1-5",\n  "started": "2024-05-01T12:00:00Z",\n'
                '  "complete": true,\n  "sections": [' + ",\n    ".join(sections) + ']\n}\n').encode()
    write("fuzz_manifest", "saved_and_unanswered", manifest([saved, silent]))
    write("fuzz_manifest", "no_sections", manifest([]))
    write("fuzz_manifest", "utf8_device", manifest([saved], "./ger\u00e4t"))
    write("fuzz_manifest", "duplicate_key", b'{"format": 1, "format": 2}')

    # fuzz_section_list: the text after --sections.
    for name, text in (("default", b"1-255"), ("mixed", b"1-4,9,200-210"), ("overlap", b"9,1,3-4,4"),
                       ("refused", b"0-3")):
        write("fuzz_section_list", name, text)


if __name__ == "__main__":
    main()
