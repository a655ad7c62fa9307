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

// How the format is called in a message: "hex text", "raw bytes", "Intel HEX", "S-records".
const char* FormatTitle(FileFormat format);

// Where and why a file was refused; line and column count from 1 (0: the
// reason concerns the whole file).
struct ParseProblem {
  int line = 0;
  int column = 0;
  std::string what;
};

// The format a file's contents show by their first character after white
// space: ':' Intel HEX, 'S' and a digit an S-record, nothing but hex digits
// and white space hex text. False for anything else: raw bytes are never
// guessed.
bool DetectSectionFormat(std::string_view text, FileFormat* format);

// The format a file name's ending claims: .hex hex text, .bin raw bytes,
// .ihx/.ihex Intel HEX, .srec/.s19/.s28/.s37/.mot S-records (any case);
// false when it claims none.
bool FormatOfFileName(std::string_view name, FileFormat* format);

// The format a file is read in when none is named, and how it was chosen.
struct FormatChoice {
  FileFormat format = FileFormat::Hex;
  std::string how;  // for a refusal's message: "read as Intel HEX: it begins with ':'; ..."
};

// For a file read without a named format: the format its contents show,
// else the one its name claims. False with *problem when the name's ending
// and the contents disagree, when the name claims raw bytes (read only when
// named), or when the contents are none of the text formats.
bool ChooseSectionFormat(std::string_view name, std::string_view text, FormatChoice* choice, ParseProblem* problem);

// What a section file holds.
struct SectionImage {
  std::string bytes;
  bool hasAddress = false;  // Intel HEX and S-record: the records say where the bytes go
  uint32_t address = 0;     // the lowest address of the records' data
};

// Parses a file's contents; false with *problem set.
bool ParseSectionFile(FileFormat format, std::string_view text, SectionImage* image, ParseProblem* problem);

// Whether the format can place size bytes at address (records end below 4 GiB).
bool RecordsCanHold(FileFormat format, uint32_t address, size_t size);

// The file for a section's bytes (records at address, which RecordsCanHold).
std::string FormatSectionFile(FileFormat format, const std::string& bytes, uint32_t address, int section);

// Where a problem is, as compilers and editors write it: "FILE:LINE:COLUMN",
// or "FILE" for a problem of the whole file.
std::string FileLocation(const std::string& file, const ParseProblem& problem);

// "Wrong data in FILE at line L, column C: WHAT" ("Wrong data in FILE: WHAT" for the whole file).
std::string WrongDataText(const std::string& file, const ParseProblem& problem);
