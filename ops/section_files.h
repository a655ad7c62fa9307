// section_files: the forms a section's bytes take in a file, for the window
// and orvel-eep alike. The data field's hex text (read through hex_text's
// parse, lower case taken as the upper-casing field takes it), raw binary,
// Intel HEX and Motorola S-record, the last two with their records at the
// section's own address so that srec_cat, hex editors and flash tools read
// and write them. Parsing is strict: a checksum, a count, a gap or an overlap
// that does not fit is refused with the line and column where it shows, never
// guessed around. No state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class FileFormat { Hex, Binary, Ihex, Srec };

// "hex", "binary", "ihex", "srec"; false for any other name.
bool ParseFormatName(std::string_view name, FileFormat* format);
const char* FormatName(FileFormat format);
// The file name ending a backup gives a section in this format: ".hex", ".bin", ".ihx", ".srec".
const char* FormatExtension(FileFormat format);

// What a section file holds.
struct SectionImage {
  std::string bytes;
  bool hasAddress = false;  // Intel HEX and S-record: the records say where the bytes go
  uint32_t address = 0;     // the lowest address of the records' data
};

// Where and why a file was refused; line and column count from 1.
struct ParseProblem {
  int line = 0;
  int column = 0;
  std::string what;
};

// Parses a file's contents; false with *problem set.
bool ParseSectionFile(FileFormat format, std::string_view text, SectionImage* image, ParseProblem* problem);

// Whether the format can place size bytes at address (records end below 4 GiB).
bool RecordsCanHold(FileFormat format, uint32_t address, size_t size);

// The file for a section's bytes (records at address, which RecordsCanHold).
std::string FormatSectionFile(FileFormat format, const std::string& bytes, uint32_t address, int section);

// "Wrong data in FILE at line L, column C: WHAT".
std::string WrongDataText(const std::string& file, const ParseProblem& problem);
