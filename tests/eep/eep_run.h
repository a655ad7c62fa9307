// Runs orvel-eep in-process (EepMain) with its output caught, and reads
// what a backup directory holds.
#pragma once

#include <string>
#include <vector>

#include "ops/manifest.h"

namespace eeptest {

struct Run {
  int code = -1;
  std::string out;  // standard output
  std::string err;  // standard error (messages, progress lines, trace)
};

// EepMain with argv[0] "orvel-eep" and these arguments.
Run RunEep(const std::vector<std::string>& args);

// A fresh empty directory under the test's temporary directory.
std::string FreshDirectory(const std::string& name);

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

// The manifest of a backup directory; fails the test if it does not parse.
Manifest ReadManifest(const std::string& dir);

}  // namespace eeptest
