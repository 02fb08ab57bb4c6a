#include "platform/text/Errno.hpp"

#include <cstring>

#include "platform/text/Ascii.hpp"

namespace platform::text {
namespace {
// Untranslated whatever the locale, and safe from several threads (strerror is neither).
std::string Reason(int err) {
  const char* desc = ::strerrordesc_np(err);
  return desc != nullptr ? std::string(desc) : "errno " + std::to_string(err);
}
}  // namespace

std::string ErrnoText(int err) { return LowerFirst(Reason(err)); }

std::string ErrnoTextKeepAcronym(int err) {
  std::string s = Reason(err);
  if (s.size() > 1 && IsUpper(s[1])) return s;
  return LowerFirst(std::move(s));
}

}  // namespace platform::text
