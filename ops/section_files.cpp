#include "ops/section_files.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "ops/hex_text.h"
#include "ops/section_operations.h"

namespace {

// ---- Characters ----

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;  // as the panel's field takes it: upper-cased
  return -1;
}

std::string Shown(char c) { return ShownCharacter(c); }

std::string Hex8(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

std::string Address32(uint64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

// ---- The panel's hex text ----

std::string HexText(const std::string& bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3 + 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    text += Digits[b >> 4];
    text += Digits[b & 15];
    text += (i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ';
  }
  if (text.empty()) text = "\n";
  return text;
}

// The data field's rules, with lower case taken as the upper-casing field
// takes it.
bool ParseHexFile(std::string_view text, SectionImage* image, ParseProblem* problem) {
  // Two digits a byte at most, so half the text's length always holds them.
  std::string bytes(text.size() / 2, '\0');
  HexTextFault fault;
  const int n =
      ScanHexText(text, true, reinterpret_cast<uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), &fault);
  if (n < 0) {
    *problem = {fault.line, fault.column, HexTextFaultText(text, fault)};
    return false;
  }
  bytes.resize(static_cast<size_t>(n));
  image->bytes = std::move(bytes);
  return true;
}

// ---- Records (Intel HEX, S-record) ----

// The data of one record at its address, and where it stood.
struct Run {
  uint64_t address;
  std::string bytes;
  int line;
};

// One line of a record file, with the column of each character.
struct RecordLine {
  std::string_view text;  // without the line break and trailing white space
  int number;
  size_t at = 1;  // next character to take (0 is the record mark)

  bool Fail(ParseProblem* problem, size_t index, const std::string& what) const {
    *problem = {number, static_cast<int>(index) + 1, what};
    return false;
  }

  // The next two hex digits as a byte.
  bool Byte(uint8_t* value, ParseProblem* problem) {
    if (at + 2 > text.size()) return Fail(problem, text.size(), "the record is cut short");
    const int hi = HexDigit(text[at]), lo = HexDigit(text[at + 1]);
    if (hi < 0) return Fail(problem, at, Shown(text[at]) + " is not a hex digit");
    if (lo < 0) return Fail(problem, at + 1, Shown(text[at + 1]) + " is not a hex digit");
    *value = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
    return true;
  }

  bool Bytes(size_t n, std::string* out, uint8_t* sum, ParseProblem* problem) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = 0;
      if (!Byte(&b, problem)) return false;
      *out += static_cast<char>(b);
      *sum = static_cast<uint8_t>(*sum + b);
    }
    return true;
  }

  bool AtEnd(ParseProblem* problem) const {
    return at == text.size() || Fail(problem, at, "text after the record's checksum");
  }
};

// Splits text into lines for the record parsers; blank lines are skipped.
std::vector<RecordLine> Lines(std::string_view text) {
  std::vector<RecordLine> lines;
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20) line.remove_suffix(1);
    ++number;
    if (!line.empty()) lines.push_back({line, number});
    start = end + 1;
  }
  return lines;
}

int LastLine(std::string_view text) { return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

uint64_t BigEndian(const std::string& bytes) {
  uint64_t value = 0;
  for (const char b : bytes) value = value << 8 | static_cast<uint8_t>(b);
  return value;
}

// The runs as one block of bytes with no gap and no overlap.
bool JoinRuns(std::vector<Run> runs, SectionImage* image, ParseProblem* problem) {
  runs.erase(std::remove_if(runs.begin(), runs.end(), [](const Run& r) { return r.bytes.empty(); }), runs.end());
  if (runs.empty()) return true;
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.address < b.address; });
  uint64_t end = runs.front().address;
  for (const Run& r : runs) {
    if (r.address != end) {
      const bool gap = r.address > end;
      *problem = {r.line, 1,
                  std::string(gap ? "a gap before " : "data overlapping other records at ") + Address32(r.address) +
                      ": a section is one block of bytes"};
      return false;
    }
    image->bytes += r.bytes;
    end += r.bytes.size();
  }
  image->hasAddress = true;
  image->address = static_cast<uint32_t>(runs.front().address);
  return true;
}

bool Beyond32Bits(const Run& run) { return run.address + run.bytes.size() > 0x100000000ULL; }

// ---- Intel HEX ----

bool ParseIhex(std::string_view text, SectionImage* image, ParseProblem* problem) {
  std::vector<Run> runs;
  uint64_t base = 0;
  bool ended = false;
  for (RecordLine& line : Lines(text)) {
    if (ended) return line.Fail(problem, 0, "a record after the end-of-file record");
    if (line.text[0] != ':') return line.Fail(problem, 0, "a record starts with ':', not " + Shown(line.text[0]));
    uint8_t count, hi, lo, type, checksum, sum = 0;
    if (!line.Byte(&count, problem) || !line.Byte(&hi, problem) || !line.Byte(&lo, problem) ||
        !line.Byte(&type, problem)) {
      return false;
    }
    sum = static_cast<uint8_t>(count + hi + lo + type);
    std::string data;
    if (!line.Bytes(count, &data, &sum, problem)) return false;
    const size_t checksumAt = line.at;
    if (!line.Byte(&checksum, problem) || !line.AtEnd(problem)) return false;
    if (static_cast<uint8_t>(sum + checksum) != 0) {
      return line.Fail(problem, checksumAt, "checksum " + Hex8(checksum) + ", the record's bytes need " + Hex8(-sum));
    }
    const unsigned offset = hi << 8 | lo;
    switch (type) {
      case 0x00:
        if (offset + count > 0x10000) return line.Fail(problem, 3, "the record runs past its 64 KiB segment");
        runs.push_back({base + offset, data, line.number});
        if (Beyond32Bits(runs.back())) return line.Fail(problem, 3, "the record runs past 4 GiB");
        break;
      case 0x01:
        if (count != 0) return line.Fail(problem, 1, "an end-of-file record carries no data");
        ended = true;
        break;
      case 0x02:
      case 0x04:
        if (count != 2) return line.Fail(problem, 1, "an extended address record carries 2 bytes");
        base = BigEndian(data) << (type == 0x02 ? 4 : 16);
        break;
      case 0x03:
      case 0x05:
        if (count != 4) return line.Fail(problem, 1, "a start address record carries 4 bytes");
        break;  // where a program would start: nothing for a section
      default: return line.Fail(problem, 7, "unknown record type " + Hex8(type));
    }
  }
  if (!ended) {
    *problem = {LastLine(text), 1, "no end-of-file record (:00000001FF): the file may be cut short"};
    return false;
  }
  return JoinRuns(std::move(runs), image, problem);
}

void IhexRecord(std::string* out, uint8_t type, unsigned offset, const std::string& data) {
  uint8_t sum = static_cast<uint8_t>(data.size() + (offset >> 8) + offset + type);
  *out += ':' + Hex8(static_cast<unsigned>(data.size())) + Hex8(offset >> 8) + Hex8(offset) + Hex8(type);
  for (const char b : data) {
    *out += Hex8(static_cast<uint8_t>(b));
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(b));
  }
  *out += Hex8(static_cast<uint8_t>(-sum)) + "\n";
}

std::string FormatIhex(const std::string& bytes, uint32_t address) {
  std::string out;
  uint32_t upper = 0;
  for (size_t at = 0; at < bytes.size();) {
    const uint32_t where = address + static_cast<uint32_t>(at);
    // A record stays inside its 64 KiB segment.
    const size_t room = 0x10000 - (where & 0xFFFF);
    const size_t n = std::min({size_t{16}, bytes.size() - at, room});
    if (where >> 16 != upper) {
      upper = where >> 16;
      IhexRecord(&out, 0x04, 0, std::string{static_cast<char>(upper >> 8), static_cast<char>(upper)});
    }
    IhexRecord(&out, 0x00, where & 0xFFFF, bytes.substr(at, n));
    at += n;
  }
  return out + ":00000001FF\n";
}

// ---- Motorola S-record ----

// Bytes of the address field of each record type; 0: no such type.
int SrecAddressBytes(char type) {
  switch (type) {
    case '0':
    case '1':
    case '5':
    case '9': return 2;
    case '2':
    case '6':
    case '8': return 3;
    case '3':
    case '7': return 4;
    default: return 0;
  }
}

bool ParseSrec(std::string_view text, SectionImage* image, ParseProblem* problem) {
  std::vector<Run> runs;
  bool ended = false;
  int countLine = 0;
  uint64_t countSaid = 0;
  for (RecordLine& line : Lines(text)) {
    if (ended) return line.Fail(problem, 0, "a record after the end record");
    if (line.text[0] != 'S' && line.text[0] != 's') {
      return line.Fail(problem, 0, "a record starts with 'S', not " + Shown(line.text[0]));
    }
    if (line.text.size() < 2) return line.Fail(problem, 1, "the record is cut short");
    const char type = line.text[1];
    const int addressBytes = SrecAddressBytes(type);
    if (addressBytes == 0) return line.Fail(problem, 1, "unknown record type " + Shown(type));
    line.at = 2;
    uint8_t count, checksum, sum = 0;
    if (!line.Byte(&count, problem)) return false;
    if (count < addressBytes + 1) return line.Fail(problem, 2, "the count leaves no room for address and checksum");
    sum = count;
    std::string address, data;
    if (!line.Bytes(static_cast<size_t>(addressBytes), &address, &sum, problem) ||
        !line.Bytes(static_cast<size_t>(count - addressBytes - 1), &data, &sum, problem)) {
      return false;
    }
    const size_t checksumAt = line.at;
    if (!line.Byte(&checksum, problem) || !line.AtEnd(problem)) return false;
    if (static_cast<uint8_t>(~sum) != checksum) {
      return line.Fail(problem, checksumAt,
                       "checksum " + Hex8(checksum) + ", the record's bytes need " + Hex8(static_cast<uint8_t>(~sum)));
    }
    if (type >= '1' && type <= '3') {
      runs.push_back({BigEndian(address), data, line.number});
      if (Beyond32Bits(runs.back())) return line.Fail(problem, 4, "the record runs past 4 GiB");
    } else if (type == '5' || type == '6') {
      if (!data.empty()) return line.Fail(problem, 2, "a count record carries no data");
      countLine = line.number;
      countSaid = BigEndian(address);
    } else if (type >= '7') {
      if (!data.empty()) return line.Fail(problem, 2, "an end record carries no data");
      ended = true;
    }
  }
  // srec_cat ends a file without a start address on its count record: either
  // one shows that the data records are all there.
  if (!ended && !countLine) {
    *problem = {LastLine(text), 1,
                "no end record (S7, S8 or S9) and no count record (S5, S6): the file may be cut short"};
    return false;
  }
  if (countLine && countSaid != runs.size()) {
    *problem = {countLine, 1,
                "the count record says " + std::to_string(countSaid) + " data records, the file holds " +
                    std::to_string(runs.size())};
    return false;
  }
  return JoinRuns(std::move(runs), image, problem);
}

void SrecRecord(std::string* out, char type, uint64_t address, int addressBytes, const std::string& data) {
  const auto count = static_cast<uint8_t>(addressBytes + data.size() + 1);
  uint8_t sum = count;
  *out += std::string("S") + type + Hex8(count);
  for (int i = addressBytes - 1; i >= 0; --i) {
    const auto b = static_cast<uint8_t>(address >> (8 * i));
    *out += Hex8(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  for (const char b : data) {
    *out += Hex8(static_cast<uint8_t>(b));
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(b));
  }
  *out += Hex8(static_cast<uint8_t>(~sum)) + "\n";
}

std::string FormatSrec(const std::string& bytes, uint32_t address, int section) {
  const uint64_t end = uint64_t{address} + bytes.size();
  // The shortest address field that holds every address of the section.
  const char type = end <= 0x10000 ? '1' : end <= 0x1000000 ? '2' : '3';
  const int addressBytes = type - '0' + 1;
  std::string out;
  SrecRecord(&out, '0', 0, 2, "section " + std::to_string(section));
  size_t records = 0;
  for (size_t at = 0; at < bytes.size(); at += 16, ++records) {
    SrecRecord(&out, type, address + at, addressBytes, bytes.substr(at, 16));
  }
  SrecRecord(&out, '5', records, 2, {});
  SrecRecord(&out, static_cast<char>('0' + 10 - (type - '0')), 0, addressBytes, {});
  return out;
}

// ---- Recognising a file ----

// What the contents show first, for messages: "it begins with ':'".
std::string Beginning(FileFormat format) {
  switch (format) {
    case FileFormat::Ihex: return "it begins with ':'";
    case FileFormat::Srec: return "it begins with 'S' and a digit";
    default: return "nothing but hex digits and white space";
  }
}

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The offset of the first character that is neither a hex digit nor white space; the size when none.
size_t FirstNotHexText(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsWhiteSpace(text[i]) && HexDigit(text[i]) < 0) return i;
  }
  return text.size();
}

std::string Lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower;
}

constexpr const char* OtherFormats = "--format hex, ihex or srec, or --binary, names the format";
constexpr const char* NamedBinary = "--binary or --format binary";

}  // namespace

const char* FormatTitle(FileFormat format) {
  switch (format) {
    case FileFormat::Hex: return "hex text";
    case FileFormat::Binary: return "raw bytes";
    case FileFormat::Ihex: return "Intel HEX";
    case FileFormat::Srec: return "S-records";
  }
  return "hex text";
}

bool DetectSectionFormat(std::string_view text, FileFormat* format) {
  size_t first = 0;
  while (first < text.size() && IsWhiteSpace(text[first])) ++first;
  if (first < text.size() && text[first] == ':') {
    *format = FileFormat::Ihex;
    return true;
  }
  if (first + 1 < text.size() && (text[first] == 'S' || text[first] == 's') && text[first + 1] >= '0' &&
      text[first + 1] <= '9') {
    *format = FileFormat::Srec;
    return true;
  }
  if (FirstNotHexText(text) < text.size()) return false;
  *format = FileFormat::Hex;
  return true;
}

bool FormatOfFileName(std::string_view name, FileFormat* format) {
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ending = Lowered(base.substr(dot + 1));
  const struct {
    const char* ending;
    FileFormat format;
  } endings[] = {{"hex", FileFormat::Hex},   {"bin", FileFormat::Binary}, {"ihx", FileFormat::Ihex},
                 {"ihex", FileFormat::Ihex}, {"srec", FileFormat::Srec},  {"s19", FileFormat::Srec},
                 {"s28", FileFormat::Srec},  {"s37", FileFormat::Srec},   {"mot", FileFormat::Srec}};
  for (const auto& e : endings) {
    if (ending == e.ending) {
      *format = e.format;
      return true;
    }
  }
  return false;
}

bool ChooseSectionFormat(std::string_view name, std::string_view text, FormatChoice* choice, ParseProblem* problem) {
  FileFormat shown = FileFormat::Hex, claimed = FileFormat::Hex;
  const bool showsOne = DetectSectionFormat(text, &shown);
  const bool claimsOne = FormatOfFileName(name, &claimed);
  const std::string ending = claimsOne ? std::string(name.substr(name.rfind('.'))) : std::string();
  if (claimsOne && claimed == FileFormat::Binary) {
    *problem = {0, 0, "its name says raw bytes (" + ending + "), which are written only when named: " + NamedBinary};
    return false;
  }
  if (claimsOne && showsOne && claimed != shown) {
    *problem = {0, 0,
                std::string("it holds ") + FormatTitle(shown) + " (" + Beginning(shown) + "), but its name says " +
                    FormatTitle(claimed) + " (" + ending + "); name the one meant: --format " + FormatName(shown) +
                    " or --format " + FormatName(claimed)};
    return false;
  }
  if (showsOne) {
    *choice = {shown, std::string("read as ") + FormatTitle(shown) + ": " + Beginning(shown) + "; " + OtherFormats};
  } else if (claimsOne) {
    *choice = {claimed,
               std::string("read as ") + FormatTitle(claimed) + ", as its name says (" + ending + "); " + OtherFormats};
  } else {
    const size_t at = FirstNotHexText(text);
    const size_t lineStart = text.rfind('\n', at == 0 ? std::string_view::npos : at - 1);
    const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    const int column = static_cast<int>(at - (lineStart == std::string_view::npos ? 0 : lineStart + 1)) + 1;
    *problem = {line, column,
                Shown(text[at]) +
                    " is neither a hex digit nor white space: the file is not hex text, and it begins as neither "
                    "Intel HEX (':') nor an S-record ('S' and a digit); raw bytes are written only when named: " +
                    NamedBinary};
    return false;
  }
  return true;
}

bool ParseFormatName(std::string_view name, FileFormat* format) {
  for (const FileFormat f : {FileFormat::Hex, FileFormat::Binary, FileFormat::Ihex, FileFormat::Srec}) {
    if (name == FormatName(f)) {
      *format = f;
      return true;
    }
  }
  return false;
}

const char* FormatName(FileFormat format) {
  switch (format) {
    case FileFormat::Hex: return "hex";
    case FileFormat::Binary: return "binary";
    case FileFormat::Ihex: return "ihex";
    case FileFormat::Srec: return "srec";
  }
  return "hex";
}

const char* FormatExtension(FileFormat format) {
  switch (format) {
    case FileFormat::Hex: return ".hex";
    case FileFormat::Binary: return ".bin";
    case FileFormat::Ihex: return ".ihx";
    case FileFormat::Srec: return ".srec";
  }
  return ".hex";
}

bool ParseSectionFile(FileFormat format, std::string_view text, SectionImage* image, ParseProblem* problem) {
  *image = SectionImage{};
  switch (format) {
    case FileFormat::Hex: return ParseHexFile(text, image, problem);
    case FileFormat::Binary: image->bytes.assign(text); return true;
    case FileFormat::Ihex: return ParseIhex(text, image, problem);
    case FileFormat::Srec: return ParseSrec(text, image, problem);
  }
  return false;
}

bool RecordsCanHold(FileFormat format, uint32_t address, size_t size) {
  const bool records = format == FileFormat::Ihex || format == FileFormat::Srec;
  return !records || uint64_t{address} + size <= 0x100000000ULL;
}

std::string FormatSectionFile(FileFormat format, const std::string& bytes, uint32_t address, int section) {
  switch (format) {
    case FileFormat::Hex: return HexText(bytes);
    case FileFormat::Binary: return bytes;
    case FileFormat::Ihex: return FormatIhex(bytes, address);
    case FileFormat::Srec: return FormatSrec(bytes, address, section);
  }
  return bytes;
}

std::string FileLocation(const std::string& file, const ParseProblem& problem) {
  if (problem.line <= 0) return file;
  return file + ":" + std::to_string(problem.line) + ":" + std::to_string(problem.column);
}

std::string WrongDataText(const std::string& file, const ParseProblem& problem) {
  const std::string where =
      problem.line > 0 ? " at line " + std::to_string(problem.line) + ", column " + std::to_string(problem.column)
                       : std::string();
  return std::string(FailureMessage(OperationFailure::WrongData)) + " in " + file + where + ": " + problem.what;
}
