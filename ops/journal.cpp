#include "ops/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ops/files.h"
#include "ops/sha256.h"

int (*JournalSync)(int fd) = fdatasync;

namespace {

using Json = nlohmann::ordered_json;  // fields in the order written: id and time first

// ---- Module state ----

std::mutex Lock;  // the worker appends, a tool's main thread reads
std::string Program = "orvel-service";
JournalMode Mode = JournalMode::BestEffort;
size_t FileLimit = JournalFileLimit;
int KeptFiles = JournalKeptFiles;
bool Warned = false;
// Id of the record the next write undoes, 0 for none; set by SetNextWriteUndoes and used up by
// JournalBegin.
long NextUndoes = 0;

constexpr const char* DirectoryName = "orvel-service";
constexpr const char* CurrentName = "journal.jsonl";
constexpr size_t TailBytes = 64 * 1024;  // where the last id is looked for first
constexpr size_t ReadLimit = 64u << 20;  // no file is read beyond this
constexpr auto LockPollInterval = std::chrono::milliseconds(5);

std::string SystemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Index 0 is the file being appended to; higher numbers are older.
std::string FileName(int index) { return index == 0 ? CurrentName : "journal." + std::to_string(index) + ".jsonl"; }

std::string UtcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[80];
  // tm counts years from 1900 and months from 0. Milliseconds are cut, not rounded: 7,900,000 ns
  // prints as .007.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  return text;
}

std::string Hex(const std::string& bytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    text += Digits[b >> 4];
    text += Digits[b & 0x0F];
  }
  return text;
}

// Reverses Hex and takes its lower-case digits alone, so "0a" gives byte 10 while "0A" is refused.
// On false, bytes may hold a part of the result.
bool Unhex(const std::string& text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    *bytes += static_cast<char>(high << 4 | low);
  }
  return true;
}

// ---- The directory ----

// Opens our directory, made if missing, refusing a symlink, another user's
// directory or anything not a directory; a mode wider than 0700 is narrowed.
int OpenDirectory(std::string* why) {
  const std::string base = files::UserDirectory("XDG_STATE_HOME", ".local/state");
  if (base.empty()) {
    *why = "no home directory is known";
    return -1;
  }
  if (!files::MakeDirectories(base + "/" + DirectoryName, why)) return -1;
  const std::string path = base + "/" + DirectoryName;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP || errno == ENOTDIR ? path + " is not a directory (a symlink is not taken)"
                                              : SystemError("cannot open " + path, errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    *why = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    close(fd);
    return -1;
  }
  if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    *why = SystemError("cannot make " + path + " private (mode 0700)", errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Opens name in dir, never through a symlink, and checks it is our regular file.
int OpenFileIn(int dir, const std::string& name, int flags, std::string* why) {
  const int fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = errno == ELOOP ? name + " is a symlink; it is not followed" : SystemError("cannot open " + name, errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    *why = name + " is not a regular file of this user";
    close(fd);
    return -1;
  }
  if (st.st_nlink > 1) {
    *why = name + " has " + std::to_string(st.st_nlink) + " links; a journal file with more than one is not taken";
    close(fd);
    return -1;
  }
  if ((st.st_mode & 07777) != 0600 && (flags & O_ACCMODE) != O_RDONLY) fchmod(fd, 0600);
  return fd;
}

// ---- Appending ----

// flock(fd, operation), waiting for another program's append at most
// JournalLockWaitMs, and not past aborted() turning true.
bool LockWithin(int fd, int operation, bool (*aborted)(), std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(JournalLockWaitMs);
  while (flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *why = SystemError("cannot lock the journal", errno);
      return false;
    }
    if (aborted && aborted()) {
      *why = "the wait for the journal's lock was aborted";
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *why = "the journal is locked by another program, which did not let go within " +
             std::to_string(JournalLockWaitMs / 1000) + " s";
      return false;
    }
    std::this_thread::sleep_for(LockPollInterval);
  }
  return true;
}

// The directory, held exclusively for one append (and the rotation before it).
struct LockedDirectory {
  int fd = -1;
  ~LockedDirectory() {
    if (fd >= 0) close(fd);  // releases the lock
  }
  bool Open(std::string* why, bool (*aborted)() = nullptr) {
    fd = OpenDirectory(why);
    return fd >= 0 && LockWithin(fd, LOCK_EX, aborted, why);
  }
};

// Closes its descriptor at the end of the scope, so the early returns of its users leak nothing.
struct FileFd {
  int fd = -1;
  ~FileFd() {
    if (fd >= 0) close(fd);
  }
};

// The id of the last record before a write among the complete lines of
// text, looked for from the end: ids are handed out under the lock, so it
// is the largest (an outcome after it may carry an older id).
long LastRecordId(const std::string& text) {
  // Starting at the last newline leaves out a torn piece behind it: in "A\nB\nC" the first line
  // looked at is B.
  size_t end = text.rfind('\n');
  while (end != std::string::npos && end > 0) {
    const size_t start = text.rfind('\n', end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    const Json line =
        Json::parse(text.begin() + static_cast<long>(from), text.begin() + static_cast<long>(end), nullptr, false);
    // The field "written" marks a record; outcome lines have an id too but lack it and are passed
    // over, as are lines that do not parse.
    if (line.is_object() && line.contains("written") && line.contains("id") && line["id"].is_number_integer()) {
      return line["id"].get<long>();
    }
    if (start == std::string::npos) break;
    end = start;
  }
  return 0;
}

// The last id in the file: its tail first, the whole of it when the tail holds none.
long LastIdInFile(int dir, const std::string& name) {
  std::string why, text;
  FileFd f;
  f.fd = OpenFileIn(dir, name, O_RDONLY, &why);
  if (f.fd < 0) return 0;
  const off_t size = lseek(f.fd, 0, SEEK_END);
  if (size <= 0) return 0;
  const off_t from = size > static_cast<off_t>(TailBytes) ? size - static_cast<off_t>(TailBytes) : 0;
  lseek(f.fd, from, SEEK_SET);
  if (!ReadUpTo(f.fd, ReadLimit, &text)) return 0;
  // The tail most likely begins inside a line, so everything up to its first newline goes; with no
  // newline at all nothing usable is left.
  if (from > 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
  long id = LastRecordId(text);
  // One record can outgrow the tail: 20,000 bytes written and as many replaced take 80,000 hex
  // digits, more than 65,536.
  if (id == 0 && from > 0) {
    lseek(f.fd, 0, SEEK_SET);
    if (ReadUpTo(f.fd, ReadLimit, &text)) id = LastRecordId(text);
  }
  return id;
}

long NextId(int dir) {
  // Goes from the newest file back, since right after a rotation the current file may hold no
  // record yet. An empty journal starts at 1. The caller must hold the directory lock until the id
  // is appended, or two processes could take the same one.
  for (int i = 0; i < KeptFiles; ++i) {
    const long last = LastIdInFile(dir, FileName(i));
    if (last > 0) return last + 1;
  }
  return 1;
}

// Shifts journal.jsonl to journal.1.jsonl and so on, dropping the oldest.
void Rotate(int dir) {
  // With three files kept, journal.2 goes, journal.1 becomes journal.2 and the current file
  // becomes journal.1; going from old to new keeps a rename from overwriting a file still to be
  // moved. Names that do not exist yet just fail to rename. With one file kept, the current file
  // itself is dropped.
  unlinkat(dir, FileName(KeptFiles - 1).c_str(), 0);
  for (int i = KeptFiles - 2; i >= 0; --i) renameat(dir, FileName(i).c_str(), dir, FileName(i + 1).c_str());
  fsync(dir);
}

// Writes all of text; a short write is continued, so that its cause shows.
bool WriteWhole(int fd, const std::string& text, std::string* why) {
  signal(SIGXFSZ, SIG_IGN);  // over RLIMIT_FSIZE: EFBIG instead of the end of the program
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      *why = errno == EFBIG ? "cannot write the journal: it reached the file size limit (RLIMIT_FSIZE)"
                            : SystemError("cannot write the journal", errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends one line to the current file in one write and syncs it; a line
// that did not get out whole is cut off again, so no half line stays.
bool AppendLine(int dir, std::string line, bool mayRotate, std::string* why) {
  FileFd f;
  f.fd = OpenFileIn(dir, CurrentName, O_RDWR | O_CREAT | O_APPEND, why);
  if (f.fd < 0) return false;
  off_t size = lseek(f.fd, 0, SEEK_END);
  if (mayRotate && size > 0 && static_cast<size_t>(size) + line.size() > FileLimit) {
    Rotate(dir);
    close(f.fd);
    f.fd = OpenFileIn(dir, CurrentName, O_RDWR | O_CREAT | O_APPEND, why);
    if (f.fd < 0) return false;
    size = 0;
  }
  if (size > 0) {
    char last = '\n';
    if (pread(f.fd, &last, 1, size - 1) == 1 && last != '\n') line.insert(0, 1, '\n');  // after a torn line
  }
  if (!WriteWhole(f.fd, line, why)) {
    (void)!ftruncate(f.fd, size);
    return false;
  }
  int synced;
  while ((synced = JournalSync(f.fd)) != 0 && errno == EINTR) {}
  if (synced != 0) {
    *why = SystemError("cannot sync the journal", errno);
    return false;
  }
  if (size == 0) fsync(dir);  // a new file's name is on disk too
  return true;
}

// The environment wins over SetJournalMode, and just the exact value "off" counts. Callers hold
// Lock already; std::mutex is not recursive, so this must not take it again.
JournalMode ModeInForce() {
  const char* setting = std::getenv("ORVEL_JOURNAL");
  if (setting && std::strcmp(setting, "off") == 0) return JournalMode::Off;
  return Mode;
}

// True, with why, when nothing is to be journaled.
bool TurnedOff(std::string* why) {
  if (ModeInForce() != JournalMode::Off) return false;
  *why = Mode == JournalMode::Off ? "the journal is turned off" : "ORVEL_JOURNAL=off";
  return true;
}

const char* OutcomeText(JournalOutcome outcome) {
  switch (outcome) {
    case JournalOutcome::Committed: return "committed";
    case JournalOutcome::WriteFailed: return "write failed";
    case JournalOutcome::CommitFailed: return "commit failed";
    case JournalOutcome::Aborted: return "aborted";
  }
  return "outcome unknown";
}

// ---- Reading ----

bool TextField(const Json& line, const char* key, std::string* value) {
  // An absent or non-string field leaves value untouched, which lets TakeLine use it for optional
  // fields.
  const auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return false;
  *value = it->get<std::string>();
  return true;
}

bool NumberField(const Json& line, const char* key, long* value) {
  const auto it = line.find(key);
  if (it == line.end() || !it->is_number_integer()) return false;
  *value = it->get<long>();
  return true;
}

// The record before a write; false when a field is missing, malformed or disagrees.
bool ParseWrite(const Json& line, JournalRecord* r) {
  long id = 0, section = 0, address = 0, size = 0, undoes = 0;
  std::string written;
  if (!NumberField(line, "id", &id) || id <= 0 || !TextField(line, "time", &r->time) ||
      !TextField(line, "program", &r->program) || !TextField(line, "port", &r->port) ||
      !TextField(line, "device", &r->device) || !NumberField(line, "section", &section) ||
      !NumberField(line, "address", &address) || !NumberField(line, "size", &size) ||
      !TextField(line, "written", &written) || !TextField(line, "sha256", &r->sha256)) {
    return false;
  }
  // The record must agree with itself: "0aff" decodes to two bytes, so size must be 2, and the
  // digest is computed again over those bytes.
  if (section < 1 || section > 255 || address < 0 || address > 0xFFFFFFFFL || !Unhex(written, &r->bytes) ||
      static_cast<long>(r->bytes.size()) != size || JournalDigest(r->bytes) != r->sha256) {
    return false;
  }
  const auto replaced = line.find("replaced");
  // The key must be there. Null says the earlier content was not known, which differs from a
  // string, and a string must decode to as many bytes as were written.
  if (replaced == line.end() || !(replaced->is_null() || replaced->is_string())) return false;
  r->replacedKnown = replaced->is_string();
  if (r->replacedKnown &&
      (!Unhex(replaced->get<std::string>(), &r->replaced) || r->replaced.size() != r->bytes.size())) {
    return false;
  }
  if (line.contains("undoes") && (!NumberField(line, "undoes", &undoes) || undoes <= 0)) return false;
  r->id = id;
  r->section = static_cast<int>(section);
  r->address = static_cast<uint32_t>(address);
  r->undoes = undoes;
  return true;
}

// byId holds positions in records rather than pointers, because a growing vector moves its
// elements. The positions hold until ReadJournal sorts.
struct Reading {
  std::vector<JournalRecord> records;
  std::map<long, size_t> byId;
  std::vector<std::string>* warnings;
};

void TakeLine(Reading* reading, const std::string& file, int number, const std::string& text) {
  const Json line = Json::parse(text, nullptr, false);
  auto skip = [&](const std::string& what) {
    reading->warnings->push_back(file + " line " + std::to_string(number) + ": " + what + "; skipped");
  };
  if (!line.is_object()) return skip("not a journal record (corrupt or cut off)");
  std::string outcome;
  long id = 0;
  if (TextField(line, "outcome", &outcome)) {
    const auto found = NumberField(line, "id", &id) ? reading->byId.find(id) : reading->byId.end();
    if (found == reading->byId.end()) return;  // its record rotated away
    JournalRecord& r = reading->records[found->second];
    r.outcome = outcome;
    TextField(line, "message", &r.message);
    if (!TextField(line, "stage", &r.stage)) TextField(line, "step", &r.stage);  // older lines: "write", "commit"
    TextField(line, "time", &r.endTime);
    return;
  }
  JournalRecord r;
  if (!ParseWrite(line, &r)) return skip("not a journal record (a field is missing or does not agree)");
  if (reading->byId.count(r.id)) return skip("a second record with id " + std::to_string(r.id));
  reading->byId[r.id] = reading->records.size();
  reading->records.push_back(std::move(r));
}

}  // namespace

void SetJournalProgram(const char* name) {
  std::lock_guard<std::mutex> hold(Lock);
  Program = name;
}

void SetJournalMode(JournalMode mode) {
  std::lock_guard<std::mutex> hold(Lock);
  Mode = mode;
}

JournalMode CurrentJournalMode() {
  std::lock_guard<std::mutex> hold(Lock);
  return ModeInForce();
}

void SetJournalLimits(size_t fileLimit, int keptFiles) {
  std::lock_guard<std::mutex> hold(Lock);
  FileLimit = fileLimit;
  // At least one file is kept, as Rotate and FileName count from index 0.
  KeptFiles = std::max(keptFiles, 1);
}

std::string JournalDirectory() {
  const std::string base = files::UserDirectory("XDG_STATE_HOME", ".local/state");
  return base.empty() ? base : base + "/" + DirectoryName;
}

bool JournalWritable(std::string* why, bool (*aborted)()) {
  std::lock_guard<std::mutex> hold(Lock);
  if (TurnedOff(why)) return false;
  LockedDirectory dir;
  if (!dir.Open(why, aborted)) return false;
  FileFd f;
  f.fd = OpenFileIn(dir.fd, CurrentName, O_RDWR | O_CREAT | O_APPEND, why);
  return f.fd >= 0;
}

long JournalBegin(const JournalWrite& write, std::string* why, bool (*aborted)()) {
  std::lock_guard<std::mutex> hold(Lock);
  const long undoes = NextUndoes;
  NextUndoes = 0;
  if (TurnedOff(why)) return -1;
  LockedDirectory dir;
  if (!dir.Open(why, aborted)) return -1;
  const long id = NextId(dir.fd);
  Json line = {{"id", id},
               {"time", UtcNow()},
               {"program", Program},
               {"port", write.port},
               {"device", write.device},
               {"section", write.section},
               {"address", write.address},
               {"size", write.bytes.size()},
               {"written", Hex(write.bytes)},
               {"sha256", JournalDigest(write.bytes)},
               {"replaced", write.replacedKnown ? Json(Hex(write.replaced)) : Json(nullptr)}};
  if (undoes > 0) line["undoes"] = undoes;
  // Device paths are system text: anything not UTF-8 is replaced, never refused.
  const std::string text = line.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
  return AppendLine(dir.fd, text, true, why) ? id : -1;
}

bool JournalEnd(long id, JournalOutcome outcome, WriteStage stage, const std::string& message, std::string* why) {
  std::lock_guard<std::mutex> hold(Lock);
  LockedDirectory dir;
  if (!dir.Open(why)) return false;
  Json line = {{"id", id}, {"time", UtcNow()}, {"outcome", OutcomeText(outcome)}};
  if (outcome != JournalOutcome::Committed) {
    line["stage"] = WriteStageText(stage, outcome == JournalOutcome::Aborted);
    if (!message.empty()) line["message"] = message;
  }
  return AppendLine(dir.fd, line.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n", false, why);
}

void WarnJournalLacksOutcome(long id, const std::string& why) {
  std::lock_guard<std::mutex> hold(Lock);
  std::fprintf(stderr, "%s: warning: the journal lacks the outcome of record %ld (%s)\n", Program.c_str(), id,
               why.c_str());
  std::fflush(stderr);
}

void SetNextWriteUndoes(long id) {
  std::lock_guard<std::mutex> hold(Lock);
  NextUndoes = id;
}

void WarnJournalOffOnce(const std::string& why) {
  std::lock_guard<std::mutex> hold(Lock);
  // Looks at the mode the program set, not at the environment, so ORVEL_JOURNAL=off under
  // BestEffort still gives the one warning per process.
  if (Mode != JournalMode::BestEffort || Warned) return;
  Warned = true;
  std::fprintf(stderr, "%s: the journal is off (%s); writes are not recorded\n", Program.c_str(), why.c_str());
  std::fflush(stderr);
}

bool ReadJournal(std::vector<JournalRecord>* records, std::vector<std::string>* warnings, std::string* error) {
  std::lock_guard<std::mutex> hold(Lock);
  records->clear();
  const std::string path = JournalDirectory();
  if (path.empty()) {
    *error = "no home directory is known";
    return false;
  }
  const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0 && errno == ENOENT) return true;
  if (dir < 0) {
    *error = SystemError("cannot open " + path, errno);
    return false;
  }
  if (!LockWithin(dir, LOCK_SH, nullptr, error)) {
    close(dir);
    return false;
  }
  Reading reading{{}, {}, warnings};
  for (int i = KeptFiles - 1; i >= 0; --i) {
    std::string why, text;
    FileFd f;
    f.fd = openat(dir, FileName(i).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0 && errno == ENOENT) continue;
    struct stat st {};
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        !ReadUpTo(f.fd, ReadLimit, &text)) {
      warnings->push_back(FileName(i) + ": not a regular file of this user, or unreadable; skipped");
      continue;
    }
    int number = 0;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      const bool cut = end == std::string::npos;
      if (cut) end = text.size();
      ++number;
      const std::string line = text.substr(start, end - start);
      if (cut) {
        warnings->push_back(FileName(i) + " line " + std::to_string(number) + ": cut off; skipped");
      } else if (!line.empty()) {
        TakeLine(&reading, FileName(i), number, line);
      }
      start = end + 1;
    }
  }
  close(dir);
  *records = std::move(reading.records);
  std::stable_sort(records->begin(), records->end(),
                   [](const JournalRecord& a, const JournalRecord& b) { return a.id < b.id; });
  return true;
}

std::string JournalRecordJson(const JournalRecord& r) {
  Json line = {{"id", r.id},
               {"time", r.time},
               {"program", r.program},
               {"port", r.port},
               {"device", r.device},
               {"section", r.section},
               {"address", r.address},
               {"size", r.bytes.size()},
               {"written", Hex(r.bytes)},
               {"sha256", r.sha256},
               {"replaced", r.replacedKnown ? Json(Hex(r.replaced)) : Json(nullptr)},
               {"outcome", r.outcome}};
  if (r.undoes > 0) line["undoes"] = r.undoes;
  if (!r.message.empty()) line["message"] = r.message;
  if (!r.stage.empty()) line["stage"] = r.stage;
  if (!r.endTime.empty()) line["end_time"] = r.endTime;
  return line.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string JournalDigest(const std::string& bytes) {
  return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Reads from the descriptor's current offset, so callers seek first. True means end of file or
// limit reached, without telling which.
bool ReadUpTo(int fd, size_t limit, std::string* text) {
  text->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(chunk, static_cast<size_t>(n));
    // Tested after a whole chunk is added, so the text can exceed limit by up to 65,535 bytes.
    if (text->size() >= limit) return true;
  }
}
