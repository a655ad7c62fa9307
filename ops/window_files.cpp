#include "ops/window_files.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "ops/files.h"
#include "ops/manifest.h"
#include "ops/section_operations.h"

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string Address32(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", address);
  return text;
}

bool Refuse(FileRefusal* why, const char* text, std::string detail) {
  *why = {text, std::move(detail)};
  return false;
}

const char* const CannotOpen = "Cannot open the file";
const char* const CannotSave = "Cannot save the file";

}  // namespace

FileFormat FormatOfFileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string name = Lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  if (extension == ".bin") return FileFormat::Binary;
  if (extension == ".ihx" || extension == ".ihex") return FileFormat::Ihex;
  for (const char* s : {".srec", ".s19", ".s28", ".s37", ".mot"}) {
    if (extension == s) return FileFormat::Srec;
  }
  return FileFormat::Hex;
}

bool OpenSectionFile(const std::string& path, FileFormat format, const KnownAddress& known, std::string* bytes,
                     FileRefusal* why) {
  std::string contents, error;
  if (!files::ReadPath(path, files::MaxFileBytes, &contents, &error)) return Refuse(why, CannotOpen, error);
  SectionImage image;
  ParseProblem problem;
  if (!ParseSectionFile(format, contents, &image, &problem)) {
    const std::string where =
        problem.line > 0 ? ", line " + std::to_string(problem.line) + ", column " + std::to_string(problem.column) : "";
    return Refuse(why, FailureMessage(OperationFailure::WrongData), path + where + ": " + problem.what);
  }
  if (image.hasAddress && known.known && image.address != known.address) {
    return Refuse(why, FailureMessage(OperationFailure::WrongData),
                  path + ": its records start at " + Address32(image.address) + ", " + known.source + " is at " +
                      Address32(known.address));
  }
  *bytes = std::move(image.bytes);
  return true;
}

bool OpenBackupSection(const std::string& directory, int section, const KnownAddress& known, std::string* bytes,
                       FileRefusal* why) {
  std::string error, text;
  const int fd = files::OpenDirectory(directory, false, &error);
  if (fd < 0) return Refuse(why, CannotOpen, error);
  Manifest manifest;
  const bool read = files::ReadInDirectory(fd, ManifestName, files::MaxFileBytes, &text, &error) &&
                    ParseManifest(text, &manifest, &error);
  if (!read) {
    close(fd);
    return Refuse(why, CannotOpen, directory + "/" + ManifestName + ": " + error);
  }
  const ManifestSection* entry = nullptr;
  for (const ManifestSection& s : manifest.sections) {
    if (s.number == section) entry = &s;
  }
  std::string detail;
  if (!entry) {
    detail = directory + ": the backup holds no section " + std::to_string(section);
  } else if (entry->status != ManifestSection::Status::Saved) {
    detail = directory + ": section " + std::to_string(section) + " was not saved (" + entry->message + ")";
  } else if (known.known && entry->address != known.address) {
    detail = directory + ": section " + std::to_string(section) + " was at " + Address32(entry->address) +
             " at backup time, " + known.source + " is at " + Address32(known.address);
  } else if (!LoadSavedSection(fd, directory, *entry, bytes, &error)) {
    detail = error;
  }
  close(fd);
  if (detail.empty()) return true;
  return Refuse(why, CannotOpen, detail);
}

std::string CompareSectionBytes(const std::string& field, const std::string& file, int* differing) {
  std::string lines;
  char line[96];
  if (field.size() != file.size()) {
    std::snprintf(line, sizeof line, "the file holds %zu bytes, the field %zu\n", file.size(), field.size());
    lines += line;
  }
  *differing = 0;
  const size_t common = std::min(field.size(), file.size());
  for (size_t i = 1; i < common; ++i) {
    if (field[i] == file[i]) continue;
    ++*differing;
    std::snprintf(line, sizeof line, "offset 0x%04zX: file %02X, field %02X\n", i, static_cast<uint8_t>(file[i]),
                  static_cast<uint8_t>(field[i]));
    lines += line;
  }
  if (common > 0 && field[0] != file[0]) {
    std::snprintf(line, sizeof line, "byte 0: file %02X, field %02X (its slot carries the checksum)\n",
                  static_cast<uint8_t>(file[0]), static_cast<uint8_t>(field[0]));
    lines += line;
  }
  return lines;
}

bool SaveSectionFile(const std::string& path, FileFormat format, const std::string& bytes, uint32_t address,
                     int section, FileRefusal* why) {
  if (!RecordsCanHold(format, address, bytes.size())) {
    return Refuse(why, CannotSave, path + ": records at " + Address32(address) + " would run past 4 GiB");
  }
  std::string error;
  if (!files::WritePath(path, FormatSectionFile(format, bytes, address, section), &error)) {
    return Refuse(why, CannotSave, error);
  }
  return true;
}
