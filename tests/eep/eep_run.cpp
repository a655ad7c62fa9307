/*
 * Calls the tool's entry point inside the test process and hands back its exit code with what it
 * printed. The progress streams are pointed at two temporary files for the length of the call,
 * then back at stdout and stderr before those files are read and closed. Helpers for fresh
 * directories and whole files serve the tests, and the manifest reader builds on them.
 */
#include "tests/eep/eep_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "eep/eep.h"
#include "eep/progress.h"

namespace eeptest {
namespace {

// Takes over f and closes it, which also removes a tmpfile.
std::string Contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  std::fclose(f);
  return text;
}

}  // namespace

Run RunEep(const std::vector<std::string>& args) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  progress::SetStreams(out, err);
  std::vector<std::string> words{"orvel-eep"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into words, which must not grow from here on.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Run run;
  run.code = EepMain(static_cast<int>(words.size()), argv.data());
  progress::SetStreams(stdout, stderr);
  run.out = Contents(out);
  run.err = Contents(err);
  return run;
}

std::string FreshDirectory(const std::string& name) {
  static int count = 0;
  const std::string dir =
      testing::TempDir() + "/eep_" + name + "_" + std::to_string(getpid()) + "_" + std::to_string(++count);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Manifest ReadManifest(const std::string& dir) {
  Manifest m;
  std::string error;
  EXPECT_TRUE(ParseManifest(ReadText(dir + "/" + ManifestName), &m, &error)) << error;
  return m;
}

}  // namespace eeptest
