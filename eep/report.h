// report: the one JSON object that verify, scan, backup, restore and write
// print on stdout with --json, instead of their plain result lines: the
// command, the port, the result of each section (its state, the address as
// a number and as the text the plain lines show, the differing offsets, the
// outcome, the journal record) and the exit status. The commands note what
// they find as they go; the document is printed once, at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace report {

// --json for this command: from now on the plain result lines stay off stdout.
void Begin(const std::string& command);
// Whether a document is being gathered.
bool On();

// The document's own fields ("dir", "complete", ...).
nlohmann::ordered_json& Top();
// The entry of a section, made on first use; entries keep that order.
nlohmann::ordered_json& Section(int number);
// Puts a section's address ("address": "0x00001100" as info --json has it,
// "address_number": 4352) and size in its entry.
void Place(int number, uint32_t address, size_t size);

// "0x00001100", the text the plain lines show.
std::string AddressText(uint32_t address);

// Prints the document with the exit status and ends the gathering.
void Finish(int exitStatus);

}  // namespace report
