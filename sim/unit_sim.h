// unit_sim: a simulated vehicle control unit on a file descriptor.
//
// Plays the unit's side of the serial line on a pty master (or a real serial
// device for bench work): a table of EEPROM sections, correct answers to the
// four framed requests (section info, memory read, memory write, EEPROM
// commit), the ignition wake-up, byte pacing at 38400 baud, and scripted
// faults. It builds and checks frames with its own code and depends on
// nothing of the service tool, so that it can serve as an independent oracle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace unitsim {

struct ServeState;  // the serving thread's state (sim/unit_serve.h)

// What is done to one answer.
enum class Fault {
  None,
  Silent,           // no answer at all
  BadStart,         // byte 0 is not 0xAA (checksum still right)
  BadByte1,         // byte 1 is not 0x03 (checksum still right)
  BadLength,        // length field is not N-5 (checksum still right)
  BadChecksum,      // last byte wrong
  Short,            // only N - arg bytes are sent
  Long,             // arg extra bytes after the frame
  Split,            // first arg bytes, a pause of 150 ms, then the rest
  HangUp,           // arg bytes, then the line goes away (master closed)
  Repeat,           // the answer, then arg more copies of it (at least one), back to back
  LateRepeat,       // the answer, then one copy of it arg ms after its last byte
  LateRepeatAside,  // the same, but the unit goes on serving meanwhile: the copy
                    // goes out between later answers, as a unit's output queue sends it
  OtherSection,     // a section-info request is answered with section arg's frame
  Trail,            // the answer, then the step's bytes (other frames, noise)
  Lead,             // the step's bytes, then the answer (a stale frame just ahead of it)
  Ignore,           // the request is neither carried out nor answered
};
// Faults shape framed answers only; the wake-up bytes are never faulted.
// Dropped answers (DropEveryNth) count among the answers but use up no
// queued step. An ignored request uses up its step but counts as no answer.

struct FaultStep {
  FaultStep(Fault f = Fault::None, int a = 0, std::vector<uint8_t> b = {}) : fault(f), arg(a), bytes(std::move(b)) {}
  Fault fault;
  int arg;
  std::vector<uint8_t> bytes;  // what Trail sends after the answer, Lead before it
};

struct Section {
  uint32_t address = 0;  // announced whole; reads and writes match its low 24 bits
  std::vector<uint8_t> bytes;
  int reportedSize = -1;  // size announced in the section-info answer; -1: bytes.size()
};

// A request as the unit received it. Every frame is recorded, answered or
// not; so are bytes outside frames ("stray bytes", valid=false) and the
// tool's 0x4F during a wake-up. Texts of answered requests: "section info 5",
// "read 0x001234 16 bytes", "write 0x001234 16 bytes", "commit 5",
// "wake-up answer 4F"; unanswered ones add a reason, as in
// "section info 9 (no such section)", or read "bad frame (checksum)".
struct Request {
  std::vector<uint8_t> bytes;  // the whole frame, or a single wake-up byte
  bool valid = false;          // frame check passed
  std::string text;            // decoded: "section info 5", "read 0x001234 16 bytes", ...
};

// A pseudo-terminal: the unit holds the master; the tool opens slavePath.
// The slave side is set raw and kept open by the pair, so that the master
// never sees a hang-up while the tool has the port closed.
struct Pty {
  int master = -1;
  int slaveKeeper = -1;
  std::string slavePath;
};
bool OpenPty(Pty* pty);
void ClosePty(Pty* pty);

// Opens a real serial device with the tool's line settings (38400 8N1 raw). -1 on failure.
int OpenSerialDevice(const std::string& path);

// The built-in section table: a few sections of different sizes with recognisable contents.
std::map<uint8_t, Section> DefaultSections();

// Reads / writes a section table as text; false on error, with the line
// number in *error; a failed load leaves *sections as it was. The form:
//   # comment (from '#' to the end of the line)
//   section 1 00001000 00 11 12 13
//   14 15 16 17            <- more bytes of the section above
// "section NUMBER ADDRESS" (decimal 1-255, hexadecimal with or without 0x)
// starts a section; hex bytes follow on that line and the next ones.
// reportedSize is not stored.
bool LoadSections(const std::string& path, std::map<uint8_t, Section>* sections, std::string* error);
bool SaveSections(const std::string& path, const std::map<uint8_t, Section>& sections);

struct UnitOptions {
  bool paced = true;      // 10 bit times per byte at 38400 baud
  int answerDelayMs = 0;  // before every answer
  // A pty passes the tool's bytes at once; with this the unit answers only
  // once a request would have crossed a 38400-baud line, as on a real one.
  // Not for a real serial device, whose bytes already arrive at line speed.
  bool pacedRequests = false;
};

class Unit {
 public:
  // fd: pty master or serial device; the unit sets it non-blocking. It is
  // not closed by the unit: a HangUp fault points it at /dev/null instead
  // (dup2), which drops the line and leaves the owner's close() safe.
  // Starts with DefaultSections().
  Unit(int fd, UnitOptions options = {});
  ~Unit();  // stops the serving thread
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  void Start();  // serve on a thread of its own
  void Stop();

  void SetSections(std::map<uint8_t, Section> sections);
  std::map<uint8_t, Section> Sections() const;

  // Standing fault for every answer; a queued step overrides it for one answer.
  void SetFault(Fault fault, int arg = 0);
  void QueueFaults(std::vector<FaultStep> steps);
  void DropEveryNth(int n);  // 0: off

  // Ignition on: (noise bytes,) 0xFF, wait for 0x4F, answer 0x4F and 13 bytes.
  // A 0x4F before the 0xFF has gone out is a stray byte and gets no answer.
  void IgnitionOn();
  void SetWakeNoise(std::vector<uint8_t> noise);  // sent before the 0xFF

  std::vector<Request> Requests() const;  // everything received so far, in order
  void ClearRequests();
  // Waits until at least n requests have arrived; false after timeoutMs.
  bool WaitForRequests(size_t n, int timeoutMs) const;

  // Gets one line per received request ("<- text: hex") and per answer or
  // non-answer ("-> answer 30 bytes: hex", "-> no answer (dropped)"),
  // called on the serving thread.
  void SetTrace(std::function<void(const std::string&)> trace);

 private:
  std::unique_ptr<ServeState> state_;
};

}  // namespace unitsim
