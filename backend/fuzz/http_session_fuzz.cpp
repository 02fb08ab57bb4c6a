// libFuzzer target for the whole request path: raw bytes through the real connection session, the
// router, the page handler, the file handlers and the WebSocket upgrade, over a socket pair. The
// first byte picks how the rest is cut into reads (0: all at once); the loop runs between writes,
// so each piece arrives as reads of its own. Whatever the bytes, the session must end, never crash,
// and every answer it writes must begin with a status line.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "main/rootHandler.hpp"
#include "main/upgrader.hpp"
#include "platform/http/FileServer.hpp"
#include "platform/http/Router.hpp"
#include "platform/http/Session.hpp"

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

void Write(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

// A web root like the page's: an entry page, a script, a static subtree, a directory without an
// index, and a file large enough for ranges.
std::string MakeWebRoot() {
  char tmpl[] = "/tmp/sessionfuzzXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  static std::string root = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  ::mkdir((root + "/static").c_str(), 0755);
  ::mkdir((root + "/assets").c_str(), 0755);
  Write(root + "/index.html", "<!doctype html><title>entry</title>\n");
  Write(root + "/app.js", "console.log(1)\n");
  Write(root + "/static/x.css", "body{}\n");
  Write(root + "/static/big.bin", std::string(64 * 1024, 'b'));
  Write(root + "/assets/a.txt", "a\n");
  return root;
}

// The "/ws" route upgrades and reads one message, then closes: the gateway's dispatch (which
// reaches the backend, or ends the process) lies outside this target.
asio::awaitable<void> Gateway(http::ResponseWriter& w, http::Request& r) {
  auto [conn, err] = co_await app::upgrader.Upgrade(w, r);
  if (err) co_return;
  platform::websocket::Message message;
  co_await conn->ReadMessage(message);
  conn->Close();
}

// The routes as the entry registers them; the router lives as long as the process, as there.
const http::Handler& Routes() {
  static http::Router router;
  static const http::Handler handler = [] {
    const std::string root = MakeWebRoot();
    router.Handle("/static/", http::StripPrefix("/static/", http::FileServer(root + "/static")));
    router.Handle("/", app::rootHandler(root, http::FileServer(root)));
    router.Handle("/ws", Gateway);
    return router.AsHandler();
  }();
  return handler;
}

// Reads what the server wrote so far; keeps the first bytes for the check.
void Drain(int fd, std::string& seen) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    if (seen.size() < 64) seen.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The page handler prints a line per request; keep standard output quiet.
  int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) ::dup2(devnull, 1);
  Routes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static asio::io_context ctx(1);
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  const int client = fds[0];
  asio::ip::tcp::socket server(ctx);
  server.assign(asio::ip::tcp::v4(), fds[1]);
  ctx.restart();
  http::SpawnConnection(std::move(server), Routes());

  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!bytes.empty() && std::chrono::steady_clock::now() < deadline) {
    std::string_view piece = bytes.substr(0, chunk);
    ssize_t n = ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    ctx.poll();
    Drain(client, seen);
    if (n < 0 && errno != EAGAIN) break;  // the server closed and will not read again
    if (n < 0) ctx.run_for(std::chrono::milliseconds(1));
  }
  ::shutdown(client, SHUT_WR);
  while (!ctx.stopped() && std::chrono::steady_clock::now() < deadline) {
    ctx.run_for(std::chrono::milliseconds(2));
    Drain(client, seen);
  }
  // A session still running after the input ended and the client stopped sending is a hang.
  if (!ctx.stopped()) std::abort();
  ::close(client);
  if (!seen.empty() && seen.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
