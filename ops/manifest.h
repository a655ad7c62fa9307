// manifest: DIR/manifest.json of a backup, written by orvel-eep after every
// section so that an interrupted backup still says what it holds, and read
// back (by orvel-eep and the window) strictly: anything that is not exactly
// this format is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ops/section_files.h"

constexpr const char* ManifestName = "manifest.json";
constexpr const char* ManifestFormat = "orvel-eep backup 1";

// One requested section and what the backup got from it.
struct ManifestSection {
  enum class Status { Saved, Unanswered, Failed };
  // How an unanswered section was found silent: the full retry policy (a
  // --sections backup, and every backup whose manifest does not say), or
  // one probe (the probe pass of a backup without --sections).
  enum class Judged { FullRetries, OneProbe };
  int number = 0;  // 1..255
  Status status = Status::Saved;
  Judged judged = Judged::FullRetries;  // Unanswered only
  uint32_t address = 0;                 // Saved only
  int size = 0;                         // Saved only: 1..1024 bytes
  std::string sha256;                   // Saved only: of the section's bytes, 64 lower-case hex digits
  std::string file;                     // Saved only: a plain name inside the backup directory
  FileFormat format = FileFormat::Hex;  // Saved only: the form of the file ("hex" when the key is absent)
  std::string time;                     // when the section was done, UTC
  std::string message;                  // Unanswered, Failed: the message the operator saw
};

struct Manifest {
  std::string version;                    // of the tool that made the backup
  std::string port;                       // "COM1".."COM4" or the device path given
  std::string device;                     // the device path behind it
  std::string requested;                  // the --sections list as given
  std::string started;                    // UTC
  bool complete = false;                  // a section saved, and every requested one saved or unanswered
  std::vector<ManifestSection> sections;  // ascending by number
};

// The manifest as JSON text (ends in a line break).
std::string ManifestJson(const Manifest& manifest);

// Reads and checks a manifest; false with a message on anything malformed.
bool ParseManifest(std::string_view text, Manifest* manifest, std::string* error);

// "saved", "unanswered", "failed".
const char* StatusName(ManifestSection::Status status);

// The bytes of a saved section of the backup open as dirFd (dir names it in
// messages): its file read and parsed strictly, its size, its records'
// address and its SHA-256 checked against the entry. False with *error (one
// line naming the section and the file) on any disagreement.
bool LoadSavedSection(int dirFd, const std::string& dir, const ManifestSection& entry, std::string* bytes,
                      std::string* error);

// "full retries", "one probe".
const char* JudgedName(ManifestSection::Judged judged);

// The current time as 2024-05-01T12:34:56Z.
std::string UtcNow();
