// The serving side of the simulated unit: one thread that reads requests
// from the line, answers them from the section table and applies faults.
#include "sim/unit_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "sim/sim_frame.h"
#include "sim/unit_serve.h"

namespace unitsim {

namespace {

// 10 bit times (start, 8 data, stop) at 38400 baud.
constexpr auto ByteTime = std::chrono::nanoseconds(10'000'000'000LL / 38400);
constexpr int PollMs = 20;  // how soon Stop() and IgnitionOn() are seen
constexpr auto PartialFrameTimeout = std::chrono::milliseconds(200);
constexpr auto SplitPause = std::chrono::milliseconds(150);
constexpr uint8_t WakeByte = 0xFF;
constexpr uint8_t WakeReply = 0x4F;
// The 13 bytes after the unit's 0x4F; the tool does not look at them.
constexpr uint8_t WakeTail[13] = {'O', 'R', 'V', 'E', 'L', ' ', 'S', 'I', 'M', ' ', '0', '0', '1'};

// ---- Helpers of the serving thread ----

void Trace(ServeState& s, const std::string& line) {
  std::function<void(const std::string&)> trace;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    trace = s.trace;
  }
  if (trace) trace(line);
}

// Long frames are cut short in the trace: their head says what they are.
std::string TraceBytes(const std::vector<uint8_t>& bytes) {
  constexpr size_t ShownBytes = 48;
  if (bytes.size() <= ShownBytes) return HexBytes(bytes);
  return HexBytes(bytes.data(), ShownBytes) + " ... (" + std::to_string(bytes.size()) + " bytes)";
}

void Record(ServeState& s, std::vector<uint8_t> bytes, bool valid, std::string text) {
  Trace(s, "<- " + text + ": " + TraceBytes(bytes));
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.requests.push_back(Request{std::move(bytes), valid, std::move(text)});
  }
  s.changed.notify_all();
}

// Sleeps for span; false when Stop() came first.
bool Pause(ServeState& s, Clock::duration span) {
  std::unique_lock<std::mutex> lock(s.mutex);
  return !s.changed.wait_for(lock, span, [&] { return s.stopping.load(); });
}

void WaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  poll(&p, 1, PollMs);
}

// Writes all bytes; paced, each byte leaves no earlier than its bit time
// allows. Small chunks against a fixed schedule keep the sleep overshoot
// from adding up over a long answer.
bool WriteLine(ServeState& s, const uint8_t* data, size_t n) {
  const Clock::time_point start = Clock::now();
  size_t sent = 0;
  while (sent < n) {
    if (s.stopping) return false;
    size_t due = n;
    if (s.options.paced) due = std::min(n, static_cast<size_t>((Clock::now() - start) / ByteTime) + 1);
    ssize_t written = write(s.fd, data + sent, due - sent);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      WaitWritable(s.fd);
      continue;
    }
    sent += static_cast<size_t>(written);
    if (s.options.paced && sent < n) std::this_thread::sleep_until(start + sent * ByteTime);
  }
  if (s.options.paced) std::this_thread::sleep_until(start + n * ByteTime);
  return true;
}

bool WriteLine(ServeState& s, const std::vector<uint8_t>& bytes) { return WriteLine(s, bytes.data(), bytes.size()); }

// Closes the line the way a unit losing power would. The fd number is kept
// (pointing at /dev/null) so that its owner's later close() cannot hit an
// unrelated descriptor.
void HangUp(ServeState& s) {
  // A hang-up discards what the other end has not read yet; give the bytes
  // sent before it time to arrive, as they would have on a real line.
  Pause(s, std::chrono::milliseconds(100));
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, s.fd);
    close(null);
  }
  s.lineGone = true;
  Trace(s, "-> line hung up");
}

// ---- Answers and faults ----

FaultStep NextFault(ServeState& s, bool* drop) {
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.answersDue;
  *drop = s.dropEvery > 0 && s.answersDue % s.dropEvery == 0;
  if (*drop) return {};
  if (s.queued.empty()) return s.standing;
  FaultStep step = s.queued.front();
  s.queued.pop_front();
  return step;
}

void Reseal(std::vector<uint8_t>* frame) { frame->back() = FrameChecksum(frame->data(), frame->size()); }

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::None: return "";
    case Fault::Silent: return " (silent)";
    case Fault::BadStart: return " (bad start byte)";
    case Fault::BadByte1: return " (bad byte 1)";
    case Fault::BadLength: return " (bad length field)";
    case Fault::BadChecksum: return " (bad checksum)";
    case Fault::Short: return " (short)";
    case Fault::Long: return " (long)";
    case Fault::Split: return " (split)";
    case Fault::HangUp: return " (hang-up)";
    case Fault::Repeat: return " (repeated)";
    case Fault::LateRepeat: return " (repeated late)";
    case Fault::LateRepeatAside: return " (repeated late, aside)";
    case Fault::OtherSection: return " (as another section)";
    case Fault::Trail: return " (trailed)";
    case Fault::Lead: return " (led)";
    case Fault::Ignore: return " (ignored)";
  }
  return "";
}

// Changes the frame's bytes for the faults that are about content.
void Deform(std::vector<uint8_t>* answer, FaultStep step) {
  size_t n = answer->size();
  switch (step.fault) {
    case Fault::BadStart: (*answer)[0] = 0x55; break;
    case Fault::BadByte1:
      (*answer)[1] = 0x04;
      Reseal(answer);
      break;
    case Fault::BadLength:
      (*answer)[3] = static_cast<uint8_t>((*answer)[3] + 1);
      Reseal(answer);
      break;
    case Fault::BadChecksum: answer->back() ^= 0x5A; break;
    case Fault::Short: answer->resize(n - std::clamp<size_t>(static_cast<size_t>(std::max(step.arg, 1)), 1, n)); break;
    case Fault::Long: answer->insert(answer->end(), static_cast<size_t>(std::max(step.arg, 1)), 0x55); break;
    case Fault::Repeat: {
      const std::vector<uint8_t> once = *answer;
      for (int i = 0; i < std::max(step.arg, 1); ++i) answer->insert(answer->end(), once.begin(), once.end());
      break;
    }
    case Fault::Trail: answer->insert(answer->end(), step.bytes.begin(), step.bytes.end()); break;
    case Fault::Lead: answer->insert(answer->begin(), step.bytes.begin(), step.bytes.end()); break;
    default: break;
  }
}

// With paced requests, nothing is answered before the request is off the line.
bool AwaitRequestOnLine(ServeState& s) {
  if (!s.options.pacedRequests) return true;
  const Clock::duration left = s.inputLineFree - Clock::now();
  return left <= Clock::duration::zero() || Pause(s, left);
}

// The info answer of a section in the table; empty when there is none. Under s.mutex.
std::vector<uint8_t> InfoAnswerLocked(const ServeState& s, int number) {
  const auto it = s.sections.find(static_cast<uint8_t>(number));
  if (number < 1 || number > 255 || it == s.sections.end()) return {};
  const Section& found = it->second;
  const int size = found.reportedSize >= 0 ? found.reportedSize : static_cast<int>(found.bytes.size());
  return SectionInfoAnswer(static_cast<uint8_t>(number), found.address, static_cast<uint16_t>(size));
}

// A LateRepeatAside copy goes out once it is due, but never inside an answer.
void SendAsideCopyIfDue(ServeState& s) {
  if (s.asideCopy.empty() || Clock::now() < s.asideDue) return;
  const std::vector<uint8_t> copy = std::move(s.asideCopy);
  s.asideCopy.clear();
  Trace(s, "-> answer repeated aside " + std::to_string(copy.size()) + " bytes");
  WriteLine(s, copy);
}

void SendAnswer(ServeState& s, std::vector<uint8_t> answer, RequestKind kind) {
  if (!AwaitRequestOnLine(s)) return;
  bool drop = false;
  FaultStep step = NextFault(s, &drop);
  if (drop) {
    Trace(s, "-> no answer (dropped)");
    return;
  }
  if (step.fault == Fault::Silent) {
    Trace(s, "-> no answer (silent)");
    return;
  }
  if (s.options.answerDelayMs > 0 && !Pause(s, std::chrono::milliseconds(s.options.answerDelayMs))) return;
  if (step.fault == Fault::OtherSection && kind == RequestKind::SectionInfo) {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<uint8_t> other = InfoAnswerLocked(s, step.arg);
    if (!other.empty()) answer = std::move(other);
  }
  SendAsideCopyIfDue(s);
  Deform(&answer, step);
  size_t first = std::min(answer.size(), static_cast<size_t>(std::max(step.arg, 0)));
  // A hang-up sends only the head of the answer; the trace shows that much.
  std::vector<uint8_t> shown = step.fault == Fault::HangUp
                                   ? std::vector<uint8_t>(answer.begin(), answer.begin() + static_cast<long>(first))
                                   : answer;
  Trace(s, "-> answer" + std::string(FaultName(step.fault)) + " " + std::to_string(shown.size()) +
               " bytes: " + TraceBytes(shown));
  if (step.fault == Fault::Split) {
    if (WriteLine(s, answer.data(), first) && Pause(s, SplitPause))
      WriteLine(s, answer.data() + first, answer.size() - first);
  } else if (step.fault == Fault::HangUp) {
    WriteLine(s, answer.data(), first);
    HangUp(s);
  } else if (step.fault == Fault::LateRepeat) {
    // The unit is busy repeating: a request that comes meanwhile waits in
    // its input and is answered after the copy.
    if (WriteLine(s, answer) && Pause(s, std::chrono::milliseconds(std::max(step.arg, 0)))) {
      Trace(s, "-> answer repeated " + std::to_string(answer.size()) + " bytes");
      WriteLine(s, answer);
    }
  } else if (step.fault == Fault::LateRepeatAside) {
    if (WriteLine(s, answer)) {
      s.asideCopy = answer;
      s.asideDue = Clock::now() + std::chrono::milliseconds(std::max(step.arg, 0));
    }
  } else {
    WriteLine(s, answer);
  }
}

// ---- Requests ----

// The section whose 24-bit address range holds address; nullptr if none.
Section* FindSection(ServeState& s, uint32_t address, size_t* offset) {
  for (auto& [number, section] : s.sections) {
    uint32_t start = section.address & 0xFFFFFF;
    if (address == start || (address > start && address - start < section.bytes.size())) {
      *offset = address - start;
      return &section;
    }
  }
  return nullptr;
}

// Reads past the end of a section return 0xFF, like erased memory.
std::vector<uint8_t> ReadBytes(const Section& section, size_t offset, size_t n) {
  std::vector<uint8_t> data(n, 0xFF);
  for (size_t i = 0; i < n && offset + i < section.bytes.size(); ++i) data[i] = section.bytes[offset + i];
  return data;
}

// Data byte 0 never reaches the unit (its slot carries the checksum); the
// tool always means 0 there.
void WriteBytes(Section* section, size_t offset, const std::vector<uint8_t>& frame, size_t n) {
  for (size_t i = 0; i < n && offset + i < section->bytes.size(); ++i)
    section->bytes[offset + i] = i == 0 ? 0 : frame[22 + i];
}

// "section info 5", "read 0x001234 16 bytes", ...: what a checked frame asks for.
std::string RequestText(const DecodedRequest& req, const std::vector<uint8_t>& frame) {
  std::string where = HexAddress(req.address) + " " + std::to_string(req.count) + " bytes";
  switch (req.kind) {
    case RequestKind::SectionInfo: return "section info " + std::to_string(req.section);
    case RequestKind::Read: return "read " + where;
    case RequestKind::Write: return "write " + where;
    case RequestKind::Commit: return "commit " + std::to_string(req.section);
    case RequestKind::Unknown: break;
  }
  return "unknown request, service " + HexBytes(&frame[std::min<size_t>(13, frame.size() - 1)], 1);
}

// True when the next step ignores the request; a queued step is used up.
bool TakeIgnore(ServeState& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.queued.empty()) return s.standing.fault == Fault::Ignore;
  if (s.queued.front().fault != Fault::Ignore) return false;
  s.queued.pop_front();
  return true;
}

// Works out text and answer of a checked frame; an empty answer means none.
std::vector<uint8_t> Serve(ServeState& s, const DecodedRequest& req, const std::vector<uint8_t>& frame,
                           std::string* text) {
  std::lock_guard<std::mutex> lock(s.mutex);
  *text = RequestText(req, frame);
  size_t offset = 0;
  Section* section = nullptr;
  auto known = [&](bool found) {
    if (!found) *text += " (no such section)";
    return found;
  };
  switch (req.kind) {
    case RequestKind::SectionInfo: {
      std::vector<uint8_t> answer = InfoAnswerLocked(s, req.section);
      known(!answer.empty());
      return answer;
    }
    case RequestKind::Read:
      section = FindSection(s, req.address, &offset);
      if (!known(section)) return {};
      return ReadAnswer(ReadBytes(*section, offset, req.count));
    case RequestKind::Write:
      section = FindSection(s, req.address, &offset);
      if (!known(section)) return {};
      WriteBytes(section, offset, frame, req.count);
      return ShortAnswer();
    case RequestKind::Commit:
      if (!known(s.sections.count(req.section) > 0)) return {};
      return ShortAnswer();
    case RequestKind::Unknown: return {};
  }
  return {};
}

void HandleFrame(ServeState& s, std::vector<uint8_t> frame) {
  std::string problem = FrameProblem(frame);
  if (!problem.empty()) {
    Record(s, std::move(frame), false, "bad frame (" + problem + ")");
    return;
  }
  DecodedRequest req = DecodeRequest(frame);
  std::string text;
  std::vector<uint8_t> answer;
  if (req.problem.empty() && req.kind != RequestKind::Unknown && TakeIgnore(s)) {
    std::string ignored = RequestText(req, frame) + FaultName(Fault::Ignore);
    Record(s, std::move(frame), true, std::move(ignored));
    Trace(s, "-> no answer (ignored)");
    return;
  }
  if (req.problem.empty()) {
    answer = Serve(s, req, frame, &text);
  } else {
    text = "malformed request (" + req.problem + ")";
  }
  Record(s, std::move(frame), true, text);
  if (!answer.empty()) SendAnswer(s, std::move(answer), req.kind);
}

void HandleWakeReply(ServeState& s) {
  s.awaitingWakeReply = false;
  Record(s, {WakeReply}, true, "wake-up answer 4F");
  if (!AwaitRequestOnLine(s)) return;
  if (s.options.answerDelayMs > 0 && !Pause(s, std::chrono::milliseconds(s.options.answerDelayMs))) return;
  std::vector<uint8_t> reply(1 + sizeof WakeTail, WakeReply);
  std::copy(std::begin(WakeTail), std::end(WakeTail), reply.begin() + 1);
  Trace(s, "-> wake-up reply: " + HexBytes(reply));
  WriteLine(s, reply);
}

void Consume(ServeState& s, size_t n) {
  n = std::min(n, s.input.size());
  std::copy(s.input.begin() + static_cast<long>(n), s.input.end(), s.input.begin());
  s.input.resize(s.input.size() - n);
}

// Bytes before a start byte are not a frame: skipped, except the tool's
// 0x4F while a wake-up is open.
void TakeStrayBytes(ServeState& s) {
  size_t k = 0;
  while (k < s.input.size() && s.input[k] != StartByte && !(s.awaitingWakeReply && s.input[k] == WakeReply)) ++k;
  if (k > 0) {
    Record(s, std::vector<uint8_t>(s.input.begin(), s.input.begin() + static_cast<long>(k)), false, "stray bytes");
    Consume(s, k);
  }
  if (!s.input.empty() && s.input[0] == WakeReply) {
    Consume(s, 1);
    HandleWakeReply(s);
  }
}

// A frame that stopped arriving is given up, so that it cannot swallow the
// tool's next attempt.
void DropStalePartialFrame(ServeState& s) {
  if (s.input.empty() || Clock::now() - s.lastInput < PartialFrameTimeout) return;
  Record(s, std::move(s.input), false, "bad frame (incomplete)");
  s.input.clear();
}

void SendWakeUpIfAsked(ServeState& s) {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.ignitionRequested) return;
    s.ignitionRequested = false;
    bytes = s.wakeNoise;
  }
  bytes.push_back(WakeByte);
  Trace(s, "-> ignition on: " + HexBytes(bytes));
  s.awaitingWakeReply = true;
  WriteLine(s, bytes);
}

void ReadLine(ServeState& s) {
  pollfd p{s.fd, POLLIN, 0};
  int timeoutMs = PollMs;
  if (!s.asideCopy.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(s.asideDue - Clock::now()).count();
    timeoutMs = static_cast<int>(std::clamp<long>(left, 0, PollMs));
  }
  int ready = poll(&p, 1, timeoutMs);
  if (ready == 0) {
    DropStalePartialFrame(s);
    return;
  }
  uint8_t chunk[4096];
  ssize_t got = ready > 0 && (p.revents & POLLIN) ? read(s.fd, chunk, sizeof chunk) : -1;
  if (got > 0) {
    s.input.insert(s.input.end(), chunk, chunk + got);
    s.lastInput = Clock::now();
    // The chunk's bytes follow those still on the line, one byte time each.
    s.inputLineFree = std::max(s.inputLineFree, s.lastInput) + got * ByteTime;
    ProcessInput(s);
    return;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // Hang-up, no peer (EIO on a pty master) or end of file: nothing to read
  // for now; wait instead of spinning on a line that stays ready.
  Pause(s, std::chrono::milliseconds(PollMs));
}

void ServeLoop(ServeState& s) {
  while (!s.stopping) {
    if (s.lineGone) {
      Pause(s, std::chrono::milliseconds(PollMs));
      continue;
    }
    SendWakeUpIfAsked(s);
    SendAsideCopyIfDue(s);
    ReadLine(s);
  }
}

}  // namespace

// ---- Input ----

void ProcessInput(ServeState& s) {
  while (!s.input.empty() && !s.lineGone) {
    if (s.input[0] != StartByte) {
      TakeStrayBytes(s);
      continue;
    }
    if (s.input.size() < 4) return;
    size_t n = AnnouncedBodyLength(s.input.data()) + FrameOverhead;
    if (n > MaxRequestFrame) {
      // Too long for any request: a false start byte. Look for the next one.
      Record(s, std::vector<uint8_t>(s.input.begin(), s.input.begin() + 4), false,
             "bad frame (length " + std::to_string(n - FrameOverhead) + ")");
      Consume(s, 1);
      continue;
    }
    if (s.input.size() < n) return;
    std::vector<uint8_t> frame(s.input.begin(), s.input.begin() + static_cast<long>(n));
    Consume(s, n);
    HandleFrame(s, std::move(frame));
  }
}

// ---- Public interface ----

Unit::Unit(int fd, UnitOptions options) : state_(std::make_unique<ServeState>()) {
  state_->fd = fd;
  state_->options = options;
  state_->sections = DefaultSections();
}

Unit::~Unit() { Stop(); }

void Unit::Start() {
  if (state_->thread.joinable()) return;
  int flags = fcntl(state_->fd, F_GETFL);
  if (flags >= 0) fcntl(state_->fd, F_SETFL, flags | O_NONBLOCK);
  state_->stopping = false;
  state_->thread = std::thread([s = state_.get()] { ServeLoop(*s); });
}

void Unit::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void Unit::SetSections(std::map<uint8_t, Section> sections) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->sections = std::move(sections);
}

std::map<uint8_t, Section> Unit::Sections() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->sections;
}

void Unit::SetFault(Fault fault, int arg) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->standing = FaultStep{fault, arg};
}

void Unit::QueueFaults(std::vector<FaultStep> steps) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->queued.insert(state_->queued.end(), steps.begin(), steps.end());
}

void Unit::DropEveryNth(int n) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->dropEvery = std::max(n, 0);
  state_->answersDue = 0;
}

void Unit::IgnitionOn() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->ignitionRequested = true;
}

void Unit::SetWakeNoise(std::vector<uint8_t> noise) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wakeNoise = std::move(noise);
}

std::vector<Request> Unit::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

void Unit::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->requests.clear();
}

bool Unit::WaitForRequests(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return state_->requests.size() >= n; });
}

void Unit::SetTrace(std::function<void(const std::string&)> trace) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->trace = std::move(trace);
}

}  // namespace unitsim
