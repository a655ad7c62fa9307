/*
 * Reduces the runs of each measurement to a spread and prints it as one line of fixed-width
 * columns. Figures pass through Number, and wire times all derive from ByteMs, so floors and
 * ratios rest on the same baud rate.
 */
#include "bench/bench_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int Baud = 38400;
// Every column is a string, so the heading and the rows can share this format.
constexpr const char* RowFormat = "%-44s %4s %8s %8s %8s %8s %-6s %-24s %-18s %s\n";

// Keeps about three significant digits: 25.78 gives "25.8", 260.4 gives "260".
std::string Number(double value) {
  char text[32];
  const char* format = value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : value >= 1 ? "%.2f" : "%.3f";
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// 10 bits at 38400 baud take about 0.26 ms; the 10.0 keeps the division out of integers.
double ByteMs() { return 10.0 * 1000.0 / Baud; }

std::string WireFloor(int bytes) { return Number(bytes * ByteMs()) + " wire"; }

std::string TimesWire(const Row& row, int bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f x wire", SpreadOf(row.values).median / (bytes * ByteMs()));
  return text;
}

Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.min = values.front();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  // Rank ceil(0.99 n), counted from 1: 200 runs pick the 198th value, but below 100 runs this is
  // the maximum.
  s.p99 = values[static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1];
  s.max = values.back();
  return s;
}

void PrintHeading(const char* part) {
  std::printf("\n%s\n", part);
  std::printf(RowFormat, "measurement", "runs", "min", "median", "p99", "max", "unit", "floor", "goal", "");
  std::printf("%s\n", std::string(140, '-').c_str());
}

void PrintRow(const Row& row) {
  const Spread s = SpreadOf(row.values);
  std::printf(RowFormat, row.name.c_str(), std::to_string(row.values.size()).c_str(), Number(s.min).c_str(),
              Number(s.median).c_str(), Number(s.p99).c_str(), Number(s.max).c_str(), row.unit.c_str(),
              row.floor.c_str(), row.goal.c_str(), row.note.c_str());
  // Shows each row as soon as it is measured, even when stdout is a pipe or file.
  std::fflush(stdout);
}
