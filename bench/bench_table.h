// The bench's table: one row per measurement, its spread, and next to it
// the floor it cannot go below and the goal it is held to. Shared by
// orvel-bench-line and orvel-bench-panel, so that both print one table.
#pragma once

#include <string>
#include <vector>

struct Row {
  std::string name;
  std::string unit;            // "ms", "/s", "/read"
  std::vector<double> values;  // one per run
  std::string floor;           // what the figure cannot go below, and why
  std::string goal;
  std::string note;  // e.g. how a median compares with the wire time
};

// One byte on a 38400-baud line: start bit, 8 data bits, stop bit.
double ByteMs();

// The line time of `bytes` bytes, for a floor: "25.8 wire".
std::string WireFloor(int bytes);

// "1.02 x wire" for the row's median against the line time of `bytes` bytes.
std::string TimesWire(const Row& row, int bytes);

// Smallest, median, 99th percentile (nearest rank) and largest of values; 0 when empty.
struct Spread {
  double min = 0, median = 0, p99 = 0, max = 0;
};
Spread SpreadOf(std::vector<double> values);

// A heading line for a part of the table, then the column names.
void PrintHeading(const char* part);
void PrintRow(const Row& row);
