// scan: which sections the unit has, each asked once (one attempt, no retry
// wait), so that finding the unit's sections costs a fraction of what a
// backup of every possible section would spend waiting on absent ones. A
// section a noisy line made miss is not listed; a backup asks with the full
// policy for every section it is given.
#include <cstdio>
#include <vector>

#include "eep/commands.h"
#include "eep/progress.h"
#include "ops/section_operations.h"

namespace {

// The probe and the held messages last exactly as long as the scan.
struct ProbeMode {
  ProbeMode() {
    SetInfoProbe(true);
    SetMessagesHeld(true);
  }
  ~ProbeMode() {
    SetInfoProbe(false);
    SetMessagesHeld(false);
  }
};

}  // namespace

int CommandScan(const Invocation& inv) {
  std::vector<int> found;
  bool failed = false;
  progress::Begin("scan", static_cast<int>(inv.sections.size()), false);
  {
    ProbeMode probe;
    for (const int section : inv.sections) {
      progress::Current(section);
      const OperationResult r = RunCoreOperation(OP_INFO, section);
      if (r.aborted) break;
      if (!r.done) {
        progress::Done(0, "no answer");
        if (r.failure == OperationFailure::NoSectionInfo) continue;
        PrintHeldMessages();  // the port, not the section: every further one would fail alike
        failed = true;
        break;
      }
      const SectionInfo info = LastSectionInfo();
      found.push_back(section);
      progress::Done(0, "answers");
      progress::Printf("section %3d  address 0x%08X  %5u bytes\n", section, info.address, info.size);
    }
  }
  progress::End("scan: " + std::to_string(found.size()) + " of " + std::to_string(inv.sections.size()) +
                " sections answer");
  if (failed || Interrupted()) return ExitFailed;
  if (found.empty()) {
    progress::Message("scan: no section answers in " + inv.sectionsText);
    return ExitFailed;
  }
  progress::Printf("--sections %s\n", FormatSectionList(found).c_str());
  return ExitDone;
}
