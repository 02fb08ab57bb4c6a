/*
 * Routes a request to the Multi that serves its client on this loop and ends that Multi when the
 * client closes or the io_context shuts down. Start looks in a one-entry cache, then in the map,
 * and otherwise creates the Multi and lists this service in the client's state. Close and shutdown
 * undo this, and both must clear the cache along with the map.
 */
#include "platform/httpclient/LoopService.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <mutex>

#include "platform/httpclient/ErrorText.hpp"
#include "platform/text/Quote.hpp"

namespace platform::httpclient {
namespace asio = boost::asio;

asio::io_context::id LoopService::id;

LoopService::LoopService(asio::io_context& io) : asio::io_context::service(io), io_(io) {}

LoopService::~LoopService() = default;

void LoopService::Start(const std::shared_ptr<ClientState>& client, std::unique_ptr<Transfer> transfer) noexcept {
  std::shared_ptr<Multi> multi;
  bool closed = false;
  try {
    // A client's first request creates the map entry, its second finds it there and fills the
    // cache, and its third skips the lookup.
    if (client.get() == lastClient_) {
      multi = lastMulti_;
    } else if (auto it = multis_.find(client.get()); it != multis_.end()) {
      multi = it->second;
      lastClient_ = client.get();
      lastMulti_ = multi;
    } else {
      // Checking closed and joining services under one lock leaves no gap for a close that takes
      // the same mutex.
      std::lock_guard lock(client->mutex);
      closed = client->closed;
      if (!closed) {
        multi = std::make_shared<Multi>(io_, client);
        multis_.emplace(client.get(), multi);
        client->services.push_back(this);
      }
    }
  } catch (...) {
    LogCaught("start");
    closed = true;
  }
  if (!multi) {
    // A client that has ended (or a loop that could not take the request): the caller still gets
    // its one answer, from the loop.
    try {
      asio::post(io_, [t = std::move(transfer)]() mutable noexcept {
        try {
          Response r;
          r.error = OpName(t->request.method) + " " + text::Quote(t->request.url) + ": http client closed";
          Deliver(std::move(t), std::move(r));
        } catch (...) {
          LogCaught("completion");
        }
      });
    } catch (...) {
      LogCaught("completion");
    }
    return;
  }
  multi->Start(std::move(transfer));
}

void LoopService::Close(const ClientState* client) noexcept {
  auto it = multis_.find(client);
  if (it == multis_.end()) return;
  // This reference keeps the Multi alive through End once its map entry is gone.
  std::shared_ptr<Multi> multi = std::move(it->second);
  multis_.erase(it);
  // A stale cache would route later requests to the ended Multi.
  if (lastClient_ == client) {
    lastClient_ = nullptr;
    lastMulti_.reset();
  }
  multi->End("http client closed");
}

void LoopService::shutdown() {
  // The io_context ends: handlers are destroyed without being called, as Asio does with its own.
  lastClient_ = nullptr;
  lastMulti_.reset();
  for (auto& [client, multi] : multis_) {
    {
      std::lock_guard lock(const_cast<ClientState*>(client)->mutex);
      auto& s = const_cast<ClientState*>(client)->services;
      // A client may outlive this loop, so its list must not keep a dangling pointer.
      s.erase(std::remove(s.begin(), s.end(), this), s.end());
    }
    multi->End(std::nullopt);
  }
  multis_.clear();
}

}  // namespace platform::httpclient
