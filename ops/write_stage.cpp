/*
 * Turns the stage a write reached into the words a person reads, one function for how far it got
 * and one for what the unit may now hold.
 */
#include "ops/write_stage.h"

std::string WriteStageText(WriteStage stage, bool interrupted) {
  const std::string answer = interrupted ? "answer not awaited" : "no valid answer";
  switch (stage) {
    case WriteStage::None: return "not written";
    case WriteStage::WriteSent: return "write sent, " + answer + ", not committed";
    case WriteStage::Written: return "written, not committed";
    case WriteStage::CommitSent: return "commit sent, " + answer;
    case WriteStage::Committed: return "written and committed";
  }
  // Reached only with a value outside the enumerators; without a default above, a compiler can
  // warn of an enumerator left out.
  return "not written";
}

const char* WriteStageConsequence(WriteStage stage) {
  switch (stage) {
    case WriteStage::WriteSent: return "the unit may hold part of the new data";
    case WriteStage::CommitSent: return "the unit may have committed it; verify";
    default: return "";
  }
}
