/*
 * Replaces HTML's special characters in one pass over the input, so the "&" of an entity just
 * written is not escaped again; text that is already escaped does change, "&lt;" becoming
 * "&amp;lt;".
 */
#include "platform/text/Html.hpp"

namespace platform::text {

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHtmlEscaped(out, s);
  return out;
}

}  // namespace platform::text
