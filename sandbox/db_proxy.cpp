/*
 * Relays TCP connections from an ephemeral loopback port to a target port on the same host, with
 * one thread per connection. Start binds the listener and launches the accept loop, which joins
 * ended relays, connects to the target and records the new pair in `relays`. SetStopped and Stop
 * end relays by shutting their sockets down, which wakes a thread blocked in poll; the thread
 * marks itself done, and the accept loop or Stop joins it and closes its descriptors. `mu` guards
 * the relay list and `stopped`; relay threads do not take it, so they can be joined while it is
 * held.
 */
#include "sandbox/db_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace teambridge::sandbox {
namespace {

// The bot's pool holds a handful of connections; more than this is a fault of its own.
constexpr int kMaxRelays = 64;

int loopbackSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Copies both ways until either side ends or the relay is cut (both sockets shut down).
void relayBytes(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) return;
      // A send may take fewer bytes than offered, so the rest is sent again from `off` before the
      // next read reuses `buf`.
      for (ssize_t off = 0; off < got;) {
        ssize_t w = ::send(fds[1 - i].fd, buf + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

}  // namespace

struct DatabaseProxy::Impl {
  int listener = -1;
  uint16_t port = 0, target = 0;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  bool stopped = false;
  struct Relay {
    int client = -1, server = -1;
    std::thread thread;
    // Shared with the thread's closure, because the Relay is moved into the list after the thread
    // has started.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::list<Relay> relays;

  void cutAll() {
    for (auto& r : relays) {
      ::shutdown(r.client, SHUT_RDWR);
      ::shutdown(r.server, SHUT_RDWR);
    }
  }

  // Joins finished relays; the caller holds `mu`.
  void reap() {
    for (auto it = relays.begin(); it != relays.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      ::close(it->client);
      ::close(it->server);
      it = relays.erase(it);
    }
  }

  void acceptLoop() {
    while (!stopping) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping) return;
        // A failed accept outside shutdown, such as one for lack of descriptors, is retried after
        // a pause instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::lock_guard lock(mu);
      reap();
      // Checked under `mu`, so a connection accepted while SetStopped(true) runs is either refused
      // here or already listed for cutAll.
      if (stopping || stopped || static_cast<int>(relays.size()) >= kMaxRelays) {
        ::close(c);
        continue;
      }
      int s = loopbackSocket();
      sockaddr_in to = loopback(target);
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (s >= 0) ::close(s);
        ::close(c);
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Relay r;
      r.client = c;
      r.server = s;
      r.thread = std::thread([c, s, done = r.done] {
        relayBytes(c, s);
        // The other side learns at once that this one ended.
        ::shutdown(c, SHUT_RDWR);
        ::shutdown(s, SHUT_RDWR);
        // Set last: once it reads true the thread has nothing left to do but return, so the join
        // in reap is short.
        done->store(true);
      });
      relays.push_back(std::move(r));
    }
  }
};

DatabaseProxy::DatabaseProxy() : impl_(std::make_unique<Impl>()) {}
DatabaseProxy::~DatabaseProxy() { Stop(); }

std::string DatabaseProxy::Start(uint16_t target) {
  impl_->target = target;
  impl_->listener = loopbackSocket();
  if (impl_->listener < 0) return std::string("socket: ") + std::strerror(errno);
  int one = 1;
  ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  sockaddr_in a = loopback(0);
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl_->listener, 64) != 0) {
    return std::string("listen: ") + std::strerror(errno);
  }
  socklen_t len = sizeof a;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
  return {};
}

uint16_t DatabaseProxy::Port() const { return impl_->port; }

void DatabaseProxy::SetStopped(bool stopped) {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = stopped;
  if (stopped) impl_->cutAll();
}

int DatabaseProxy::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // Ended relays stay listed until the next accept reaps them, so they are left out of the count
  // here.
  for (const auto& r : impl_->relays) n += r.done->load() ? 0 : 1;
  return n;
}

void DatabaseProxy::Stop() {
  if (impl_->stopping.exchange(true)) return;
  // Shutting the listener down wakes the blocked accept; it is closed after the join, so the loop
  // cannot use a reused descriptor number.
  if (impl_->listener >= 0) ::shutdown(impl_->listener, SHUT_RDWR);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  if (impl_->listener >= 0) ::close(impl_->listener);
  std::lock_guard lock(impl_->mu);
  impl_->cutAll();
  for (auto& r : impl_->relays) {
    r.thread.join();
    ::close(r.client);
    ::close(r.server);
  }
  impl_->relays.clear();
}

}  // namespace teambridge::sandbox
