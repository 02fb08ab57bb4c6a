#pragma once
// TCP keep-alive, the one way both sides of the server set it: a peer that vanished (slept, lost
// its network) is probed after `seconds` of silence and every `seconds` after that; after the
// system's count of unanswered probes the connection fails and is reclaimed. Live peers answer the
// probes without noticing them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform {

inline void SetTcpKeepAlive(int fd, int seconds) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace platform
