#include "eep/eep.h"

#include <string>
#include <string_view>

#include "eep/args.h"
#include "eep/command_table.h"
#include "eep/commands.h"
#include "eep/operation.h"
#include "eep/progress.h"
#include "eep/report.h"
#include "eep/trace.h"
#include "link/port_map.h"
#include "link/serial_channel.h"
#include "ops/journal.h"
#include "ops/section_operations.h"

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
  const CommandSpec& command = *FindCommand(inv.command);  // the parse took only a command of the table
  const bool usesTable =
      command.port == CommandPort::Table || (inv.device.empty() && command.port != CommandPort::None);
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
  if (command.port == CommandPort::Table) return command.run(inv);
  if (!inv.like.empty() && !TakeSectionsOfBackup(&inv)) return ExitBadInput;

  InstallTrace(inv.trace);
  CatchSignals();
  // One open for the whole command: a backup, restore or verify holds the
  // port, locked and exclusive, from its first section to its last.
  BeginPortRun();
  // info, ports and journal print their own JSON; the others gather one document.
  if (inv.json && command.jsonReport) report::Begin(inv.command);
  int code = command.run(inv);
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
