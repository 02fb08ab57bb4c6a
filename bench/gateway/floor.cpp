// The floor of the gateway benchmark: what a WebSocket server on this machine costs when it does
// next to nothing in user space. Plain epoll (level-triggered, so a socket is read once per
// readiness and never re-registered), two threads like the gateway's two loops (THREADS for
// another count), each with its own listening socket (SO_REUSEPORT). A text message that names a
// "method" is relayed as a fixed GET to the backend over one kept HTTP/1.1 connection per page, and
// the answer's body comes back with "controller" added before its last brace; any other message
// gets an empty reply. No JSON is read, no key is sorted, no error is handled beyond closing: it is
// a yardstick, not a server. Its system calls per round trip are those of the gateway (empty reply:
// epoll_wait, recv, send; relay: twice that), so the CPU it takes per round trip is what the kernel
// and this machine charge for them.
//   floor PORT BACKEND_PORT [THREADS]
// Loopback only. Built by ./run with the system compiler.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// SHA-1 (FIPS 180-4), for the handshake's accept key only.
std::string Sha1(std::string_view in) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m(in);
  const std::uint64_t bits = static_cast<std::uint64_t>(in.size()) * 8;
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  for (int i = 7; i >= 0; --i) m += static_cast<char>(bits >> (i * 8));
  auto rol = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t(std::uint8_t(m[off + 4 * i])) << 24) | (std::uint32_t(std::uint8_t(m[off + 4 * i + 1])) << 16) |
             (std::uint32_t(std::uint8_t(m[off + 4 * i + 2])) << 8) | std::uint32_t(std::uint8_t(m[off + 4 * i + 3]));
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::string out;
  for (std::uint32_t v : h)
    for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (i * 8));
  return out;
}

std::string Base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    const std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += t[v >> 18], out += t[(v >> 12) & 63], out += "==";
  } else if (i + 2 == in.size()) {
    const std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += '=';
  }
  return out;
}

struct Page;
// What an epoll event points at: a page's socket or its backend connection.
struct Tag {
  Page* page;
  bool backend;
};

struct Page {
  int fd = -1;
  int backend = -1;
  bool open = false;     // handshake done
  bool waiting = false;  // a request is at the backend
  bool closed = false;   // freed after the current batch of events
  std::string in;        // page bytes not yet used
  std::string answer;    // backend bytes of the answer under way
  Tag pageTag{this, false};
  Tag backendTag{this, true};
};

int backendPort = 0;
constexpr std::string_view kRequest = "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";

thread_local std::vector<Page*> closedPages;

void Close(int ep, Page* p) {
  if (p->closed) return;
  p->closed = true;
  epoll_ctl(ep, EPOLL_CTL_DEL, p->fd, nullptr);
  close(p->fd);
  if (p->backend >= 0) {
    epoll_ctl(ep, EPOLL_CTL_DEL, p->backend, nullptr);
    close(p->backend);
  }
  closedPages.push_back(p);
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;  // a full socket buffer is not expected at this load
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool SendFrame(int fd, std::string_view payload) {
  char buf[16 + 65536];
  std::size_t head = 2;
  buf[0] = static_cast<char>(0x81);
  if (payload.size() < 126) {
    buf[1] = static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    buf[1] = 126, buf[2] = static_cast<char>(payload.size() >> 8), buf[3] = static_cast<char>(payload.size());
    head = 4;
  } else {
    return false;
  }
  std::memcpy(buf + head, payload.data(), payload.size());
  return SendAll(fd, std::string_view(buf, head + payload.size()));
}

bool ConnectBackend(int ep, Page* p) {
  p->backend = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(backendPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(p->backend, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const int one = 1;
  setsockopt(p->backend, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(p->backend, F_SETFL, O_NONBLOCK);
  epoll_event ev{EPOLLIN, {.ptr = &p->backendTag}};
  return epoll_ctl(ep, EPOLL_CTL_ADD, p->backend, &ev) == 0;
}

// Uses what the page has sent: the handshake, then whole frames, one request at a time.
bool Serve(int ep, Page* p) {
  if (!p->open) {
    const std::size_t end = p->in.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    std::size_t k = p->in.find("Sec-WebSocket-Key:");
    if (k == std::string::npos) k = p->in.find("sec-websocket-key:");
    if (k == std::string::npos) return false;
    k += 18;
    while (p->in[k] == ' ') ++k;
    const std::string key = p->in.substr(k, p->in.find("\r\n", k) - k);
    const std::string accept = Base64(Sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
    if (!SendAll(p->fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept + "\r\n\r\n"))
      return false;
    p->in.erase(0, end + 4);
    p->open = true;
  }
  while (!p->waiting && p->in.size() >= 2) {
    const auto* b = reinterpret_cast<unsigned char*>(p->in.data());
    const int opcode = b[0] & 0x0F;
    std::size_t len = b[1] & 0x7F, at = 2;
    if (len == 126) {
      if (p->in.size() < 4) return true;
      len = (std::size_t(b[2]) << 8) | b[3], at = 4;
    } else if (len == 127) {
      return false;
    }
    if (p->in.size() < at + 4 + len) return true;
    char* payload = p->in.data() + at + 4;
    for (std::size_t i = 0; i < len; ++i) payload[i] ^= static_cast<char>(b[at + (i & 3)]);
    const bool relayed = std::string_view(payload, len).find("\"method\"") != std::string_view::npos;
    p->in.erase(0, at + 4 + len);
    if (opcode == 8) return false;
    if (opcode != 1 && opcode != 2) continue;
    if (!relayed) {
      if (!SendAll(p->fd, std::string_view("\x81\x00", 2))) return false;
      continue;
    }
    if (p->backend < 0 && !ConnectBackend(ep, p)) return false;
    if (!SendAll(p->backend, kRequest)) return false;
    p->waiting = true;
  }
  return true;
}

// Uses what the backend has sent: once the answer is whole (its length given), its body goes to
// the page with the controller added.
bool Answer(int ep, Page* p) {
  const std::size_t end = p->answer.find("\r\n\r\n");
  if (end == std::string::npos) return true;
  std::size_t l = p->answer.find("Content-Length:");
  if (l == std::string::npos || l > end) return false;
  const std::size_t length = std::strtoul(p->answer.c_str() + l + 15, nullptr, 10);
  if (p->answer.size() < end + 4 + length) return true;
  std::string body = p->answer.substr(end + 4, length);
  p->answer.erase(0, end + 4 + length);
  const std::size_t brace = body.rfind('}');
  if (brace == std::string::npos) return false;
  body.insert(brace, ",\"controller\":\"bench\"");
  if (!SendFrame(p->fd, body)) return false;
  p->waiting = false;
  return Serve(ep, p);
}

void Loop(int port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  const int ep = epoll_create1(0);
  epoll_event lev{EPOLLIN, {.ptr = nullptr}};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
  std::vector<epoll_event> events(512);
  static thread_local char buf[1 << 16];
  for (;;) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      auto* tag = static_cast<Tag*>(events[i].data.ptr);
      if (!tag) {
        for (;;) {
          const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (fd < 0) break;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* p = new Page;
          p->fd = fd;
          epoll_event ev{EPOLLIN, {.ptr = &p->pageTag}};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      Page* p = tag->page;
      if (p->closed) continue;
      const int fd = tag->backend ? p->backend : p->fd;
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        Close(ep, p);
        continue;
      }
      if (tag->backend) {
        p->answer.append(buf, static_cast<std::size_t>(got));
        if (!Answer(ep, p)) Close(ep, p);
      } else {
        p->in.append(buf, static_cast<std::size_t>(got));
        if (!Serve(ep, p)) Close(ep, p);
      }
    }
    for (Page* p : closedPages) delete p;
    closedPages.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor PORT BACKEND_PORT [THREADS]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  backendPort = std::atoi(argv[2]);
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2u;
  std::vector<std::thread> loops;
  for (unsigned i = 1; i < threads; ++i) loops.emplace_back(Loop, port);
  Loop(port);
}
