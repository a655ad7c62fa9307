// window_files: section files as the window opens and saves them, through
// the readers and writers orvel-eep uses (ops/section_files.h) with the same
// strict checks, and a backup's section through its manifest with its
// SHA-256 checked (ops/manifest.h). Nothing here touches the line. Each
// refusal is one fixed text for the box and one line of detail that names
// the file and, for a parse, its line and column. No state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ops/section_files.h"

// Why a file was not taken or not written.
struct FileRefusal {
  std::string text;    // the box's text: "Wrong data", "Cannot open the file", ...
  std::string detail;  // the line under it
};

// Where the section lives, when this process knows it from a read.
struct KnownAddress {
  bool known = false;
  uint32_t address = 0;
  std::string source;  // "section 3 as read at 12:34:56"
};

// The format a file's name gives: .bin binary, .ihx / .ihex Intel HEX,
// .srec / .s19 / .s28 / .s37 / .mot S-record, and hex text for .hex and any
// other name, as orvel-eep takes a file without --format.
FileFormat FormatOfFileName(std::string_view path);

// The file at path read as format; records at another address than a
// known one are refused. False with *why.
bool OpenSectionFile(const std::string& path, FileFormat format, const KnownAddress& known, std::string* bytes,
                     FileRefusal* why);

// Section `section` of the backup in directory, through its manifest, its
// manifest address checked against a known one. False with *why.
bool OpenBackupSection(const std::string& directory, int section, const KnownAddress& known, std::string* bytes,
                       FileRefusal* why);

// The offsets (1..n-1) where the field's bytes and a file's differ, one line
// each as orvel-eep verify lists them ("offset 0x0003: file 5A, field 12"),
// after a line on sizes that differ and before one on byte 0, whose slot
// carries the checksum. *differing: the offsets listed.
std::string CompareSectionBytes(const std::string& field, const std::string& file, int* differing);

// Writes bytes to path as format, with the records at address, exactly as
// orvel-eep read writes the section; replaced whole (atomically). False with *why.
bool SaveSectionFile(const std::string& path, FileFormat format, const std::string& bytes, uint32_t address,
                     int section, FileRefusal* why);
