// libFuzzer target for the file handler's path handling and its choice among files stored
// compressed. The first byte picks the method, whether a Range header is sent and whether a leading
// "/" is dropped, and whether the rest starts with an Accept-Encoding value (up to a line feed);
// the rest is the (decoded) request path. Cleaning must give a clean rooted path, joining must stay
// under the root, no answer may carry a byte of the files that lie next to the root, outside it (a
// compressed sibling of the root itself among them), a coded answer must name its coding, vary on
// Accept-Encoding and come from a sibling, and the length announced must be the body's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <string>

#include "platform/http/FileServer.hpp"
#include "platform/http/PathClean.hpp"
#include "platform/http/Precompressed.hpp"

namespace http = platform::http;

namespace {

constexpr std::string_view kCanary = "CANARY-OUTSIDE-THE-ROOT";

void Write(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

// <tmp>/canary.txt outside, <tmp>/root/ inside with a file, a directory, an index page and a link.
const std::string& Root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/filepathfuzzXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    static std::string base = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(base, ec);
    });
    Write(base + "/canary.txt", kCanary);
    Write(base + "/root.gz", kCanary);
    Write(base + "/root.br", kCanary);
    std::string r = base + "/root";
    ::mkdir(r.c_str(), 0755);
    ::mkdir((r + "/sub").c_str(), 0755);
    ::mkdir((r + "/site").c_str(), 0755);
    Write(r + "/x.css", "body{}");
    Write(r + "/data", "0123456789");
    Write(r + "/sub/a.txt", "a");
    Write(r + "/site/index.html", "<p>");
    Write(r + "/site/index.html.gz", "SIBLING:gz-index");
    Write(r + "/x.css.br", "SIBLING:br-css");
    Write(r + "/x.css.gz", "SIBLING:gz-css");
    Write(r + "/data.zst", "SIBLING:zst-data");
    ::mkdir((r + "/data.gz").c_str(), 0755);  // not a regular file: never a sibling
    if (::symlink("x.css", (r + "/link.css").c_str()) != 0) std::abort();
    return r;
  }();
  return root;
}

void CheckClean(const std::string& cleaned) {
  if (cleaned.empty() || cleaned.front() != '/') std::abort();
  if (cleaned.size() > 1 && cleaned.back() == '/') std::abort();
  if (cleaned.find("//") != std::string::npos) std::abort();
  if ((cleaned + "/").find("/./") != std::string::npos) std::abort();
  if ((cleaned + "/").find("/../") != std::string::npos) std::abort();
  if (http::PathClean(cleaned) != cleaned) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string acceptEncoding;
  const bool hasAccept = (flags & 64) != 0;
  if (hasAccept) {
    const std::size_t lf = path.find('\n');
    acceptEncoding = path.substr(0, lf);
    path = lf == std::string::npos ? "" : path.substr(lf + 1);
  }

  const std::string cleaned = http::PathClean("/" + path);
  CheckClean(cleaned);
  const http::RootedPath root(Root());
  const std::string joined = root.Join(cleaned);
  if (joined != root.root() && joined.rfind(root.root() + "/", 0) != 0) std::abort();

  http::Request r;
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "OPTIONS"};
  r.method = kMethods[flags & 3];
  r.path = (flags & 4) ? path : "/" + path;
  if (flags & 8) r.header.Add("Range", "bytes=0-1,3-");
  if (flags & 16) r.header.Add("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  if (flags & 32) r.rawQuery = "q=1";
  if (hasAccept) r.header.Add("Accept-Encoding", acceptEncoding);
  http::ResponseWriter w;
  static const http::Handler files = http::FileServer(Root());
  boost::asio::io_context io;
  boost::asio::co_spawn(io, files(w, r), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  io.run();

  const int status = w.status();
  switch (status) {
    case 200:
    case 206:
    case 301:
    case 304:
    case 403:
    case 404:
    case 412:
    case 416:
    case 500: break;
    default: std::abort();
  }
  std::uint64_t sent = 0;
  http::BodyPieces pieces(w.body());
  http::BodyPiece piece;
  while (pieces.Next(piece)) {
    std::string bytes;
    if (auto* s = std::get_if<std::string_view>(&piece)) {
      bytes = *s;
    } else {
      const auto& fr = std::get<http::FileRange>(piece);
      bytes.resize(fr.length);
      ssize_t n = ::pread(fr.file->fd(), bytes.data(), bytes.size(), static_cast<off_t>(fr.offset));
      if (n != static_cast<ssize_t>(bytes.size())) std::abort();
    }
    if (bytes.find(kCanary) != std::string::npos) std::abort();
    if (bytes.find("SIBLING:") != std::string::npos && w.header().Get("Content-Encoding").empty() &&
        !http::IsStoredSiblingName(cleaned)) {
      std::abort();
    }
    sent += bytes.size();
  }
  if (sent != w.bodyLength()) std::abort();
  const auto coding = w.header().Get("Content-Encoding");
  if (!coding.empty()) {
    if (!hasAccept || w.header().Get("Vary") != "Accept-Encoding") std::abort();
    if (coding != "br" && coding != "gzip" && coding != "zstd") std::abort();
    if (status != 200 && status != 206) std::abort();
  }
  if ((status == 200 || status == 206) && w.header().Has("Content-Length") &&
      w.header().Get("Content-Length") != std::to_string(w.bodyLength())) {
    std::abort();
  }
  return 0;
}
