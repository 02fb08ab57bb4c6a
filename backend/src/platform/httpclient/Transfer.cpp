#include "platform/httpclient/Transfer.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "platform/text/Ascii.hpp"
#include "platform/text/Quote.hpp"

namespace platform::httpclient {

namespace {

// A Location line's value: the blanks around it go, but a bare CR before it stays part of it (only
// spaces and tabs lead a value), so that such a redirect fails on the control character.
std::string_view LocationValue(std::string_view afterColon) {
  return text::TrimTrailingFieldSpace(text::TrimLeadingBlanks(afterColon));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

curl_slist* MakeHeaderList(std::string_view contentType) {
  curl_slist* list = curl_slist_append(nullptr, "Accept:");
  if (list && !curl_slist_append(list, "Expect:")) {
    curl_slist_free_all(list);
    return nullptr;
  }
  if (list && !contentType.empty() && !curl_slist_append(list, ("Content-Type: " + std::string(contentType)).c_str())) {
    curl_slist_free_all(list);
    return nullptr;
  }
  return list;
}

HeaderLists::~HeaderLists() {
  for (auto& [type, list] : lists_) curl_slist_free_all(list);
}

curl_slist* HeaderLists::For(std::string_view contentType) {
  for (auto& [type, list] : lists_) {
    if (type == contentType) return list;
  }
  constexpr std::size_t kKept = 8;
  if (lists_.size() >= kKept) return nullptr;
  curl_slist* list = MakeHeaderList(contentType);
  if (!list) return nullptr;
  try {
    lists_.emplace_back(std::string(contentType), list);
  } catch (...) {
    curl_slist_free_all(list);
    throw;
  }
  return list;
}

Transfer::~Transfer() {
  if (headers) curl_slist_free_all(headers);
}

void Transfer::DropBody() noexcept {
  std::string().swap(answer.body);
  answer.bodyShare.Resize(0);
}

void ConfigureEasy(CURL* e, const Settings& settings, const SocketHooks& hooks) {
  const Options& opts = settings.opts;
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed here, one request at a time, so that each hop's body is bounded and the
  // method and Referer follow the rules of NextHop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.keepAlive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.keepAlive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::ceil<std::chrono::seconds>(opts.idleTimeout).count()));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_USERAGENT, opts.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (settings.caFile) curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile->c_str());
  if (settings.caDir) curl_easy_setopt(e, CURLOPT_CAPATH, settings.caDir->c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, hooks.open);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, hooks.close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, hooks.closeData);
}

void Transfer::Configure(const Settings& settings, HeaderLists& shared) {
  const Options& opts = settings.opts;
  answer = Answer{};
  maxBody = opts.maxBody;
  if (!errbuf) errbuf = std::make_unique<char[]>(CURL_ERROR_SIZE);
  errbuf[0] = 0;
  if (headers) {
    curl_slist_free_all(headers);
    headers = nullptr;
  }
  const std::string_view contentType = sendBody ? std::string_view(request.contentType) : std::string_view();
  curl_slist* lines = shared.For(contentType);
  if (!lines) lines = headers = MakeHeaderList(contentType);
  if (!lines) throw std::bad_alloc();

  // Every option that one request of the handle may set and the next may not is set here each
  // time, to its default when this request does not use it.
  CURL* e = easy;
  const bool https = url->scheme == "https";
  // libcurl has one limit for the whole set-up; for https it is the sum, and the two phases are
  // held to their own limits by the loop's set-up timer.
  auto connectLimit = opts.connectTimeout + (https ? opts.tlsHandshakeTimeout : std::chrono::milliseconds(0));
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_URL, url->text.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, https ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines);
  if (sendBody) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  const bool custom = method != "GET" && method != "POST";
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom ? method.c_str() : nullptr);
  curl_easy_setopt(e, CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* userp) noexcept {
  auto* t = static_cast<Transfer*>(userp);
  Answer& a = t->answer;
  const size_t bytes = size * n;
  try {
    std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
      size_t sp = line.find(' ');
      int status = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && i < sp + 4 && text::IsDigit(line[i]); ++i) {
          status = status * 10 + (line[i] - '0');
        }
      }
      a.status = status;
      a.inHead = true;
      a.headDone = false;
      a.location.reset();
    } else if (line == "\r\n" || line == "\n") {
      if (a.inHead && a.status >= 200) a.headDone = true;
      a.inHead = false;
    } else if (a.inHead && text::HasPrefixFold(line, "location:")) {
      if (!a.location) a.location = std::string(LocationValue(line.substr(9)));
    }
    return bytes;
  } catch (...) {
    a.outOfMemory = true;
    return 0;  // libcurl ends the transfer with a write error
  }
}

bool Transfer::TakeBody(std::string_view bytes) noexcept {
  std::string& body = answer.body;
  if (bytes.size() > maxBody - std::min(maxBody, body.size())) {
    answer.bodyTooLarge = true;
    DropBody();
    return false;
  }
  try {
    // Room grows in powers of two up to the bound, so that the last growth copies at most half the
    // bound (growth by doubling from std::string's own sizes would copy up to the bound itself). A
    // small body takes small room: a block of a kilobyte or more makes the allocator sort its free
    // lists on every reply.
    if (body.size() + bytes.size() > body.capacity()) {
      const std::size_t room = std::min(maxBody, std::bit_ceil(std::max<size_t>(body.size() + bytes.size(), 256)));
      if (room > kFreeBodyRoom && !answer.bodyShare.Resize(room)) {
        answer.bodyNotHeld = true;
        DropBody();
        return false;
      }
      body.reserve(room);
    }
    body.append(bytes);
    return true;
  } catch (...) {
    answer.outOfMemory = true;
    DropBody();
    return false;
  }
}

void Transfer::ReserveBody(std::size_t n) noexcept {
  std::string& body = answer.body;
  if (n <= body.capacity() || n > maxBody || (n > kFreeBodyRoom && !answer.bodyShare.Resize(n))) return;
  try {
    body.reserve(n);
  } catch (...) {
    answer.bodyShare.Resize(body.capacity());
  }
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* userp) noexcept {
  // libcurl hands over decoded bytes: a gzip body counts at its decoded size.
  const size_t bytes = size * n;
  return static_cast<Transfer*>(userp)->TakeBody(std::string_view(data, bytes)) ? bytes : 0;
}

Hop NextHop(const Url& current, const std::string& method, bool sendBody, int status,
            const std::optional<std::string>& location, int requestsSent, int maxRequests) {
  Hop hop;
  if (!IsRedirect(status) || !location || location->empty()) return hop;
  url::ParsedUrl next = url::ResolveReference(current, *location);
  if (next.error) {
    hop.kind = Hop::Fail;
    hop.failUrl = url::Redacted(current);
    hop.failCause = "failed to parse Location header " + text::Quote(*location) + ": " + *next.error;
    return hop;
  }
  if (requestsSent >= maxRequests) {
    hop.kind = Hop::Fail;
    hop.failUrl = *location;
    hop.failCause = "stopped after " + std::to_string(maxRequests) + " redirects";
    return hop;
  }
  hop.kind = Hop::Follow;
  hop.method = method;
  hop.sendBody = sendBody;
  if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
    hop.method = "GET";
    hop.sendBody = false;
  }
  const bool downgrade = current.scheme == "https" && next.url.scheme == "http";
  hop.referer = downgrade ? std::string() : url::RefererForm(current);
  hop.next = std::move(next.url);
  return hop;
}

}  // namespace platform::httpclient
