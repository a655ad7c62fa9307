#include "eep/operation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "eep/progress.h"
#include "eep/report.h"
#include "eep/trace.h"
#include "link/serial_channel.h"
#include "ops/panel_view.h"
#include "ops/section_operations.h"

namespace {

// ---- State ----
// Written by the main thread before an operation starts and read by the
// worker, or written by the worker and read after its body is over: the
// hand-over of each body and of its end (under Work's mutex) orders every
// access.

int PortIndex = 0;
std::string PortLabel = "COM1";
bool EchoStatus = false;
std::string SectionText = "1";  // served to GetSectionText
std::string DataText;           // served to GetDataText
std::string Context;            // message prefix
std::string ErrorShown;         // ShowError text of the running operation
bool HoldMessages = false;      // keep the messages in Held instead of printing them
std::vector<std::string> Held;  // the held messages of the last operation

// One worker thread for all operations of a command, started by the first:
// it takes each press's body, runs it and says so. Never destroyed, so that
// the process can end while it waits.
struct WorkSlot {
  std::mutex lock;
  std::condition_variable ready;
  void (*body)() = nullptr;  // the next body to run
  bool over = false;         // the last body handed over has returned
  bool running = false;      // the thread is up
};
WorkSlot& Work() {
  static WorkSlot* const slot = new WorkSlot;
  return *slot;
}
bool Handed = false;         // main thread: the last press handed a body over
int DonePipe[2] = {-1, -1};  // the worker writes a byte when its body returns

std::atomic<bool> SignalSeen{false};
int SignalPipe[2] = {-1, -1};  // the handler writes a byte; the waiting thread presses Abort
struct sigaction PreviousInt {
}, PreviousTerm{};

// ---- The tool's PanelView ----
// Only what an operation takes in and the messages it prints; the rest of
// the panel has nothing to show on a command line.

void PrintStatus(const char* text) {
  if (EchoStatus && std::string(text) != "Ready") progress::Message(text);
}
int ServePort() { return PortIndex; }
std::string ServeSectionText() { return SectionText; }
std::string ServeDataText() { return DataText; }
void Say(const std::string& text) {
  if (HoldMessages) {
    Held.push_back(text);
  } else {
    progress::Message(text);
  }
}
void PrintError(const char* text) {
  ErrorShown = text;
  Say(Context + ": " + text);
}
// The lines under the message, each on a line of its own.
void PrintErrorDetail(const char* text, const char* detail) {
  PrintError(text);
  const std::string lines = detail;
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    Say(Context + ":   " + lines.substr(start, end - start));
    start = end + 1;
  }
}

const PanelView CommandLinePanel = {
    .SetStatus = PrintStatus,
    .GetSelectedPort = ServePort,
    .GetSectionText = ServeSectionText,
    .GetDataText = ServeDataText,
    .ShowError = PrintError,
    .ShowErrorDetail = PrintErrorDetail,
};

// ---- The worker ----

bool MakePipe(int fds[2]) {
  if (fds[0] >= 0) return true;
  return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void Drain(int fd) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {}
}

[[noreturn]] void ServeBodies() {
  WorkSlot& work = Work();
  for (;;) {
    void (*body)() = nullptr;
    {
      std::unique_lock<std::mutex> guard(work.lock);
      work.ready.wait(guard, [&work] { return work.body != nullptr; });
      body = work.body;
      work.body = nullptr;
    }
    body();
    {
      std::lock_guard<std::mutex> guard(work.lock);
      work.over = true;
    }
    work.ready.notify_all();  // AwaitWorker may wait here without the pipe's byte
    const char done = 1;
    (void)!write(DonePipe[1], &done, 1);
  }
}

// SpawnWorker for a press: hands body to the one worker thread, which goes
// on from its last body instead of a new thread per operation.
bool HandToWorker(void (*body)()) {
  WorkSlot& work = Work();
  {
    std::lock_guard<std::mutex> guard(work.lock);
    if (!work.running) {
      try {
        std::thread(ServeBodies).detach();
      } catch (const std::system_error&) {
        return false;
      }
      work.running = true;
    }
    work.body = body;
    work.over = false;
  }
  work.ready.notify_one();
  Handed = true;
  return true;
}

// Until the worker is over: Ctrl-C presses Abort; the progress line moves on.
void AwaitWorker() {
  pollfd waits[2] = {{DonePipe[0], POLLIN, 0}, {SignalPipe[0], POLLIN, 0}};
  for (;;) {
    if (SignalSeen) AbortOperation();
    waits[0].revents = waits[1].revents = 0;
    const int ready = poll(waits, SignalPipe[0] >= 0 ? 2 : 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (waits[1].revents & POLLIN) Drain(SignalPipe[0]);
    if (waits[0].revents & POLLIN) break;
    progress::Tick();
  }
  Drain(DonePipe[0]);
  // The end as the worker left it; what the body wrote is seen from here on.
  WorkSlot& work = Work();
  std::unique_lock<std::mutex> guard(work.lock);
  work.ready.wait(guard, [&work] { return work.over; });
}

// ---- Signals ----

void OnSignal(int) {
  // Only what is safe in a handler: a lock-free store and a write.
  const int saved = errno;
  SignalSeen = true;
  const char byte = 1;
  if (SignalPipe[1] >= 0) (void)!write(SignalPipe[1], &byte, 1);
  errno = saved;
}

// --json: what the section's entry must say of an operation on it, whatever
// the command: the panel's message of a failure, the journal record of a write.
void NoteInReport(uint32_t request, int section, const OperationResult& result) {
  if (!report::On() || HoldMessages) return;
  nlohmann::ordered_json& entry = report::Section(section);
  if (!result.done && !result.message.empty()) entry["error"] = result.message;
  if (request & OP_WRITE) {
    const long id = LastWriteRecordId();
    entry["journal_id"] = id >= 0 ? nlohmann::ordered_json(id) : nlohmann::ordered_json();
  }
}

}  // namespace

void SetOperationPort(int index, const std::string& label) {
  PortIndex = index;
  PortLabel = label;
}

const std::string& OperationPortLabel() { return PortLabel; }

std::string OperationPortPath() {
  const char* path = PortPath(PortIndex);
  return path ? path : "";
}

void SetStatusEcho(bool on) { EchoStatus = on; }

void SetMessagesHeld(bool held) { HoldMessages = held; }

void PrintHeldMessages() {
  for (const std::string& text : Held) progress::Message(text);
  Held.clear();
}

OperationResult RunCoreOperation(uint32_t request, int section, const std::string& dataText,
                                 const std::string& context) {
  OperationResult result;
  if (SignalSeen) {
    result.aborted = true;
    return result;
  }
  if (!MakePipe(DonePipe)) {
    result.failure = OperationFailure::CannotStart;
    result.message = FailureMessage(result.failure);
    progress::Message(context + ": " + result.message);
    return result;
  }
  SectionText = std::to_string(section);
  DataText = dataText;
  Context = context.empty() ? "section " + SectionText : context;
  ErrorShown.clear();
  Held.clear();
  InstallPanelView(&CommandLinePanel);
  bool (*const previousSpawn)(void (*)()) = SpawnWorker;
  SpawnWorker = HandToWorker;
  Handed = false;
  PressButton(request);
  const bool started = Handed;
  if (started) AwaitWorker();
  SpawnWorker = previousSpawn;
  result.done = started && LastOperationCode() == 0;
  result.failure = started ? LastOperationFailure() : OperationFailure::CannotStart;
  result.message = ErrorShown;
  result.aborted = !result.done && result.failure == OperationFailure::None;
  NoteInReport(request, section, result);
  return result;
}

SectionInfo LastSectionInfo() { return CurrentSection; }

std::string LastSectionBytes() {
  return std::string(reinterpret_cast<const char*>(SectionBuffer),
                     std::min<size_t>(CurrentSection.size, sizeof SectionBuffer));
}

void CatchSignals() {
  SignalSeen = false;
  if (MakePipe(SignalPipe)) Drain(SignalPipe[0]);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // A second Ctrl-C gets the default action: the way out if anything hangs.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, &PreviousInt);
  sigaction(SIGTERM, &action, &PreviousTerm);
}

void RestoreSignals() {
  sigaction(SIGINT, &PreviousInt, nullptr);
  sigaction(SIGTERM, &PreviousTerm, nullptr);
}

bool Interrupted() { return SignalSeen; }
