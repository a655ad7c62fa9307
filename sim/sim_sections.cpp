// The built-in section table and the text form of a section table.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/sim_frame.h"
#include "sim/unit_sim.h"

namespace unitsim {

// ---- Built-in table ----

namespace {

// Byte 0 is 0 in every built-in section: the tool always writes byte 0 as 0,
// so a read-edit-write round trip leaves an untouched section as it was.
Section PatternSection(uint8_t number, uint32_t address, size_t size) {
  Section section;
  section.address = address;
  section.bytes.resize(size);
  // The cast keeps the low 8 bits, so the pattern wraps: in section 2, byte 5 is 0x25, while in
  // section 3, byte 0xD0 is 0x30 + 0xD0 = 0x100, stored as 0x00. In section 4 it repeats after 256
  // bytes.
  for (size_t i = 1; i < size; ++i) section.bytes[i] = static_cast<uint8_t>(number * 0x10 + i);
  return section;
}

}  // namespace

std::map<uint8_t, Section> DefaultSections() {
  std::map<uint8_t, Section> sections;
  sections[1] = PatternSection(1, 0x00001000, 16);
  sections[2] = PatternSection(2, 0x00001100, 64);
  sections[3] = PatternSection(3, 0x00001200, 256);
  // A top address byte that only the section-info answer carries: the
  // tool sends the low 24 bits, and the unit must still find the section.
  sections[4] = PatternSection(4, 0xA1001400, 1024);
  return sections;
}

// ---- Text form ----

namespace {

// Accepts a word only if all of it is a number no greater than max. *value may already be
// overwritten when the result is false, so callers use it only after true.
bool ParseNumber(const std::string& word, int base, unsigned long max, unsigned long* value) {
  if (word.empty()) return false;
  size_t used = 0;
  try {
    *value = std::stoul(word, &used, base);
  } catch (...) {
    // stoul throws both when there are no digits and when the number does not fit an unsigned
    // long.
    return false;
  }
  // stoul stops quietly at the first foreign character: "12x" gives 12 with used at 2 of 3. It
  // also takes a sign and wraps "-1" to a huge value, hence the test of the first character.
  return used == word.size() && *value <= max && word[0] != '-' && word[0] != '+';
}

bool ParseHexByte(const std::string& word, uint8_t* byte) {
  unsigned long value = 0;
  // Exactly two digits, so that bytes run together, such as "0011", are refused instead of read as
  // one value.
  if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
      !std::isxdigit(static_cast<unsigned char>(word[1])) || !ParseNumber(word, 16, 0xFF, &value))
    return false;
  *byte = static_cast<uint8_t>(value);
  return true;
}

std::string LineError(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

// Reads "section NUMBER ADDRESS" and sets *number and the new section's address.
bool ParseSectionHeader(std::istringstream& words, std::map<uint8_t, Section>* sections, uint8_t* number,
                        std::string* problem) {
  std::string numberWord, addressWord;
  // The stream holds one line only, so number and address must follow on the same line. A missing
  // word stays empty, which ParseNumber refuses.
  words >> numberWord >> addressWord;
  unsigned long value = 0, address = 0;
  if (!ParseNumber(numberWord, 10, 255, &value) || value == 0) {
    *problem = "section number must be 1 to 255, got '" + numberWord + "'";
    return false;
  }
  if (!ParseNumber(addressWord, 16, 0xFFFFFFFFul, &address)) {
    *problem = "section address must be hexadecimal, got '" + addressWord + "'";
    return false;
  }
  *number = static_cast<uint8_t>(value);
  // Must come before the operator[] below, which would create the entry.
  if (sections->count(*number)) {
    *problem = "section " + numberWord + " appears twice";
    return false;
  }
  (*sections)[*number].address = static_cast<uint32_t>(address);
  return true;
}

}  // namespace

bool LoadSections(const std::string& path, std::map<uint8_t, Section>* sections, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::map<uint8_t, Section> loaded;
  // Outlives the line loop, so bytes on later lines still go to the last header's section. Adding
  // sections does not invalidate it, because std::map never moves its elements.
  Section* current = nullptr;
  std::string text, problem;
  for (int line = 1; std::getline(in, text); ++line) {
    // Without a '#', find gives npos and substr keeps the whole line.
    text = text.substr(0, text.find('#'));
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
      if (word == "section") {
        uint8_t number = 0;
        if (!ParseSectionHeader(words, &loaded, &number, &problem)) {
          *error = LineError(line, problem);
          return false;
        }
        current = &loaded[number];
        continue;
      }
      uint8_t byte = 0;
      if (!current) {
        *error = LineError(line, "data before the first 'section' line");
        return false;
      }
      if (!ParseHexByte(word, &byte)) {
        *error = LineError(line, "expected a hexadecimal byte such as 0F, got '" + word + "'");
        return false;
      }
      // Serve announces the size as 16 bits; 65536 bytes would be announced as 0.
      if (current->bytes.size() == 0xFFFF) {
        *error = LineError(line, "a section holds at most 65535 bytes");
        return false;
      }
      current->bytes.push_back(byte);
    }
  }
  *sections = std::move(loaded);
  return true;
}

bool SaveSections(const std::string& path, const std::map<uint8_t, Section>& sections) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return false;
  out << "# orvel-unit-sim sections: 'section NUMBER ADDRESS-HEX', then its bytes in hex\n";
  for (const auto& [number, section] : sections) {
    char header[48];
    std::snprintf(header, sizeof header, "section %u %08X\n", static_cast<unsigned>(number),
                  static_cast<unsigned>(section.address));
    out << header;
    for (size_t i = 0; i < section.bytes.size(); i += 16) {
      size_t n = std::min<size_t>(16, section.bytes.size() - i);
      out << HexBytes(section.bytes.data() + i, n) << '\n';
    }
  }
  // Pushes buffered text out now, so that a failed write, as on a full disk, shows in the returned
  // stream state.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace unitsim
