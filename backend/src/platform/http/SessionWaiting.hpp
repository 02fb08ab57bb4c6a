#pragma once
// The connections of one loop thread that wait for a request: a new one that has sent nothing yet,
// or a kept-alive one between two requests. When the process runs out of descriptors, the longest
// waiting of them are closed to make room for new clients (a connection that has begun a request, or
// that a handler has taken over, is never on the list).
//
// The list is intrusive: each connection holds its own place, so joining and leaving (once per
// request) is a few pointer writes, without allocation or lock. It is touched by its loop's thread
// alone; other threads ask for a close by posting to that loop.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <utility>

namespace platform::http {

struct Loop;

class WaitingConnections {
 public:
  // A connection's place on the list, held by the connection.
  class Place {
   public:
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { Leave(); }

    bool joined() const { return list_ != nullptr; }
    // Leaves the list, if on it.
    void Leave();
    // The loop the connection was asked to move to while it waited (see AskToMove), once: taking
    // it clears it. The ask outlives the connection's leaving the list, not its joining it again.
    Loop* TakeMove() { return std::exchange(moveTo_, nullptr); }

   private:
    friend class WaitingConnections;
    WaitingConnections* list_ = nullptr;
    boost::asio::ip::tcp::socket* sock_ = nullptr;
    Place* prev_ = nullptr;  // towards the longest waiting
    Place* next_ = nullptr;
    Loop* moveTo_ = nullptr;
  };

  // At most this many connections are closed per loop at one call, as nginx drains its reusable
  // connections: an eighth of those waiting, at least one.
  static constexpr std::size_t kMostClosedAtOnce = 32;

  WaitingConnections() = default;
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;
  ~WaitingConnections();

  // The connection on `sock` begins to wait, as the newest on the list. A place already on a list
  // leaves it first.
  void Join(Place& place, boost::asio::ip::tcp::socket& sock);

  std::size_t size() const { return size_; }

  // Closes the longest waiting connections: an eighth of them, at least one and at most
  // kMostClosedAtOnce. A connection whose next request has begun to arrive (bytes waiting on its
  // socket, its coroutine not yet resumed) is passed over and stays. Each closed connection's wait
  // ends with an error, so its coroutine ends as for a peer that went away. Returns how many were
  // closed.
  std::size_t CloseLongestWaiting();

  // Asks at most `most` of the connections that have waited the shortest (those most likely to
  // come back soon) to move to loop `to`: each one's wait ends at once (cancelled), and the
  // connection, having read nothing, finds the ask on its place. A connection asked already is
  // passed over. Returns how many were asked.
  std::size_t AskToMove(std::size_t most, Loop* to);

 private:
  Place* oldest_ = nullptr;
  Place* newest_ = nullptr;
  std::size_t size_ = 0;
};

// Joins the list for the lifetime of the scope (a wait for the next bytes of a connection).
class WaitingScope {
 public:
  WaitingScope(WaitingConnections* list, WaitingConnections::Place& place, boost::asio::ip::tcp::socket& sock)
      : place_(place) {
    if (list) list->Join(place, sock);
  }
  ~WaitingScope() { place_.Leave(); }
  WaitingScope(const WaitingScope&) = delete;
  WaitingScope& operator=(const WaitingScope&) = delete;

 private:
  WaitingConnections::Place& place_;
};

}  // namespace platform::http
