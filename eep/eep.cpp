#include "eep/eep.h"

#include <string>
#include <string_view>

#include "eep/args.h"
#include "eep/commands.h"
#include "eep/operation.h"
#include "eep/progress.h"
#include "eep/report.h"
#include "eep/trace.h"
#include "link/port_map.h"
#include "link/serial_channel.h"
#include "ops/journal.h"
#include "ops/section_operations.h"

namespace {

int Dispatch(const Invocation& inv) {
  const std::string& c = inv.command;
  if (c == "info") return CommandInfo(inv);
  if (c == "read") return CommandRead(inv);
  if (c == "write") return CommandWrite(inv);
  if (c == "backup") return CommandBackup(inv);
  if (c == "restore") return CommandRestore(inv);
  if (c == "verify") return CommandVerify(inv);
  if (c == "tat") return CommandTat(inv);
  if (c == "scan") return CommandScan(inv);
  if (c == "journal") return CommandJournal(inv);
  if (c == "undo") return CommandUndo(inv);
  return CommandPorts(inv);
}

}  // namespace

const char* ToolVersion() { return ORVEL_VERSION; }

namespace {

int RunTool(int argc, char** argv) {
  Invocation inv;
  std::string error;
  if (!ParseArguments(argc, argv, &inv, &error)) {
    progress::Message(error);
    progress::Line("Try 'orvel-eep --help'.");
    return ExitBadInput;
  }
  if (inv.help || inv.version) {
    const std::string head = inv.help ? UsageText() : "orvel-eep " + std::string(ToolVersion()) + "\n";
    const std::string ports = "\nCOM1..COM4 in this run:\n" + DescribeCurrentPortMap();
    progress::Print(head + ports);
    return ExitDone;
  }
  progress::SetQuiet(inv.quiet);
  SetJournalProgram("orvel-eep");
  SetJournalMode(inv.noJournal ? JournalMode::Off : JournalMode::Required);
  // A refused table is no table: nothing that would take a port from it runs.
  const bool usesTable = inv.command == "ports" || (inv.device.empty() && inv.command != "journal");
  if (usesTable && !PortMapFault().empty()) {
    progress::Message(PortMapFault() + "; nothing opened: fix the port table or name the device with --device");
    return ExitBadInput;
  }
  if (!inv.device.empty()) {
    std::string_view path;
    int latencyMs = NoStatedLatency;
    std::string fault;
    if (!SplitPortEntry(inv.device, &path, &latencyMs, &fault) || path.empty()) {
      progress::Message("--device " + inv.device + ": " + (fault.empty() ? "no path before the latency" : fault));
      return ExitBadInput;
    }
    const std::string device(path);
    SetPortMapEntry(0, device.c_str(), PortSource::CommandLine, latencyMs);
    SetOperationPort(0, device);
  } else {
    SetOperationPort(inv.portIndex, PortName(inv.portIndex));
  }
  if (inv.command == "ports") return CommandPorts(inv);
  if (!inv.like.empty() && !TakeSectionsOfBackup(&inv)) return ExitBadInput;

  InstallTrace(inv.trace);
  CatchSignals();
  // One open for the whole command: a backup, restore or verify holds the
  // port, locked and exclusive, from its first section to its last.
  BeginPortRun();
  // info, ports and journal print their own JSON; these gather one document.
  const std::string& c = inv.command;
  if (inv.json && (c == "verify" || c == "scan" || c == "backup" || c == "restore" || c == "write")) {
    report::Begin(c);
  }
  int code = Dispatch(inv);
  EndPortRun();
  if (Interrupted()) {
    progress::Message("interrupted; the port is released");
    code = ExitFailed;
  }
  report::Finish(code);
  RestoreSignals();
  RemoveTrace();
  return code;
}

}  // namespace

int EepMain(int argc, char** argv) {
  int code = RunTool(argc, argv);
  // A result that did not reach its reader is no result: whatever the
  // command did, a failed write to stdout or stderr makes the run fail.
  const std::string failure = progress::StreamFailure();
  if (!failure.empty()) {
    progress::Message(failure);
    code = ExitFailed;
  }
  return code;
}
