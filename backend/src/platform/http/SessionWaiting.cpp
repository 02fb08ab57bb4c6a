/*
 * Links waiting connections from oldest to newest; closing works from the oldest end, move
 * requests from the newest. Both only end the socket's pending wait, and the connection's own
 * coroutine reacts once it resumes.
 */
#include "platform/http/SessionWaiting.hpp"

#include <sys/ioctl.h>

#include <algorithm>

namespace platform::http {

void WaitingConnections::Place::Leave() {
  WaitingConnections* list = list_;
  if (!list) return;
  (prev_ ? prev_->next_ : list->oldest_) = next_;
  (next_ ? next_->prev_ : list->newest_) = prev_;
  --list->size_;
  list_ = nullptr;
  sock_ = nullptr;
  prev_ = next_ = nullptr;
}

// Unlinks places that outlive the list, so their later Leave finds no dangling pointer.
WaitingConnections::~WaitingConnections() {
  while (oldest_) oldest_->Leave();
}

void WaitingConnections::Join(Place& place, boost::asio::ip::tcp::socket& sock) {
  place.Leave();
  place.moveTo_ = nullptr;
  place.list_ = this;
  place.sock_ = &sock;
  place.prev_ = newest_;
  place.next_ = nullptr;
  (newest_ ? newest_->next_ : oldest_) = &place;
  newest_ = &place;
  ++size_;
}

std::size_t WaitingConnections::CloseLongestWaiting() {
  // 100 waiting give 12, 5 give 1, and 400 give 32 rather than 50.
  const std::size_t quota = std::max<std::size_t>(1, std::min(kMostClosedAtOnce, size_ / 8));
  std::size_t closed = 0;
  Place* at = oldest_;
  while (at && closed < quota) {
    // Read first, because Leave clears next_.
    Place* next = at->next_;
    boost::asio::ip::tcp::socket* sock = at->sock_;
    int waiting = 0;
    // A request that has begun to arrive is kept: its coroutine is about to read it.
    if (::ioctl(sock->native_handle(), FIONREAD, &waiting) != 0 || waiting == 0) {
      at->Leave();
      boost::system::error_code ignored;
      sock->close(ignored);
      ++closed;
    }
    at = next;
  }
  return closed;
}

std::size_t WaitingConnections::AskToMove(std::size_t most, Loop* to) {
  std::size_t asked = 0;
  for (Place* at = newest_; at && asked < most; at = at->prev_) {
    if (at->moveTo_) continue;
    at->moveTo_ = to;
    boost::system::error_code ignored;
    // Cancelling only queues the wait's completion, so the place stays linked and prev_ remains
    // valid for the next step.
    at->sock_->cancel(ignored);
    ++asked;
  }
  return asked;
}

}  // namespace platform::http
