// Addresses and host name lookup with a time limit for the FTP engine.
#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/FtpSocket.h"

namespace Platform {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Formats the address as numeric text with inet_ntop; a family other than IPv4 or IPv6 leaves the
// buffer empty, so the result is "".
std::string TFtpAddress::Text() const {
  char s[INET6_ADDRSTRLEN] = "";
  if (Storage.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Storage).sin_addr, s, sizeof s);
  else if (Storage.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(Storage).sin6_addr, s, sizeof s);
  return s;
}

// Converts the stored port from network to host byte order; an unset or unknown family gives 0.
int TFtpAddress::Port() const {
  if (Storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(Storage).sin_port);
  if (Storage.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(Storage).sin6_port);
  return 0;
}

// The lookup runs in two steps. A literal address is parsed on the calling thread. Any other host
// goes to a detached thread that runs the blocking getaddrinfo, while the caller waits on a
// condition variable. The thread and the caller share only the TLookup state.
int ResolveHost(const std::string& host, int port, int timeoutMs, const TFtpWaitControl& control,
                std::vector<TFtpAddress>& out) {
  struct TLookup {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    int Result = 0;
    std::vector<TFtpAddress> Addresses;
  };
  {
    // Numeric addresses need no lookup thread.
    addrinfo hints{};
    // AI_NUMERICHOST makes getaddrinfo fail at once for a name, so this branch succeeds only for
    // literal addresses, and only its first result is kept.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
      TFtpAddress x;
      std::memcpy(&x.Storage, res->ai_addr, res->ai_addrlen);
      x.Length = res->ai_addrlen;
      freeaddrinfo(res);
      out = {x};
      return 0;
    }
  }
  // The state is shared so that a thread left behind after a return of 3 or 4 still writes into
  // live memory. host and port are captured by value for the same reason.
  auto lookup = std::make_shared<TLookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::vector<TFtpAddress> addrs;
    for (addrinfo* a = res; rc == 0 && a; a = a->ai_next) {
      // Skipping oversized entries keeps the memcpy below inside Storage.
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      TFtpAddress x;
      std::memcpy(&x.Storage, a->ai_addr, a->ai_addrlen);
      x.Length = a->ai_addrlen;
      addrs.push_back(x);
    }
    if (res) freeaddrinfo(res);
    std::lock_guard<std::mutex> g(lookup->Lock);
    lookup->Result = rc;
    lookup->Addresses = std::move(addrs);
    lookup->Finished = true;
    lookup->Done.notify_all();
  }).detach();

  // The deadline is ignored when timeoutMs <= 0. Waking every kFtpWaitSliceMs lets a cancel be
  // seen even though the lookup thread cannot be stopped.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> g(lookup->Lock);
  while (!lookup->Finished) {
    if (control.Cancelled && control.Cancelled()) return 4;
    if (timeoutMs > 0 && Clock::now() >= deadline) return 3;
    lookup->Done.wait_for(g, std::chrono::milliseconds(kFtpWaitSliceMs));
  }
  // A lookup that succeeds but yields no stream addresses counts as a failed lookup.
  if (lookup->Result != 0 || lookup->Addresses.empty()) return 2;
  out = lookup->Addresses;
  return 0;
}

}  // namespace Platform
