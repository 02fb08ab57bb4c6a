#pragma once
// Content types by file extension: a built-in table, extended and overridden by the host's type
// files ("/etc/mime.types" and the Apache ones) the first time a type is looked up.
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::http {

class MimeTable {
 public:
  // The built-in entries as written: extensions in lower case with their dot, and their types.
  static std::span<const std::pair<std::string_view, std::string_view>> BuiltinEntries();

  // The built-in entries (extensions in lower case, with their dot).
  static MimeTable Builtin();

  // Adds or replaces the type of `ext` (with its dot), as written and in lower case. A type that
  // is not a valid media type is refused (false). A "text/..." type without a charset parameter
  // gets "; charset=utf-8".
  bool SetExtensionType(std::string_view ext, std::string_view type);

  // Reads a type file in the mime.types format: "type ext1 ext2 ..." per line, "#" comments.
  // Returns false when the file cannot be opened.
  bool LoadFile(const std::string& path);

  // The type of `ext` (with its dot): as written first, then in lower case; "" when unknown.
  std::string_view Lookup(std::string_view ext) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  void Store(std::string_view ext, std::string type);
  Map exact_;
  Map lower_;
};

// The host's type files, in the order they are read.
const std::vector<std::string>& MimeTypeFiles();

// The process-wide table: built in, then the host's type files, made once at first use.
const MimeTable& DefaultMimeTable();

// DefaultMimeTable().Lookup(ext).
std::string_view TypeByExtension(std::string_view ext);

}  // namespace platform::http
