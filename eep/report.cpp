/*
 * Gathers the result of one command as a JSON document and prints it once. Begin starts it and
 * mutes the plain result lines, the commands fill it through Top, Section and Place, and Finish
 * joins the section entries to it, prints it and lets plain lines through again. The state is
 * shared and has no lock.
 */
#include "eep/report.h"

#include <cstdio>
#include <vector>

#include "eep/operation.h"
#include "eep/progress.h"

namespace report {

namespace {

// ---- State ----
bool Gathering = false;
nlohmann::ordered_json Document;                               // the top-level fields
std::vector<std::pair<int, nlohmann::ordered_json>> Sections;  // in order of first mention

}  // namespace

void Begin(const std::string& command) {
  Gathering = true;
  Document = nlohmann::ordered_json::object();
  Sections.clear();
  Document["command"] = command;
  Document["port"] = OperationPortLabel();
  Document["device"] = OperationPortPath();
  progress::SetResultLines(false);
}

bool On() { return Gathering; }

nlohmann::ordered_json& Top() { return Document; }

// The reference points into a vector: the first mention of another section may move the entries,
// so don't keep it across such a call.
nlohmann::ordered_json& Section(int number) {
  for (auto& entry : Sections) {
    if (entry.first == number) return entry.second;
  }
  Sections.emplace_back(number, nlohmann::ordered_json{{"section", number}});
  return Sections.back().second;
}

void Place(int number, uint32_t address, size_t size) {
  nlohmann::ordered_json& entry = Section(number);
  entry["address"] = AddressText(address);
  entry["address_number"] = address;
  entry["size"] = size;
}

std::string AddressText(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", address);
  return text;
}

void Finish(int exitStatus) {
  if (!Gathering) return;
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  for (auto& entry : Sections) sections.push_back(std::move(entry.second));
  Document["sections"] = std::move(sections);
  Document["exit_status"] = exitStatus;
  // Must come before Print, which drops its text while result lines are off.
  progress::SetResultLines(true);
  progress::Print(Document.dump(2) + "\n");
  Gathering = false;
  Sections.clear();
}

}  // namespace report
