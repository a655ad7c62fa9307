#include "ops/manifest.h"

#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "ops/files.h"
#include "ops/sha256.h"
#include "ops/json.h"
#include "ops/section_operations.h"

namespace {

using json::Value;
using Kind = json::Value::Kind;

constexpr int ManifestDepth = 3;  // top object, the sections array, one section
constexpr size_t MaxShortText = 256;

// ---- Writing ----

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string Field(const char* key, const std::string& quotedValue, bool last = false) {
  return json::Quote(key) + ": " + quotedValue + (last ? "" : ", ");
}

std::string SectionJson(const ManifestSection& s) {
  std::string line =
      "{" + Field("section", std::to_string(s.number)) + Field("status", json::Quote(StatusName(s.status)));
  if (s.status == ManifestSection::Status::Saved) {
    line += Field("address", json::Quote(Hex32(s.address))) + Field("size", std::to_string(s.size)) +
            Field("sha256", json::Quote(s.sha256)) + Field("file", json::Quote(s.file)) +
            Field("format", json::Quote(FormatName(s.format)));
  } else {
    line += Field("message", json::Quote(s.message));
    if (s.status == ManifestSection::Status::Unanswered) line += Field("judged", json::Quote(JudgedName(s.judged)));
  }
  return line + Field("time", json::Quote(s.time), true) + "}";
}

// ---- Reading ----

struct Checker {
  std::string error;

  // A key or value quoted from the file may hold any character: the message
  // stays one line of text (control characters shown as '?').
  bool Fail(const std::string& what) {
    if (!error.empty()) return false;
    error = what;
    for (char& c : error) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return false;
  }

  // Every member is one of `keys`.
  bool OnlyKeys(const Value& object, std::initializer_list<const char*> keys, const std::string& where) {
    for (const auto& [name, value] : object.members) {
      bool known = false;
      for (const char* key : keys) known = known || name == key;
      if (!known) return Fail(where + ": unknown key \"" + name + "\"");
    }
    return true;
  }

  const Value* Get(const Value& object, const char* key, Kind kind, const std::string& where) {
    const Value* v = object.Member(key);
    if (!v) return Fail(where + ": \"" + key + "\" is missing"), nullptr;
    if (v->kind != kind) return Fail(where + ": \"" + key + "\" has the wrong type"), nullptr;
    return v;
  }

  bool Text(const Value& object, const char* key, const std::string& where, std::string* out) {
    const Value* v = Get(object, key, Kind::String, where);
    if (!v) return false;
    if (v->text.size() > MaxShortText) return Fail(where + ": \"" + key + "\" is too long");
    *out = v->text;
    return true;
  }

  bool Number(const Value& object, const char* key, const std::string& where, uint64_t min, uint64_t max, int* out) {
    const Value* v = Get(object, key, Kind::Number, where);
    if (!v) return false;
    if (v->number < min || v->number > max) {
      return Fail(where + ": \"" + key + "\" must be " + std::to_string(min) + ".." + std::to_string(max));
    }
    *out = static_cast<int>(v->number);
    return true;
  }

  bool Section(const Value& v, ManifestSection* s);
  bool Saved(const Value& v, const std::string& where, ManifestSection* s);
  bool HowJudged(const Value& v, const std::string& where, ManifestSection* s);
  bool Top(const Value& top, Manifest* m);
};

bool IsLowerHex(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ParseAddress(const std::string& text, uint32_t* address) {
  if (text.size() != 10 || text[0] != '0' || text[1] != 'x') return false;
  uint32_t value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *address = value;
  return true;
}

bool Checker::Saved(const Value& v, const std::string& where, ManifestSection* s) {
  std::string address, format = "hex";
  if (!OnlyKeys(v, {"section", "status", "address", "size", "sha256", "file", "format", "time"}, where) ||
      !Text(v, "address", where, &address) || !Number(v, "size", where, 1, SectionBufferSize, &s->size) ||
      !Text(v, "sha256", where, &s->sha256) || !Text(v, "file", where, &s->file)) {
    return false;
  }
  // Backups made before files could take other forms hold the hex text.
  if (v.Member("format") && !Text(v, "format", where, &format)) return false;
  if (!ParseFormatName(format, &s->format)) {
    return Fail(where + ": unknown format \"" + format + "\" (hex, binary, ihex or srec)");
  }
  if (!ParseAddress(address, &s->address)) return Fail(where + ": address must read 0x and 8 hex digits");
  if (!IsLowerHex(s->sha256, 64)) return Fail(where + ": sha256 must be 64 lower-case hex digits");
  if (!files::IsPlainName(s->file) || s->file == ManifestName) {
    return Fail(where + ": file \"" + s->file + "\" is not a plain name inside the backup directory");
  }
  return true;
}

bool Checker::Section(const Value& v, ManifestSection* s) {
  if (v.kind != Kind::Object) return Fail("each entry of \"sections\" must be an object");
  if (!Number(v, "section", "a section entry", 1, 255, &s->number)) return false;
  const std::string where = "section " + std::to_string(s->number);
  std::string status;
  if (!Text(v, "status", where, &status) || !Text(v, "time", where, &s->time)) return false;
  if (status == "saved") {
    s->status = ManifestSection::Status::Saved;
    return Saved(v, where, s);
  }
  if (status == "unanswered") {
    s->status = ManifestSection::Status::Unanswered;
    return OnlyKeys(v, {"section", "status", "message", "judged", "time"}, where) &&
           Text(v, "message", where, &s->message) && HowJudged(v, where, s);
  }
  if (status != "failed") return Fail(where + ": unknown status \"" + status + "\"");
  s->status = ManifestSection::Status::Failed;
  return OnlyKeys(v, {"section", "status", "message", "time"}, where) && Text(v, "message", where, &s->message);
}

// Backups made before the probe pass asked every section with the full policy.
bool Checker::HowJudged(const Value& v, const std::string& where, ManifestSection* s) {
  if (!v.Member("judged")) return true;
  std::string judged;
  if (!Text(v, "judged", where, &judged)) return false;
  for (const auto kind : {ManifestSection::Judged::FullRetries, ManifestSection::Judged::OneProbe}) {
    if (judged == JudgedName(kind)) return s->judged = kind, true;
  }
  return Fail(where + ": unknown judged \"" + judged + "\" (full retries or one probe)");
}

bool Checker::Top(const Value& top, Manifest* m) {
  if (top.kind != Kind::Object) return Fail("the manifest must be an object");
  std::string format;
  if (!OnlyKeys(top, {"format", "version", "port", "device", "requested", "started", "complete", "sections"},
                "top level") ||
      !Text(top, "format", "top level", &format)) {
    return false;
  }
  if (format != ManifestFormat) return Fail("not an orvel-eep backup manifest (format \"" + format + "\")");
  const Value* complete = Get(top, "complete", Kind::Bool, "top level");
  const Value* sections = Get(top, "sections", Kind::Array, "top level");
  if (!Text(top, "version", "top level", &m->version) || !Text(top, "port", "top level", &m->port) ||
      !Text(top, "device", "top level", &m->device) || !Text(top, "requested", "top level", &m->requested) ||
      !Text(top, "started", "top level", &m->started) || !complete || !sections) {
    return false;
  }
  m->complete = complete->boolean;
  if (sections->items.size() > 255) return Fail("more than 255 sections");
  for (const Value& item : sections->items) {
    ManifestSection s;
    if (!Section(item, &s)) return false;
    if (!m->sections.empty() && s.number <= m->sections.back().number) {
      return Fail("section " + std::to_string(s.number) + ": sections must be listed once each, ascending");
    }
    for (const ManifestSection& other : m->sections) {
      if (s.status == ManifestSection::Status::Saved && other.status == ManifestSection::Status::Saved &&
          other.file == s.file) {
        return Fail("section " + std::to_string(s.number) + ": file \"" + s.file + "\" is named twice");
      }
    }
    m->sections.push_back(std::move(s));
  }
  return true;
}

}  // namespace

const char* StatusName(ManifestSection::Status status) {
  switch (status) {
    case ManifestSection::Status::Saved: return "saved";
    case ManifestSection::Status::Unanswered: return "unanswered";
    case ManifestSection::Status::Failed: return "failed";
  }
  return "failed";
}

const char* JudgedName(ManifestSection::Judged judged) {
  return judged == ManifestSection::Judged::OneProbe ? "one probe" : "full retries";
}

std::string ManifestJson(const Manifest& m) {
  std::string text = "{\n";
  auto line = [&text](const char* key, const std::string& value) {
    text += "  " + json::Quote(key) + ": " + value + ",\n";
  };
  line("format", json::Quote(ManifestFormat));
  line("version", json::Quote(m.version));
  line("port", json::Quote(m.port));
  line("device", json::Quote(m.device));
  line("requested", json::Quote(m.requested));
  line("started", json::Quote(m.started));
  line("complete", m.complete ? "true" : "false");
  text += "  \"sections\": [";
  for (size_t i = 0; i < m.sections.size(); ++i) {
    text += (i ? ",\n    " : "\n    ") + SectionJson(m.sections[i]);
  }
  text += m.sections.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return text;
}

bool ParseManifest(std::string_view text, Manifest* manifest, std::string* error) {
  Value top;
  std::string why;
  if (!json::Parse(text, ManifestDepth, &top, &why)) {
    *error = "malformed JSON: " + why;
    return false;
  }
  Manifest m;
  Checker check;
  if (!check.Top(top, &m)) {
    *error = check.error;
    return false;
  }
  *manifest = std::move(m);
  return true;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool LoadSavedSection(int dirFd, const std::string& dir, const ManifestSection& entry, std::string* bytes,
                      std::string* error) {
  const std::string label = "section " + std::to_string(entry.number);
  const std::string path = dir + "/" + entry.file;
  const std::string where = path + ": " + label;
  std::string contents;
  if (!files::ReadInDirectory(dirFd, entry.file, files::MaxFileBytes, &contents, error)) {
    *error = label + ": " + *error;
    return false;
  }
  SectionImage image;
  ParseProblem problem;
  if (!ParseSectionFile(entry.format, contents, &image, &problem)) {
    *error = FileLocation(path, problem) + ": " + label + ": " + FailureMessage(OperationFailure::WrongData) + ": " +
             problem.what;
    return false;
  }
  const int n = static_cast<int>(image.bytes.size());
  if (n != entry.size) {
    *error = where + ": holds " + std::to_string(n) + " bytes, the manifest says " + std::to_string(entry.size);
    return false;
  }
  if (image.hasAddress && image.address != entry.address) {
    char text[120];
    std::snprintf(text, sizeof text, ": its records start at 0x%08X, the manifest says 0x%08X", image.address,
                  entry.address);
    *error = where + text;
    return false;
  }
  if (Sha256Hex(reinterpret_cast<const uint8_t*>(image.bytes.data()), image.bytes.size()) != entry.sha256) {
    *error = where + ": does not match its SHA-256 in the manifest";
    return false;
  }
  *bytes = std::move(image.bytes);
  return true;
}
