"""Section tables in orvel-unit-sim's text form ('section NUMBER ADDRESS-HEX',
then the bytes in hex), so that a case knows what the unit holds before and
after."""

import copy


class Section:
    def __init__(self, address, data):
        self.address, self.data = address, bytes(data)


def pattern(seed, size):
    """Bytes no shift or repeat of another section's could pass for; byte 0 is 0,
    since a write puts its checksum there."""
    state, out = seed * 2654435761 & 0xFFFFFFFF, [0]
    for _ in range(size - 1):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out.append(state >> 24)
    return bytes(out)


_DEFAULT = {1: Section(0x00001000, pattern(1, 16)), 2: Section(0x00001100, pattern(2, 64)),
            3: Section(0x00001200, pattern(3, 256)), 4: Section(0xA1001400, pattern(4, 1024))}


def default():
    return copy.deepcopy(_DEFAULT)


def hex_text(data):
    return "".join(" ".join(f"{b:02X}" for b in data[i:i + 16]) + "\n" for i in range(0, len(data), 16))


def save(path, table):
    with open(path, "w") as f:
        for number, section in sorted(table.items()):
            f.write(f"section {number} {section.address:08X}\n{hex_text(section.data)}")


def load(path):
    table, number, address, data = {}, None, 0, []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "section":
                if number is not None:
                    table[number] = Section(address, data)
                number, address, data = int(words[1]), int(words[2], 16), []
            else:
                data += [int(w, 16) for w in words]
    if number is not None:
        table[number] = Section(address, data)
    return table
