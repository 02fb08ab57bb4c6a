/*
 * Maps file extensions to media types through two maps, one keyed by the extension as written and
 * one by its lower-case form. Entries come from a built-in list and then from the system's type
 * files, a later entry replacing an earlier one. Types read from files are checked for syntax
 * first, and text types are given a charset. The shared table is built on first use and is
 * constant afterwards.
 */
#include "platform/http/Mime.hpp"

#include <fstream>
#include <map>

#include "platform/text/Ascii.hpp"
#include "platform/text/Token.hpp"

namespace platform::http {
namespace {

using text::IsSpace;
using text::Lower;
using text::ToLower;

// Parses "type/subtype; name=value; ..." (RFC 2045 section 5.1). Returns false on a syntax error;
// `params` receives the parameter names in lower case.
bool ParseMediaType(std::string_view v, std::map<std::string, std::string>& params) {
  size_t semi = v.find(';');
  std::string_view base = text::TrimSpace(v.substr(0, semi));
  size_t slash = base.find('/');
  // Without a slash both the position and the cut are "to the end", so a bare token such as "text"
  // is accepted as a type.
  if (!text::IsMimeToken(base.substr(0, slash))) return false;
  if (slash != std::string_view::npos && !text::IsMimeToken(base.substr(slash + 1))) return false;
  if (semi == std::string_view::npos) return true;
  std::string_view rest = v.substr(semi);
  // Each turn takes one "; name=value" off the front of `rest`. For `; Charset="a\"b"` it stores
  // the name "charset" with the value a"b, the quotes and the backslash removed.
  while (true) {
    rest = text::TrimSpace(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    rest = text::TrimSpace(rest);
    if (rest.empty()) return true;  // a trailing ";" is tolerated
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = text::TrimSpace(rest.substr(0, eq));
    if (!text::IsMimeToken(key)) return false;
    rest = text::TrimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash makes the next byte literal, so an escaped quote does not end the value. As
        // the very last byte it is kept, but the string is then unclosed and refused below.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
      if (!closed) return false;
      // `i` stands on the closing quote, which is dropped as well.
      rest.remove_prefix(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && text::IsMimeTokenChar(rest[i])) ++i;
      // An unquoted value must have at least one character; an empty one can only be written as
      // "".
      if (i == 0) return false;
      value.assign(rest.substr(0, i));
      rest.remove_prefix(i);
    }
    auto lk = ToLower(key);
    // Compared in lower case, so "a=1; A=2" is refused too.
    if (params.count(lk)) return false;  // a duplicate parameter
    params.emplace(std::move(lk), std::move(value));
  }
}

// The extensions carry their leading dot, as Lookup expects it. The order has no meaning, since
// the entries end up in maps.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> MimeTable::BuiltinEntries() { return kBuiltin; }

MimeTable MimeTable::Builtin() {
  MimeTable t;
  for (auto [ext, type] : BuiltinEntries()) t.Store(ext, std::string(type));
  return t;
}

// The lower-case map gets a copy before the string is moved into the exact one, so the two lines
// cannot change places. Extensions that differ only in case keep separate exact entries, while the
// last one stored decides the lower-case entry.
void MimeTable::Store(std::string_view ext, std::string type) {
  lower_.insert_or_assign(ToLower(ext), type);
  exact_.insert_or_assign(std::string(ext), std::move(type));
}

// A type that does not parse leaves the table unchanged and returns false. "text/Plain" is stored
// as "text/plain; charset=utf-8", and "text/plain; a=b" as "text/plain; a=b; charset=utf-8"; a
// type that already names a charset is stored as given.
bool MimeTable::SetExtensionType(std::string_view ext, std::string_view type) {
  std::map<std::string, std::string> params;
  if (!ParseMediaType(type, params)) return false;
  std::string value(type);
  auto charset = params.find("charset");
  if (type.starts_with("text/") && (charset == params.end() || charset->second.empty())) {
    // A plain type is written in its normal (lower-case) form; parameters stay as written.
    if (type.find(';') == std::string_view::npos) value = ToLower(type);
    value.append("; charset=utf-8");
  }
  Store(ext, std::move(value));
  return true;
}

// Each line holds a type followed by its extensions without dots: "image/png png" stores ".png".
// False means only that the file could not be opened; a line whose type does not parse is passed
// over.
bool MimeTable::LoadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (true) {
      while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      size_t e = 0;
      while (e < rest.size() && !IsSpace(rest[e])) ++e;
      fields.push_back(rest.substr(0, e));
      rest.remove_prefix(e);
    }
    // Skips blank lines, comment lines and types listed without an extension.
    if (fields.size() <= 1 || fields[0].front() == '#') continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      // A field starting with "#" makes the rest of the line a comment.
      if (fields[i].front() == '#') break;
      SetExtensionType("." + std::string(fields[i]), fields[0]);
    }
  }
  return true;
}

// The exact spelling wins over the lower-case one, and an unknown extension gives an empty view.
// The view points into the table and holds until that entry is stored again.
std::string_view MimeTable::Lookup(std::string_view ext) const {
  if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
  // Extensions of up to 16 bytes are lowered on the stack, so the usual lookup allocates nothing;
  // longer ones take the path through a string below.
  char buf[16];
  if (ext.size() <= sizeof buf) {
    for (size_t i = 0; i < ext.size(); ++i) buf[i] = Lower(ext[i]);
    auto it = lower_.find(std::string_view(buf, ext.size()));
    return it == lower_.end() ? std::string_view() : std::string_view(it->second);
  }
  auto it = lower_.find(ToLower(ext));
  return it == lower_.end() ? std::string_view() : std::string_view(it->second);
}

// The order matters: when two files name the same extension, the later file wins.
const std::vector<std::string>& MimeTypeFiles() {
  static const std::vector<std::string> files = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                 "/etc/apache/mime.types"};
  return files;
}

const MimeTable& DefaultMimeTable() {
  // A local static is initialised once even when several threads arrive together. Files that
  // cannot be opened are passed over, and later changes to them are not seen by the running
  // process.
  static const MimeTable table = [] {
    MimeTable t = MimeTable::Builtin();
    for (const auto& f : MimeTypeFiles()) t.LoadFile(f);
    return t;
  }();
  return table;
}

std::string_view TypeByExtension(std::string_view ext) { return DefaultMimeTable().Lookup(ext); }

}  // namespace platform::http
