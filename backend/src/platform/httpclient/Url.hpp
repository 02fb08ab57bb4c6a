#pragma once
// The HTTP client reads its URLs with the request rules of the one URL reader.
#include "platform/text/Quote.hpp"
#include "platform/url/Url.hpp"

namespace platform::httpclient {

using platform::text::Quote;
using url::HostName;
using url::ParsedUrl;
using url::ParseUrl;
using url::PortOrDefault;
using url::Redacted;
using url::RefererForm;
using url::ResolveReference;
using url::Url;

}  // namespace platform::httpclient
