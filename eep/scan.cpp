// scan: which sections the unit has, each asked once (one attempt, no retry
// wait), so that finding the unit's sections costs a fraction of what the
// full policy would spend waiting on absent ones. A section a noisy line
// made miss is not listed. The probe is also the first pass of a backup
// without --sections.
#include <cstdio>
#include <vector>

#include "eep/commands.h"
#include "eep/progress.h"
#include "eep/report.h"
#include "ops/section_operations.h"

namespace {

// The probe and the held messages last exactly as long as one probe.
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

OperationResult ProbeSection(int section) {
  ProbeMode probe;
  return RunCoreOperation(OP_INFO, section);
}

int CommandScan(const Invocation& inv) {
  std::vector<int> found;
  bool failed = false;
  progress::Begin("scan", static_cast<int>(inv.sections.size()), false);
  if (report::On()) report::Top()["asked"] = FormatSectionList(inv.sections);
  for (const int section : inv.sections) {
    progress::Current(section);
    const OperationResult r = ProbeSection(section);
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
    if (report::On()) {
      report::Place(section, info.address, info.size);
      report::Section(section)["state"] = "answers";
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
  if (report::On()) report::Top()["sections_option"] = FormatSectionList(found);
  return ExitDone;
}
