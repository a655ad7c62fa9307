// orvel-bench-scan: the open's look through /proc for other holders of the
// port, at 250, 1,000, 2,000 and 10,000 extra processes that the bench
// spawns itself (each a paused fork holding a few descriptors, all ended by
// the bench). Rows: the scan alone (FindOpenHolder on a free pty), the open
// (OpenPort to port open, then ClosePort) and an abort pressed while a Read's
// open scans (abort to idle, nothing sent), and a backup's cost per section
// on a line paced both ways. Run as root it measures as root,
// then again in a child that has become `nobody` with processes of its own.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_options.h"
#include "eep/eep.h"
#include "eep/progress.h"
#include "bench/bench_table.h"
#include "bench/crowd.h"
#include "link/port_access.h"
#include "link/serial_channel.h"
#include "ops/section_operations.h"
#include "tests/support/pty_line.h"
#include "tests/support/recording_panel.h"
#include "tests/support/unit_on_pty.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto IdleLimit = std::chrono::seconds(30);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "orvel-bench-scan: %s\n", what.c_str());
  std::exit(1);
}

// ---- Extra processes ----

int ProcessCount() {
  int n = 0;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    closedir(proc);
  }
  return n;
}

// ---- Rows ----

Row ScanRow(const std::string& who, int extra, int total, dev_t device, int reps) {
  Row row{"scan alone, " + who + ", +" + std::to_string(extra) + " processes", "ms", {}, "", "", ""};
  row.note = std::to_string(total) + " in /proc";
  if (who == "root" && extra == 1000) row.goal = "<= 2";
  if (who == "root" && extra == 10000) row.goal = "<= 20";
  for (int i = 0; i < reps; ++i) {
    PortHolder holder;
    const Clock::time_point start = Clock::now();
    const bool found = FindOpenHolder(device, &holder);
    row.values.push_back(Ms(Clock::now() - start));
    if (found) Die("the free pty has a holder: " + std::to_string(holder.pid));
  }
  return row;
}

Row OpenRow(const std::string& who, int extra, int reps) {
  Row row{"open (OpenPort), " + who + ", +" + std::to_string(extra) + " processes", "ms", {}, "", "", ""};
  for (int i = 0; i < reps; ++i) {
    const Clock::time_point start = Clock::now();
    const bool open = OpenPort('1');
    row.values.push_back(Ms(Clock::now() - start));
    if (!open) Die("the free pty did not open");
    ClosePort();
  }
  return row;
}

// A Read is pressed and aborted at 40% of the quickest scan, inside its
// open's scan as long as that scan is no quicker; timed from the abort to
// idle. An abort that comes after the scan may find a request sent.
Row AbortRow(const std::string& who, int extra, const PtyLine& line, double scanMs, int reps) {
  Row row{"abort during the open's scan, " + who + ", +" + std::to_string(extra), "ms", {}, "", "<= 10", ""};
  const auto delay = std::chrono::microseconds(static_cast<int64_t>(scanMs * 1000 * 0.4) + 100);
  size_t sent = 0;
  for (int i = 0; i < reps; ++i) {
    recording_panel::Install();
    PressButton(OP_READ);
    std::this_thread::sleep_for(delay);
    const Clock::time_point start = Clock::now();
    if (!AbortOperation()) Die("the Read was over before its abort");
    const Clock::time_point limit = start + IdleLimit;
    while (OperationFlags.load() != 0) {
      if (Clock::now() > limit) Die("still busy 30 s after the abort");
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    row.values.push_back(Ms(Clock::now() - start));
    sent += line.Received(5).size();
  }
  row.note =
      "abort at " + std::to_string(static_cast<int>(delay.count())) + " us; " + std::to_string(sent) + " bytes sent";
  return row;
}

// Sixteen sections of 16 bytes, each 25.8 ms on the line (16 + 30 + 23 + 30 bytes).
constexpr int BackupSections = 16;
constexpr int SectionLineBytes = 16 + 30 + 23 + 30;
constexpr double QuietMs = 2 * 5;  // before each of a section's two requests, right after an answer

std::map<uint8_t, unitsim::Section> SmallSections() {
  std::map<uint8_t, unitsim::Section> sections;
  for (int n = 1; n <= BackupSections; ++n) {
    std::vector<uint8_t> bytes(16);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(n * 7 + i * 13);
    sections[static_cast<uint8_t>(n)] = MakeSection(0x1000 + 0x100 * n, bytes);
  }
  return sections;
}

// orvel-eep backup in this process; its duration in ms.
double TimedBackup(const std::string& device, const std::string& sections) {
  char dir[] = "/tmp/orvel-bench-backup-XXXXXX";
  if (!mkdtemp(dir)) Die("no temporary directory");
  FILE* sink = std::fopen("/dev/null", "w");
  progress::SetStreams(sink, sink);
  std::vector<std::string> words{"orvel-eep", "--device", device, "-q", "backup", dir, "--sections", sections};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  const int code = EepMain(static_cast<int>(words.size()), argv.data());
  const double ms = Ms(Clock::now() - start);
  progress::SetStreams(stdout, stderr);
  std::fclose(sink);
  if (code != 0) Die("the backup failed with " + std::to_string(code));
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  if (error) Die("cannot remove " + std::string(dir) + ": " + error.message());
  return ms;
}

// A backup's cost per section, on a line paced at 38400 baud both ways: the
// time from one section's memory read request to the next one's, as the unit
// receives them, over one backup of all sections (no fixed cost of the run in
// it, and no difference of two noisy runs). Each section's line time and the
// quiet before its memory read request are its floor; the quiet before its
// section info request may pass while the section before is saved.
Row BackupRow(const std::string& who, int extra, int reps) {
  unitsim::UnitOptions paced;
  paced.pacedRequests = true;
  UnitOnPty site(SmallSections(), paced);
  if (!site.unit) Die("no unit");
  std::mutex lock;
  std::vector<Clock::time_point> reads;
  site.unit->SetTrace([&](const std::string& line) {
    if (line.rfind("<- read", 0) != 0) return;
    std::lock_guard<std::mutex> guard(lock);
    reads.push_back(Clock::now());
  });
  const double line = SectionLineBytes * ByteMs();
  char floor[64], goal[64];
  std::snprintf(floor, sizeof floor, "%.1f wire + %.0f quiet", line, QuietMs / 2);
  std::snprintf(goal, sizeof goal, "<= %.1f", line + QuietMs + 5);
  Row row{"backup, per section, " + who + ", +" + std::to_string(extra), "ms", {}, floor, goal, ""};
  for (int i = 0; i < std::max(1, reps / 3); ++i) {
    {
      std::lock_guard<std::mutex> guard(lock);
      reads.clear();
    }
    TimedBackup(site.pty.slavePath, "1-" + std::to_string(BackupSections));
    std::lock_guard<std::mutex> guard(lock);
    if (reads.size() != BackupSections) Die("the backup read " + std::to_string(reads.size()) + " sections");
    for (size_t n = 1; n < reads.size(); ++n) row.values.push_back(Ms(reads[n] - reads[n - 1]));
  }
  site.unit->SetTrace(nullptr);
  char note[64];
  std::snprintf(note, sizeof note, "+%.1f over wire", SpreadOf(row.values).median - line);
  row.note = note;
  return row;
}

// The four rows at `extra` processes, spawned here when spawn is set.
void RunRows(const std::string& who, int extra, bool spawn, int reps) {
  std::unique_ptr<Crowd> crowd;
  if (spawn) crowd = std::make_unique<Crowd>(extra);
  PtyLine line;
  if (line.pty.master < 0) Die("no pty");
  struct stat st {};
  if (stat(line.pty.slavePath.c_str(), &st) != 0) Die("no pty slave");
  recording_panel::Install();
  const Row scan = ScanRow(who, extra, ProcessCount(), st.st_rdev, reps);
  PrintRow(scan);
  PrintRow(OpenRow(who, extra, reps));
  PrintRow(AbortRow(who, extra, line, SpreadOf(scan.values).min, reps));
  PrintRow(BackupRow(who, extra, reps));
}

// Becomes `nobody`, with /proc entries that user may read (a change of user
// makes a process undumpable, its descriptors root's); false where that user
// does not exist or cannot be become.
bool BecomeNobody() {
  const passwd* user = getpwnam("nobody");
  if (!user) return false;
  return setgroups(0, nullptr) == 0 && setgid(user->pw_gid) == 0 && setuid(user->pw_uid) == 0 &&
         prctl(PR_SET_DUMPABLE, 1) == 0;
}

// The rows in a child process (as nobody when asNobody), so that this one
// never starts a thread before it forks the next; false where nobody cannot
// be become.
bool RunInChild(const std::string& who, int extra, bool spawn, bool asNobody, int reps) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    if (asNobody && !BecomeNobody()) std::_Exit(3);
    RunRows(who, extra, spawn, reps);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return false;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the rows of " + who + " failed");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchOptions options =
      ParseBenchOptions(argc, argv, "--root-only",
                        "usage: orvel-bench-scan [--reps N] [--quick] [--root-only]\n"
                        "  the open's holder scan at 250, 1000, 2000 and 10000 extra processes\n");
  const std::vector<int> counts = options.quick ? std::vector<int>{50} : std::vector<int>{250, 1000, 2000, 10000};
  const int reps = options.quick ? 1 : std::max(options.reps, 9);
  const bool root = geteuid() == 0;
  PrintHeading("the open's holder scan (orvel-bench-scan), each extra process holding 8 descriptors");
  for (const int extra : counts) {
    RunInChild(root ? "root" : "user", extra, true, false, reps);
    if (!root || options.flag) continue;
    // nobody among processes of its own (each read), then among root's (each ruled out).
    if (!RunInChild("nobody/own", extra, true, true, reps)) {
      std::printf("(no rows as nobody: the user cannot be become)\n");
      continue;
    }
    Crowd others(extra);
    RunInChild("nobody/root's", extra, false, true, reps);
  }
  return 0;
}
