#include "platform/httpclient/Transfers.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/console/Console.hpp"
#include "platform/text/Quote.hpp"
#include "platform/httpclient/ErrorText.hpp"
#include "platform/httpclient/Multi.hpp"
#include "platform/httpclient/PlainHttp.hpp"

namespace platform::httpclient {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kSpareEasyHandles = 128;

}  // namespace

void Deliver(std::unique_ptr<Transfer> owned, Response r) {
  auto work = std::move(owned->work);
  auto handler = std::move(owned->handler);
  owned.reset();
  auto call = [](Completion& h, Response& response) noexcept {
    try {
      std::move(h)(std::move(response));
    } catch (...) {
      LogCaught("completion handler");
    }
  };
  // On the caller's own loop thread its executor would run the handler at once: so it is run
  // here, without wrapping it for the type-erased executor first. The work ends after it.
  using LoopWork = std::decay_t<decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                                       asio::execution::outstanding_work.tracked))>;
  if (const LoopWork* loop = work.target<LoopWork>(); loop && loop->running_in_this_thread()) {
    call(handler, r);
    return;
  }
  work.execute([call, h = std::move(handler), r = std::move(r)]() mutable noexcept { call(h, r); });
}

Transfers::~Transfers() { End(std::nullopt); }

void Transfers::End(const std::optional<std::string>& cause) noexcept {
  std::vector<Transfer*> all;
  try {
    all.reserve(all_.Size());
  } catch (...) {
  }
  all_.ForEach([&all](Transfer& t) { all.push_back(&t); });
  for (Transfer* t : all) {
    if (!t->plain && loop_.Handle()) curl_multi_remove_handle(loop_.Handle(), t->easy);
    if (cause) {
      failSafely(t, *cause);
    } else {
      release(t);
    }
  }
  for (CURL* e : spareEasy_) curl_easy_cleanup(e);
  spareEasy_.clear();
}

void Transfers::Start(std::unique_ptr<Transfer> owned) noexcept {
  Transfer* t = owned.get();
  try {
    t->id = all_.Add(owned);
  } catch (...) {
    // Nothing is registered: the handler learns of the failure on the loop.
    if (!owned) return;
    Response r;
    r.error = OpName(t->request.method) + " " + text::Quote(t->request.url) + ": out of memory";
    postCompletion(std::move(owned), std::move(r));
    return;
  }
  const uint64_t id = t->id;
  try {
    t->loop = &loop_;
    if (!readUrl(t)) return;
    t->method = t->request.method;
    t->sendBody = t->method == "POST";
    sendCurrent(t, /*inlineOk=*/false);
  } catch (...) {
    LogCaught("start");
    if (all_.Find(id) == t) failSafely(t, "out of memory", false);
  }
}

void Transfers::Finished(CURL* easy, CURLcode rc) noexcept {
  Transfer* t = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
  if (!t || all_.Find(t->id) != t) return;
  const uint64_t id = t->id;
  try {
    const std::string cause =
        t->answer.headDone ? std::string() : FailureCause(FactsOf(t->easy, rc, t->errbuf.get(), *t->url, t->proxy));
    onAnswered(t, cause);
  } catch (...) {
    LogCaught("finished transfer");
    if (all_.Find(id) == t) failSafely(t, "out of memory", true);
  }
}

void Transfers::Answered(Transfer* t, std::string_view cause) noexcept {
  if (all_.Find(t->id) != t) return;
  const uint64_t id = t->id;
  try {
    onAnswered(t, cause);
  } catch (...) {
    LogCaught("finished transfer");
    if (all_.Find(id) == t) failSafely(t, "out of memory", true);
  }
}

bool Transfers::readUrl(Transfer* t) {
  if (lastUrl_ && t->request.url == lastInput_) {
    t->url = lastUrl_;
    return true;
  }
  url::ParsedUrl parsed = url::ParseUrl(t->request.url);
  if (parsed.error) {
    Response r;
    r.error = "parse " + text::Quote(t->request.url) + ": " + *parsed.error;
    complete(t, std::move(r), /*inlineOk=*/false);
    return false;
  }
  t->url = std::make_shared<const url::Url>(std::move(parsed.url));
  lastUrl_.reset();  // none while the pair is being replaced: a failed copy leaves no stale pair
  lastInput_ = t->request.url;
  lastUrl_ = t->url;
  return true;
}

const std::string& Transfers::proxyFor(const url::Url& u) {
  if (lastProxied_.empty() || u.text != lastProxied_) {
    lastProxied_.clear();
    lastProxy_ = ProxyFor(loop_.Config().proxy, u.scheme, url::HostName(u), url::PortOrDefault(u));
    lastProxied_ = u.text;
  }
  return lastProxy_;
}

CURL* Transfers::takeEasy() {
  if (!spareEasy_.empty()) {
    CURL* e = spareEasy_.back();
    spareEasy_.pop_back();
    return e;
  }
  CURL* e = curl_easy_init();
  if (!e) throw std::bad_alloc();
  ConfigureEasy(e, loop_.Config(), loop_.Hooks());
  return e;
}

void Transfers::sendCurrent(Transfer* t, bool inlineOk) {
  const url::Url& u = *t->url;
  if (u.scheme != "http" && u.scheme != "https") {
    fail(t, url::Redacted(u), "unsupported protocol scheme " + text::Quote(u.scheme), inlineOk);
    return;
  }
  if (u.host.empty()) {
    fail(t, url::Redacted(u), "http: no Host in request URL", inlineOk);
    return;
  }
  if (!url::DialablePort(u)) {
    fail(t, url::Redacted(u), "dial tcp: address " + u.port + ": invalid port", inlineOk);
    return;
  }
  const Settings& settings = loop_.Config();
  ++t->requests;
  t->proxy = proxyFor(u);
  t->plain = settings.opts.ownHttp1 && PlainHttp::Serves(u, t->proxy);
  if (t->plain) {
    t->answer = Answer{};
    t->maxBody = settings.opts.maxBody;
    loop_.Plain().Send(t);
    return;
  }
  if (!t->easy) t->easy = takeEasy();
  t->Configure(settings, headerLists_);
  t->sentAt = Clock::now();
  CURLMcode mc = curl_multi_add_handle(loop_.Handle(), t->easy);
  if (mc != CURLM_OK) {
    fail(t, url::Redacted(u), curl_multi_strerror(mc), inlineOk);
    return;
  }
  const Options& opts = settings.opts;
  if (u.scheme == "https") watchSetup(t, t->sentAt + std::min(opts.connectTimeout, opts.tlsHandshakeTimeout));
}

// For an https request: the connection (name lookup and TCP) must be made within connectTimeout
// and the TLS handshake (with a proxy's tunnel) must end within tlsHandshakeTimeout after that.
// Once the request is under way (a reused connection at once), nothing is limited any more.
void Transfers::watchSetup(Transfer* t, Clock::time_point at) {
  if (!t->setupTimer) t->setupTimer = std::make_unique<asio::steady_timer>(loop_.Io());
  t->setupTimer->expires_at(at);
  t->setupTimer->async_wait(Guarded(loop_.weak_from_this(), "set-up timer",
                                    [this, t, id = t->id, hop = t->requests](Multi&, const boost::system::error_code& ec) {
                                      if (ec || all_.Find(id) != t || t->requests != hop) return;
                                      checkSetup(t);
                                    }));
}

void Transfers::checkSetup(Transfer* t) {
  curl_off_t pretransferUs = 0;
  curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
  if (pretransferUs != 0) return;
  const Options& opts = loop_.Config().opts;
  // TCP is connected once libcurl first waits for input on a socket this request opened.
  std::optional<Clock::time_point> connectedAt = loop_.Pool().ConnectedAt(t->id);
  auto now = Clock::now();
  if (!connectedAt) {
    auto deadline = t->sentAt + opts.connectTimeout;
    if (now < deadline) return watchSetup(t, deadline);
    return abandon(t, FailureCause(FactsOf(t->easy, CURLE_OPERATION_TIMEDOUT, t->errbuf.get(), *t->url, t->proxy)));
  }
  auto deadline = *connectedAt + opts.tlsHandshakeTimeout;
  if (now < deadline) return watchSetup(t, deadline);
  abandon(t, "net/http: TLS handshake timeout");
}

void Transfers::abandon(Transfer* t, const std::string& cause) {
  curl_multi_remove_handle(loop_.Handle(), t->easy);
  fail(t, url::Redacted(*t->url), cause);
  loop_.Drain();
}

// A request of the transfer ended: an answer arrived (perhaps with its body cut short) or not, and
// then cause says why.
void Transfers::onAnswered(Transfer* t, std::string_view cause) {
  Answer& a = t->answer;
  if (a.bodyTooLarge) {
    t->DropBody();
    fail(t, url::Redacted(*t->url), BodyTooLargeCause(t->maxBody));
    return;
  }
  if (a.bodyNotHeld) {
    t->DropBody();
    fail(t, url::Redacted(*t->url), "reply body larger than the memory left to hold it");
    return;
  }
  if (a.outOfMemory) {
    t->DropBody();
    fail(t, url::Redacted(*t->url), "out of memory");
    return;
  }
  if (!a.headDone) {
    fail(t, url::Redacted(*t->url), cause);
    return;
  }
  Hop hop = NextHop(*t->url, t->method, t->sendBody, a.status, a.location, t->requests, loop_.Config().opts.maxRequests);
  if (hop.kind == Hop::Fail) {
    fail(t, hop.failUrl, hop.failCause);
    return;
  }
  if (hop.kind == Hop::Follow) {
    t->DropBody();
    t->method = std::move(hop.method);
    t->sendBody = hop.sendBody;
    t->referer = std::move(hop.referer);
    t->url = std::make_shared<const url::Url>(std::move(hop.next));
    sendCurrent(t, true);
    return;
  }
  Response r;
  r.status = a.status;
  r.body = std::move(a.body);
  complete(t, std::move(r), true);
}

void Transfers::fail(Transfer* t, std::string_view url, std::string_view cause, bool inlineOk) {
  Response r;
  r.error = OpName(t->request.method) + " " + text::Quote(url) + ": " + std::string(cause);
  complete(t, std::move(r), inlineOk);
}

// Fails a transfer when even building its error text may not be possible.
void Transfers::failSafely(Transfer* t, std::string_view cause, bool inlineOk) noexcept {
  try {
    // A transfer that failed before its URL was read names an empty one.
    fail(t, url::Redacted(t->url ? *t->url : url::Url{}), cause, inlineOk);
  } catch (...) {
    Response r;
    r.error = std::string();
    complete(t, std::move(r), inlineOk);
  }
}

// Takes the transfer out of the loop and keeps its easy handle, with the options every request
// sets alike, for the next request.
std::unique_ptr<Transfer> Transfers::release(Transfer* t) noexcept {
  std::unique_ptr<Transfer> owned = all_.Take(t->id);
  if (t->plain) loop_.Plain().Abandon(t);  // a connection still at work for it is closed
  if (t->easy) {
    if (loop_.Handle() && spareEasy_.size() < kSpareEasyHandles) {
      try {
        spareEasy_.push_back(t->easy);
      } catch (...) {
        curl_easy_cleanup(t->easy);
      }
    } else {
      curl_easy_cleanup(t->easy);
    }
    t->easy = nullptr;
  }
  return owned;
}

// Hands the response to the caller. On this loop, the caller's executor runs the handler at once
// (inlineOk) or from a posted step when the request is still being started.
void Transfers::complete(Transfer* t, Response r, bool inlineOk) noexcept {
  std::unique_ptr<Transfer> owned = release(t);
  if (!inlineOk) {
    postCompletion(std::move(owned), std::move(r));
    return;
  }
  try {
    Deliver(std::move(owned), std::move(r));
  } catch (...) {
    LogCaught("completion");
  }
}

void Transfers::postCompletion(std::unique_ptr<Transfer> owned, Response r) noexcept {
  try {
    asio::post(loop_.Io(), [owned = std::move(owned), r = std::move(r)]() mutable noexcept {
      try {
        Deliver(std::move(owned), std::move(r));
      } catch (...) {
        LogCaught("completion");
      }
    });
  } catch (...) {
    LogCaught("completion");
  }
}

}  // namespace platform::httpclient
