#pragma once
// Escaping of text placed in HTML content or in a quoted attribute value.
#include <string>
#include <string_view>

namespace platform::text {

// "&", "<", ">", '"' and "'" become "&amp;", "&lt;", "&gt;", "&#34;" and "&#39;"; all else stays.
void AppendHtmlEscaped(std::string& out, std::string_view s);
std::string HtmlEscape(std::string_view s);

}  // namespace platform::text
