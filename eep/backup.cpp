// backup, restore, verify: a whole unit against a backup directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "eep/commands.h"
#include "eep/section_writes.h"
#include "ops/files.h"
#include "ops/manifest.h"
#include "eep/progress.h"
#include "eep/report.h"
#include "ops/sha256.h"
#include "eep/trace.h"
#include "link/serial_channel.h"
#include "ops/busy_reason.h"
#include "ops/section_operations.h"

namespace {

std::string Label(int section) { return "section " + std::to_string(section); }

std::string Hash(const std::string& bytes) {
  return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string FileName(int section, FileFormat format) {
  char name[32];
  std::snprintf(name, sizeof name, "section-%03d%s", section, FormatExtension(format));
  return name;
}

// ---- A unit that stops answering ----

// What asking again for a section that answered before showed.
enum class Recheck {
  UnitAnswers,  // the unit answers (or nothing answered before: nothing to ask)
  UnitGone,     // silent too: the unit stopped answering
  Failed,       // another failure (the port, the line); its message is out
  Aborted,      // Ctrl-C during the check
};

// After a section did not answer: asks again for `answered`, a section that
// answered earlier in this run, with one information exchange (the cheapest
// that needs the line and the unit alive). A unit that answers it has no such
// section; one that is silent too is gone, and `verb` says so. *why: what
// the operator was told, for the manifest.
Recheck AskAgain(const std::string& verb, int answered, std::string* why = nullptr) {
  if (answered == 0) return Recheck::UnitAnswers;
  const OperationResult r = RunCoreOperation(OP_INFO, answered, {}, Label(answered) + " (asked again)");
  if (r.done) return Recheck::UnitAnswers;
  if (r.aborted) return Recheck::Aborted;
  std::string text = r.message;
  if (r.failure == OperationFailure::NoSectionInfo) {
    text = "the unit stopped answering after section " + std::to_string(answered);
    progress::Message(verb + ": " + text);
  }
  if (why) *why = text;
  return r.failure == OperationFailure::NoSectionInfo ? Recheck::UnitGone : Recheck::Failed;
}

// A failure that may be a unit gone silent: no info answer, or, for a read
// that shared the run's info answer of its section, no read answer.
bool MaybeSilent(OperationFailure failure) {
  return failure == OperationFailure::NoSectionInfo || failure == OperationFailure::ReadFailed;
}

// A directory descriptor closed at the end of the command.
struct DirectoryFd {
  int fd = -1;
  ~DirectoryFd() {
    if (fd >= 0) close(fd);
  }
};

// ---- A backup as read back ----

struct SavedSection {
  ManifestSection entry;
  std::string bytes;  // what its file holds
};

struct Backup {
  Manifest manifest;
  std::vector<SavedSection> saved;
  int unanswered = 0;
  int probed = 0;  // of them, judged after one probe
};

// A backup that saved nothing gives a verify or a restore nothing to do,
// which must not pass for a unit that matches or was restored.
bool HoldsASavedSection(const Backup& backup, const std::string& dir) {
  if (!backup.saved.empty()) return true;
  progress::Message(dir + ": the backup holds no saved section; nothing to compare or write");
  return false;
}

// The manifest and every saved file, checked against each other: nothing of
// a directory that disagrees with itself reaches the line.
bool LoadBackup(const std::string& dir, Backup* backup) {
  std::string error, text;
  DirectoryFd d;
  d.fd = files::OpenDirectory(dir, false, &error);
  if (d.fd < 0) return progress::Message(error), false;
  if (!files::ReadInDirectory(d.fd, ManifestName, files::MaxFileBytes, &text, &error) ||
      !ParseManifest(text, &backup->manifest, &error)) {
    progress::Message(dir + "/" + ManifestName + ": " + error);
    return false;
  }
  for (const ManifestSection& entry : backup->manifest.sections) {
    if (entry.status == ManifestSection::Status::Unanswered) {
      ++backup->unanswered;
      if (entry.judged == ManifestSection::Judged::OneProbe) ++backup->probed;
    }
    if (entry.status == ManifestSection::Status::Failed) {
      progress::Message(Label(entry.number) + ": failed at backup time (" + entry.message + "); skipped");
    }
    if (entry.status != ManifestSection::Status::Saved) continue;
    SavedSection s{entry, {}};
    if (!LoadSavedSection(d.fd, dir, entry, &s.bytes, &error)) {
      progress::Message(error);
      return false;
    }
    backup->saved.push_back(std::move(s));
  }
  if (!backup->manifest.complete) {
    progress::Message(dir + ": the backup is incomplete; only the sections it saved are used");
  }
  if (backup->unanswered > 0) {
    const std::string probed = backup->probed > 0 ? " (" + std::to_string(backup->probed) + " to one probe)" : "";
    progress::Message(dir + ": " + std::to_string(backup->unanswered) + " sections did not answer at backup time" +
                      probed + "; skipped");
  }
  return HoldsASavedSection(*backup, dir);
}

// Every saved section's address and size as the unit reports them now.
// ExitDone when all agree with the backup.
int CheckUnitAgrees(const Backup& backup, const std::string& dir) {
  progress::Begin("check", static_cast<int>(backup.saved.size()), false);
  int code = ExitDone;
  int answered = 0;
  for (const SavedSection& s : backup.saved) {
    progress::Current(s.entry.number);
    const OperationResult r = RunCoreOperation(OP_INFO, s.entry.number);
    if (!r.done) {
      progress::End({});
      if (r.failure == OperationFailure::NoSectionInfo) AskAgain("check", answered);
      return ExitFailed;
    }
    answered = s.entry.number;
    const SectionInfo now = LastSectionInfo();
    progress::Done(0, "agrees");
    if (now.address != s.entry.address || now.size != s.entry.size) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "%s: the unit now reports address 0x%08X and %u bytes, the backup holds 0x%08X and %d bytes",
                    Label(s.entry.number).c_str(), now.address, now.size, s.entry.address, s.entry.size);
      progress::Message(text);
      code = ExitBadInput;
    }
  }
  progress::End({});
  if (code != ExitDone) progress::Message(dir + ": the backup does not fit this unit; nothing written");
  return code;
}

// The backup in dir, checked in itself and against the unit: ExitDone, or
// the exit code of the refusal (nothing has been written).
int LoadAndCheck(const std::string& dir, Backup* backup) {
  if (!LoadBackup(dir, backup)) return ExitBadInput;
  return CheckUnitAgrees(*backup, dir);
}

// Reads the section and compares it with the backup; ExitDone, ExitDiffers or ExitFailed.
// *silent: the read failed for want of an answer.
int VerifySection(const SavedSection& s, bool* silent) {
  OperationResult r;
  const int compared = ReadAndCompare(s.entry.number, s.bytes, {}, "backup", &r);
  *silent = !r.done && MaybeSilent(r.failure);
  return compared;
}

// "4 sections", or "1 of 4 sections" when a failure or Ctrl-C left some uncompared.
std::string ComparedText(int compared, int saved) {
  const std::string all = std::to_string(saved) + " sections";
  return compared == saved ? all : std::to_string(compared) + " of " + all;
}

// What the read-backs of a restore found that was not a match.
struct ReadBacks {
  std::vector<int> differing;
  int failed = 0;  // the section whose read-back failed (the restore stops there), 0: none

  void Note(int section, int verified) {
    if (verified == ExitDiffers) differing.push_back(section);
    if (verified == ExitFailed) failed = section;
  }

  // "the read-back of section 3 failed", "sections 2,4 differ from the backup", or "".
  std::string Problem() const {
    std::string text;
    if (!differing.empty()) {
      text = differing.size() == 1 ? "section " + std::to_string(differing[0]) + " differs"
                                   : "sections " + FormatSectionList(differing) + " differ";
      text += " from the backup";
    }
    if (failed)
      text +=
          (text.empty() ? "" : ", ") + std::string("the read-back of section ") + std::to_string(failed) + " failed";
    return text;
  }
};

// The worse of two outcomes: a failure outranks a difference.
int Worse(int a, int b) {
  if (a == ExitFailed || b == ExitFailed) return ExitFailed;
  return a > b ? a : b;
}

// ---- Backup ----

struct BackupRun {
  Manifest manifest;
  FileFormat format = FileFormat::Hex;
  int dirFd = -1;
  int saved = 0, unanswered = 0, failed = 0;
  int absent = 0;            // unanswered after one probe
  bool probing = false;      // no --sections: each section is probed once before it is read
  int answered = 0;          // the last section that answered, 0 before the first
  bool stopped = false;      // a failure that every further section would share
  bool unitLost = false;     // the unit stopped answering
  bool storeFailed = false;  // the directory took no more; the manifest on disk stays as it was
  std::string storeError;    // why, said once at the end

  bool StoreFailed(const std::string& error) {
    storeError = error;
    storeFailed = stopped = true;
    return false;
  }

  bool WriteManifest(bool* renamed = nullptr) {
    std::string error;
    if (files::WriteInDirectory(dirFd, ManifestName, ManifestJson(manifest), &error, renamed)) return true;
    return StoreFailed(error);
  }

  // The section's file, listed in the manifest, or neither: a file the
  // manifest on disk does not list is taken away again.
  bool Store(const ManifestSection& entry, const std::string& contents) {
    std::string error;
    bool fileRenamed = false;
    // Three fsyncs per saved section, what durability needs: this file's
    // bytes, then the bytes of the manifest that lists it and the directory,
    // whose one sync keeps both names.
    if (!files::WriteInDirectory(dirFd, entry.file, contents, &error, &fileRenamed, files::DirectorySync::WithNext)) {
      if (fileRenamed) unlinkat(dirFd, entry.file.c_str(), 0);
      return StoreFailed(error);
    }
    manifest.sections.push_back(entry);
    bool manifestRenamed = false;
    if (WriteManifest(&manifestRenamed)) return true;
    if (!manifestRenamed) {
      manifest.sections.pop_back();
      unlinkat(dirFd, entry.file.c_str(), 0);
      fsync(dirFd);
    }
    return false;
  }

  // One section, read with the full retry policy; false when the backup
  // cannot go on. probed: it has just answered a probe, so a silence now is
  // no absent section.
  bool Section(int number, bool probed = false) {
    progress::Current(number);
    const OperationResult r = RunCoreOperation(OP_READ, number);
    if (r.aborted) return false;
    ManifestSection entry;
    entry.number = number;
    entry.time = UtcNow();
    if (r.done) {
      const std::string bytes = LastSectionBytes();
      const SectionInfo info = LastSectionInfo();
      answered = number;
      entry.status = ManifestSection::Status::Saved;
      entry.address = info.address;
      entry.size = info.size;
      entry.sha256 = Hash(bytes);
      entry.format = format;
      entry.file = FileName(number, format);
      if (!RecordsCanHold(format, info.address, bytes.size())) {
        progress::Message(Label(number) + ": its addresses run past 4 GiB; no " + FormatName(format) +
                          " records can hold them");
        stopped = true;
        ++failed;
        return false;
      }
      if (!Store(entry, FormatSectionFile(format, bytes, info.address, number))) return false;
      ++saved;
      progress::Done(info.size, "saved");
      return true;
    }
    const Recheck check = r.failure == OperationFailure::NoSectionInfo ? AskAgain("backup", answered, &entry.message)
                                                                       : Recheck::UnitAnswers;
    if (check == Recheck::Aborted) return false;  // whether the section exists is not known: not recorded
    if (check != Recheck::UnitAnswers) {
      // Not a section the unit lacks: the unit is gone (or the line), and the backup with it.
      entry.status = ManifestSection::Status::Failed;
      unitLost = check == Recheck::UnitGone;
      stopped = true;
      ++failed;
      progress::Done(0, "failed: " + entry.message);
    } else if (r.failure == OperationFailure::NoSectionInfo && probed) {
      entry.status = ManifestSection::Status::Failed;
      entry.message = r.message + " (after it answered a probe)";
      ++failed;
      progress::Done(0, "failed: " + entry.message);
    } else if (r.failure == OperationFailure::NoSectionInfo) {
      entry.status = ManifestSection::Status::Unanswered;
      entry.message = r.message;
      ++unanswered;
      progress::Done(0, "unanswered");
    } else {
      entry.status = ManifestSection::Status::Failed;
      entry.message = r.message;
      ++failed;
      progress::Done(0, "failed: " + r.message);
      // Without the port or the line every further section fails the same way.
      stopped = r.failure == OperationFailure::PortBusy || r.failure == OperationFailure::PortWriteFailed ||
                r.failure == OperationFailure::PortReadFailed;
    }
    manifest.sections.push_back(entry);
    return WriteManifest() && !stopped;
  }

  // ---- The probe pass ----
  // Without --sections every section is first asked once (one attempt, as
  // scan asks); only one that answers is read, with the full policy. A
  // silent probe's verdict, absent, waits in `pending` until the unit
  // proves alive after it: a later section answers, or the last one that
  // answered is asked again (after the first silent probe of a run and
  // every ProbesBetweenChecks after). A unit found gone leaves those
  // sections failed, never absent.

  // A check costs one answered exchange (about 15 ms); 16 probes take about
  // 5 s: the unit goes unchecked no longer than that, for 0.3% of the pass.
  static constexpr int ProbesBetweenChecks = 16;

  std::vector<ManifestSection> pending;  // silent after one probe, the unit's liveness not yet seen
  int silentRun = 0;                     // silent probes since the last answer

  void KeepPending() {
    absent += static_cast<int>(pending.size());
    for (ManifestSection& entry : pending) manifest.sections.push_back(std::move(entry));
    pending.clear();
  }

  void FailPending(const std::string& why) {
    for (ManifestSection& entry : pending) {
      entry.status = ManifestSection::Status::Failed;
      entry.message = why;
      manifest.sections.push_back(std::move(entry));
      ++failed;
    }
    pending.clear();
  }

  // The pending sections, once the unit has been asked whether it is still
  // there; false when the backup cannot go on.
  bool SettlePending() {
    std::string why;
    const Recheck check = pending.empty() ? Recheck::UnitAnswers : AskAgain("backup", answered, &why);
    if (check == Recheck::Aborted) return KeepPending(), false;  // interrupted: the manifest says incomplete
    if (check == Recheck::UnitAnswers) return KeepPending(), WriteManifest();
    FailPending(why);
    unitLost = check == Recheck::UnitGone;
    stopped = true;
    WriteManifest();
    return false;
  }

  // One section of the probe pass; false when the backup cannot go on.
  bool ProbedSection(int number) {
    progress::Current(number);
    const OperationResult p = ProbeSection(number);
    if (p.aborted) return false;
    if (p.done) {
      silentRun = 0;
      KeepPending();  // the unit answers: the silent ones before it lack their sections
      return Section(number, true);
    }
    ManifestSection entry;
    entry.number = number;
    entry.time = UtcNow();
    entry.message = p.message;
    if (p.failure != OperationFailure::NoSectionInfo) {
      // The port or the line, not the section: every further one would fail alike.
      PrintHeldMessages();
      FailPending(p.message);
      entry.status = ManifestSection::Status::Failed;
      manifest.sections.push_back(entry);
      ++failed;
      stopped = true;
      progress::Done(0, "failed: " + p.message);
      WriteManifest();
      return false;
    }
    entry.status = ManifestSection::Status::Unanswered;
    entry.judged = ManifestSection::Judged::OneProbe;
    pending.push_back(entry);
    progress::Done(0, "absent after one probe", false);
    if (answered == 0) return true;  // nothing to ask again: the end settles them
    return silentRun++ % ProbesBetweenChecks != 0 || SettlePending();
  }

  // The end of the pass: the last silent run settled (stopped: as it was left).
  void EndProbing(bool stoppedEarly) {
    if (stoppedEarly || answered == 0) {
      KeepPending();
    } else {
      SettlePending();
    }
  }
};

// "backup: 2 saved, 0 unanswered, 1 failed, 1 not tried (4), into DIR"; a
// probe pass says "251 absent after one probe" instead of unanswered.
std::string BackupSummary(const BackupRun& run, const std::vector<int>& notTried, const std::string& dir) {
  const std::string silent = run.probing ? std::to_string(run.absent) + " absent after one probe, "
                                         : std::to_string(run.unanswered) + " unanswered, ";
  std::string text =
      "backup: " + std::to_string(run.saved) + " saved, " + silent + std::to_string(run.failed) + " failed, ";
  if (!notTried.empty()) {
    text += std::to_string(notTried.size()) + " not tried (" + FormatSectionList(notTried) + "), ";
  }
  return text + "into " + dir;
}

// Before a backup of many sections: what a section that does not answer costs.
void SayWhatSilenceCosts(bool probing, int requested) {
  if (probing) {
    char cost[16];
    std::snprintf(cost, sizeof cost, "%.1f", RetryCount * ReadCallTimeoutMs / 1000.0);
    progress::Message(std::string("backup: each section is asked once first; one that does not answer (~") + cost +
                      " s) is listed absent after one probe; --sections asks each with the full retry policy");
    return;
  }
  if (requested <= 16) return;
  const int minutes = (requested * progress::SilentSectionSeconds() + 59) / 60;
  progress::Message("backup: " + std::to_string(requested) + " sections; each that does not answer costs ~" +
                    std::to_string(progress::SilentSectionSeconds()) + " s (up to " + std::to_string(minutes) +
                    " min); 'orvel-eep scan' finds the unit's own for --sections");
}

// ---- --json ----

// Each saved section in the document, in the state given until the run says more.
void ReportSaved(const Backup& backup, const std::string& dir, const char* state) {
  if (!report::On()) return;
  report::Top()["dir"] = dir;
  for (const SavedSection& s : backup.saved) {
    report::Place(s.entry.number, s.entry.address, static_cast<size_t>(s.entry.size));
    nlohmann::ordered_json& entry = report::Section(s.entry.number);
    entry["file"] = s.entry.file;
    entry["state"] = state;
  }
}

// "matches", "differs", "failed": a read-back's or a verify's outcome.
const char* CompareOutcome(int verified) {
  return verified == ExitDone ? "matches" : verified == ExitDiffers ? "differs" : "failed";
}

void ReportBackup(const BackupRun& run, const std::vector<int>& notTried, const std::string& dir) {
  if (!report::On()) return;
  report::Top()["dir"] = dir;
  report::Top()["complete"] = run.manifest.complete;
  for (const ManifestSection& s : run.manifest.sections) {
    nlohmann::ordered_json& entry = report::Section(s.number);
    entry["state"] = StatusName(s.status);
    if (s.status == ManifestSection::Status::Saved) {
      report::Place(s.number, s.address, static_cast<size_t>(s.size));
      entry["file"] = s.file;
      entry["sha256"] = s.sha256;
      entry.erase("error");  // a first attempt's failure that a later one mended
    } else if (!s.message.empty()) {
      entry["error"] = s.message;
    }
  }
  for (const int number : notTried) report::Section(number)["state"] = "not tried";
}

}  // namespace

bool TakeSectionsOfBackup(Invocation* inv) {
  std::string error, text;
  DirectoryFd d;
  d.fd = files::OpenDirectory(inv->like, false, &error);
  if (d.fd < 0) return progress::Message(error), false;
  Manifest manifest;
  if (!files::ReadInDirectory(d.fd, ManifestName, files::MaxFileBytes, &text, &error) ||
      !ParseManifest(text, &manifest, &error)) {
    progress::Message(inv->like + "/" + ManifestName + ": " + error);
    return false;
  }
  inv->sections.clear();
  for (const ManifestSection& s : manifest.sections) {
    if (s.status == ManifestSection::Status::Saved) inv->sections.push_back(s.number);
  }
  if (inv->sections.empty()) {
    progress::Message(inv->like + ": the backup holds no saved section to go by");
    return false;
  }
  inv->sectionsText = FormatSectionList(inv->sections);
  return true;
}

int CommandBackup(const Invocation& inv) {
  const std::string& dir = inv.operands[0];
  std::string error;
  DirectoryFd d;
  d.fd = files::OpenDirectory(dir, true, &error);
  if (d.fd < 0) return progress::Message(error), ExitFailed;
  if (!files::DirectoryIsEmpty(d.fd)) {
    progress::Message(dir + ": not empty; a backup goes into a new or empty directory");
    return ExitBadInput;
  }
  BackupRun run;
  run.dirFd = d.fd;
  run.format = inv.format;
  run.probing = !inv.sectionsGiven && inv.like.empty();
  run.manifest.version = ToolVersion();
  run.manifest.port = OperationPortLabel();
  run.manifest.device = OperationPortPath();
  run.manifest.requested = inv.sectionsText;
  run.manifest.started = UtcNow();
  if (!run.WriteManifest()) return progress::Message("backup: " + run.storeError), ExitFailed;

  const int requested = static_cast<int>(inv.sections.size());
  if (!inv.quiet) SayWhatSilenceCosts(run.probing, requested);
  progress::Begin("backup", requested);
  size_t begun = 0;
  bool goOn = true;
  for (const int number : inv.sections) {
    if (Interrupted()) break;
    ++begun;
    goOn = run.probing ? run.ProbedSection(number) : run.Section(number);
    if (!goOn) break;
  }
  if (run.probing) run.EndProbing(!goOn || Interrupted());
  const std::vector<int> notTried(inv.sections.begin() + static_cast<long>(begun), inv.sections.end());
  const bool interrupted = Interrupted();
  // A backup that saved nothing holds nothing to restore, whatever the unit said.
  run.manifest.complete = !interrupted && !run.stopped && notTried.empty() && run.failed == 0 && run.saved > 0;
  // A directory that refused a write has the last manifest it took: one
  // that says incomplete and lists every file there. Not tried again.
  if (!run.storeFailed) run.WriteManifest();
  progress::End(BackupSummary(run, notTried, dir));
  ReportBackup(run, notTried, dir);
  if (interrupted) {
    progress::Message("backup interrupted: " + std::to_string(run.saved) + " sections saved in " + dir +
                      ", its manifest says incomplete");
    return ExitFailed;
  }
  if (run.storeFailed || run.unitLost) {
    progress::Message("backup: " + (run.storeFailed ? run.storeError + "; " : std::string()) +
                      std::to_string(run.saved) + " sections saved in " + dir + ", its manifest says incomplete");
    return ExitFailed;
  }
  if (run.stopped || run.failed > 0) return ExitFailed;
  if (run.saved == 0) {
    progress::Message("backup: no section answered");
    return ExitFailed;
  }
  return ExitDone;
}

int CommandRestore(const Invocation& inv) {
  const std::string& dir = inv.operands[0];
  if (!inv.dryRun && !JournalAllowsWriting("restore")) return ExitFailed;
  Backup backup;
  const int check = LoadAndCheck(dir, &backup);
  if (check != ExitDone) return check;

  std::vector<const SavedSection*> writable, tooLarge;
  for (const SavedSection& s : backup.saved) {
    (s.entry.size <= MaxWriteBytes ? writable : tooLarge).push_back(&s);
  }
  for (const SavedSection* s : tooLarge) {
    progress::Message(Label(s->entry.number) + ": " + FailureMessage(OperationFailure::TooLargeToWrite) +
                      "; it is left as it is");
  }
  ReportSaved(backup, dir, "not written");
  for (const SavedSection* s : tooLarge)
    report::Section(s->entry.number)["state"] = "too large to write, left as it is";
  if (report::On()) report::Top()["dry_run"] = inv.dryRun;
  if (inv.dryRun) {
    // Each section read, so that one already holding the backup says so.
    for (const SavedSection* s : writable) {
      if (Interrupted() || !RunCoreOperation(OP_READ, s->entry.number).done) return ExitFailed;
      ShowDryRun(s->entry.number, s->bytes, s->entry.file, "backup", false);
    }
    return ExitDone;
  }

  const bool verify = inv.verify;
  progress::Begin("restore", static_cast<int>(writable.size()));
  int code = ExitDone;
  int written = 0;
  int answered = backup.saved.empty() ? 0 : backup.saved.back().entry.number;  // the check just asked each
  std::string unfinished;  // the section a write left unfinished, and how
  ReadBacks readBack;
  for (const SavedSection* s : writable) {
    if (Interrupted()) break;
    progress::Current(s->entry.number);
    if (!s->bytes.empty()) WarnAboutByteZero(s->entry.number, static_cast<uint8_t>(s->bytes[0]), s->entry.file);
    // The read-backs are summed up at the end, not said one by one.
    WriteStep step;
    step.section = s->entry.number;
    step.bytes = s->bytes;
    step.verify = verify;
    step.bytesName = "backup";
    step.sayReadBack = false;
    const WriteStepResult w = WriteSectionStep(step);
    if (!w.read) {
      if (MaybeSilent(w.readFailure)) AskAgain("restore", answered);
      code = ExitFailed;
      break;
    }
    if (report::On()) report::Section(s->entry.number)["state"] = w.state;
    if (!w.write.done) {
      if (w.stage != WriteStage::None) {
        unfinished = Label(s->entry.number) + ": " + w.state;
      } else if (w.write.failure == OperationFailure::NoSectionInfo) {
        AskAgain("restore", answered);
      }
      code = w.write.aborted ? ExitFailed : ExitFor(w.write);
      break;
    }
    ++written;
    answered = s->entry.number;
    const bool silent = w.readBack == ExitFailed && MaybeSilent(w.readBackFailure);
    const int verified = w.readBack;
    if (silent) AskAgain("restore", answered);
    readBack.Note(s->entry.number, verified);
    if (report::On()) report::Section(s->entry.number)["read_back"] = verify ? CompareOutcome(verified) : "skipped";
    code = Worse(code, verified);
    progress::Done(s->entry.size, !verify                ? "written"
                                  : verified == ExitDone ? "written, verified"
                                                         : "written, differs");
    if (verified == ExitFailed) break;
  }
  // With verification the answer covers the whole image, the sections left as they were too.
  for (const SavedSection* s : tooLarge) {
    if (!verify || Interrupted() || code == ExitFailed) break;
    bool silent = false;
    const int verified = VerifySection(*s, &silent);
    if (silent) AskAgain("restore", answered);
    readBack.Note(s->entry.number, verified);
    if (report::On()) report::Section(s->entry.number)["read_back"] = CompareOutcome(verified);
    code = Worse(code, verified);
  }
  const std::string summary = std::to_string(written) + " of " + std::to_string(writable.size()) +
                              " sections written and committed from " + dir;
  // A read-back that failed or differs comes first, and the count is no success line then.
  const std::string problem = readBack.Problem();
  if (problem.empty()) {
    progress::End("restore: " + summary);
  } else {
    progress::End({});
    progress::Message("restore: " + problem + "; " + summary);
  }
  if (!unfinished.empty()) {
    progress::Message(std::string("restore ") + (Interrupted() ? "interrupted" : "failed") + ": " + summary + "; " +
                      unfinished);
  }
  if (Interrupted()) return ExitFailed;
  return code;
}

int CommandVerify(const Invocation& inv) {
  const std::string& dir = inv.operands[0];
  Backup backup;
  const int check = LoadAndCheck(dir, &backup);
  if (check != ExitDone) return check;
  ReportSaved(backup, dir, "not compared");
  progress::Begin("verify", static_cast<int>(backup.saved.size()));
  int code = ExitDone;
  int compared = 0, differing = 0;
  int answered = backup.saved.empty() ? 0 : backup.saved.back().entry.number;
  for (const SavedSection& s : backup.saved) {
    if (Interrupted()) break;
    progress::Current(s.entry.number);
    bool silent = false;
    const int result = VerifySection(s, &silent);
    code = Worse(code, result);
    if (result != ExitFailed) ++compared;
    if (result == ExitDiffers) ++differing;
    if (report::On()) report::Section(s.entry.number)["state"] = CompareOutcome(result);
    progress::Done(s.entry.size, result == ExitDone ? "matches" : result == ExitDiffers ? "differs" : "failed");
    if (silent) AskAgain("verify", answered);
    if (result == ExitFailed) break;
    answered = s.entry.number;
  }
  progress::End("verify: " + ComparedText(compared, static_cast<int>(backup.saved.size())) + " compared with " + dir +
                ", " + std::to_string(differing) + " differ");
  if (Interrupted()) return ExitFailed;
  return code;
}
