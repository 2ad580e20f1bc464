/*
 * Opens the byte stream as a chain of steps, each started only when the one before succeeds:
 * resolve the proxy or the host, connect, negotiate the tunnel if a proxy is set, then do the TLS
 * handshake if there is a context. The tunnels are coroutines; the rest are nested completion
 * handlers sharing the heap-held Impl. A step's name is stored there before it starts, so a
 * failure leaves the right name for Step. Once open, reads and writes go to the TLS stream or the
 * plain socket, and every teardown ends in Cancel.
 */
#include "platform/discord/gateway_transport.hpp"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <exception>
#include <istream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace teambridge::platform::discord::gateway_transport {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Held by pointer, so its address survives a move of the Transport; the handlers of an open
// capture this address, not the Transport's.
struct Transport::Impl {
  Impl(net::io_context& ioc, ssl::context* ctx) : resolver(ioc), plain(ioc) {
    if (ctx != nullptr) tls.emplace(ioc, *ctx);
  }

  // The TCP socket beneath the stream in use. Connecting, the proxy exchange and closing work on
  // it directly, since a proxy is spoken to before TLS starts.
  tcp::socket& socket() { return tls ? tls->next_layer() : plain; }

  tcp::resolver resolver;
  // With TLS this socket is never opened and serves only for its executor.
  tcp::socket plain;                            // without TLS
  std::optional<ssl::stream<tcp::socket>> tls;  // with TLS: owns its socket
  std::optional<Proxy> proxy;
  // Overwritten as an open proceeds, so a pointer taken from Step is steady only once that open
  // has completed.
  std::string step;
  // Asio buffers do not own memory, so the bytes must stay here until the write completes.
  std::vector<char> staged;  // a write gathered from several buffers
};

namespace {

// Replies of proxies, as error codes the gateway can report in its one-line form.
enum class ProxyError {
  // Starts at 1 because an error code of value 0 means success.
  kBadReply = 1,
  kTooLong,
  kAuthNotOffered,
  kAuthFailed,
  kNoAddress,
  // A reply code is one byte, so these values end at 355 and cannot reach the HTTP range.
  kSocksBase = 100,  // + the SOCKS5 reply code
  kHttpBase = 1000,  // + the HTTP status of a refused CONNECT
};

class ProxyCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "proxy"; }
  // Tests the highest base first, as each range is open upwards: 1407 reads as HTTP 407, and 105
  // as SOCKS reply 5, "connection refused".
  std::string message(int v) const override {
    if (v >= static_cast<int>(ProxyError::kHttpBase)) {
      const int status = v - static_cast<int>(ProxyError::kHttpBase);
      return "CONNECT refused with HTTP " + std::to_string(status) +
             (status == 407 ? " (proxy authentication required)" : "");
    }
    if (v >= static_cast<int>(ProxyError::kSocksBase)) {
      // Indexed by reply code. Entry 0 only keeps the positions aligned, since socksTunnel reports
      // no error for 0.
      static constexpr std::array<const char*, 9> kSocks = {"succeeded",
                                                            "general SOCKS server failure",
                                                            "connection not allowed by ruleset",
                                                            "network unreachable",
                                                            "host unreachable",
                                                            "connection refused",
                                                            "TTL expired",
                                                            "command not supported",
                                                            "address type not supported"};
      int code = v - static_cast<int>(ProxyError::kSocksBase);
      // The code comes from the proxy and can be as high as 255, so it is checked against the
      // table before indexing.
      std::string what = code >= 0 && code < static_cast<int>(kSocks.size())
                             ? kSocks[static_cast<std::size_t>(code)]
                             : "unknown reply";
      return "SOCKS5 connect refused: " + what + " (" + std::to_string(code) + ")";
    }
    switch (static_cast<ProxyError>(v)) {
      case ProxyError::kBadReply:
        return "the proxy sent a reply that is not its protocol";
      case ProxyError::kTooLong:
        return "the proxy's reply is too long";
      case ProxyError::kAuthNotOffered:
        return "the SOCKS5 proxy accepts none of the offered authentication methods";
      case ProxyError::kAuthFailed:
        return "the SOCKS5 proxy refused the user and password";
      case ProxyError::kNoAddress:
        return "the gateway host has no address";
      default:
        return "proxy error";
    }
  }
};

// A category without an id is compared by address, so all proxy errors must share this one
// instance.
const ProxyCategory& proxyCategory() {
  static const ProxyCategory c;
  return c;
}

ErrorCode proxyError(ProxyError e) { return ErrorCode(static_cast<int>(e), proxyCategory()); }
ErrorCode proxyError(ProxyError base, int code) {
  return ErrorCode(static_cast<int>(base) + code, proxyCategory());
}

// The most a CONNECT reply may buffer: a proxy that never sends the blank line ends the read with
// not_found instead of growing memory.
constexpr std::size_t kMaxProxyReply = 16 * 1024;

// The colons of an IPv6 literal would run into the port's, so it gets brackets: "::1" and "443"
// give "[::1]:443".
std::string hostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// HTTP CONNECT: the tunnel is open once the proxy answers 2xx.
net::awaitable<ErrorCode> httpTunnel(tcp::socket& s, const Proxy& p, const std::string& host,
                                     const std::string& port) {
  ErrorCode ec;
  // With this token a failed co_await sets `ec` instead of throwing. The next await overwrites it,
  // so it must be checked after each one.
  auto token = net::redirect_error(net::use_awaitable, ec);
  std::string target = hostPort(host, port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!p.user.empty()) req += "Proxy-Authorization: " + BasicProxyAuthorization(p) + "\r\n";
  req += "\r\n";
  co_await net::async_write(s, net::buffer(req), token);
  if (ec) co_return ec;
  // The reply is read byte-exact up to its blank line: what follows belongs to the tunnel.
  net::streambuf buf(kMaxProxyReply);
  co_await net::async_read_until(s, buf, "\r\n\r\n", token);
  if (ec == net::error::not_found) co_return proxyError(ProxyError::kTooLong);
  if (ec) co_return ec;
  // Copies all that was buffered, which may run past the blank line because async_read_until can
  // take in more than it needs; the last check below relies on seeing those bytes.
  std::string head(net::buffers_begin(buf.data()), net::buffers_end(buf.data()));
  // "HTTP/1.x NNN" and then a blank or the line's end: exactly three digits.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // In "HTTP/1.1 200 OK" the minor version is at 7, blanks are at 8 and 12, and the status is at 9
  // to 11. The size test precedes the later indexes, as 12 needs 13 characters.
  if (!head.starts_with("HTTP/1.") || head.size() < 13 || !digit(head[7]) || head[8] != ' ' ||
      !digit(head[9]) || !digit(head[10]) || !digit(head[11]) ||
      (head[12] != ' ' && head[12] != '\r'))
    co_return proxyError(ProxyError::kBadReply);
  const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
  // A refusal may carry a body (a page saying why); the connection is dropped anyway.
  if (status < 200 || status > 299) co_return proxyError(ProxyError::kHttpBase, status);
  // Nothing may follow before our first byte through the tunnel.
  if (head.find("\r\n\r\n") + 4 != head.size()) co_return proxyError(ProxyError::kBadReply);
  co_return ErrorCode();
}

// One step of a SOCKS exchange: writes `out`, then reads exactly as many bytes as `in` holds.
template <std::size_t N>
net::awaitable<ErrorCode> exchange(tcp::socket& s, const std::vector<uint8_t>& out,
                                   std::array<uint8_t, N>& in) {
  ErrorCode ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  co_await net::async_write(s, net::buffer(out), token);
  // Completes only when `in` is full or the read fails, and takes no byte beyond it, so what
  // follows stays in the socket for the next read. A failed write skips this and keeps its own
  // error.
  if (!ec) co_await net::async_read(s, net::buffer(in), token);
  co_return ec;
}

// A SOCKS field of up to 255 bytes: its length, then the bytes.
void pushField(std::vector<uint8_t>& v, std::string_view field) {
  // The cast would announce a field of 256 bytes as 0, so callers must check the length first.
  v.push_back(static_cast<uint8_t>(field.size()));
  v.insert(v.end(), field.begin(), field.end());
}

// SOCKS5 (RFC 1928, user and password by RFC 1929). socks5h hands the proxy the name; socks5
// resolves it here and hands over the address.
net::awaitable<ErrorCode> socksTunnel(tcp::socket& s, tcp::resolver& r, const Proxy& p,
                                      const std::string& host, const std::string& port) {
  ErrorCode ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  bool auth = !p.user.empty();
  // Longer values do not fit the one-byte lengths, so this fails before anything is sent.
  if (auth && (p.user.size() > 255 || p.password.size() > 255))
    co_return proxyError(ProxyError::kAuthFailed);
  // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user and
  // password. With a user both are offered and the proxy picks.
  std::vector<uint8_t> hello =
      auth ? std::vector<uint8_t>{5, 2, 0, 2} : std::vector<uint8_t>{5, 1, 0};
  std::array<uint8_t, 2> choice{};
  ec = co_await exchange(s, hello, choice);
  if (ec) co_return ec;
  if (choice[0] != 5) co_return proxyError(ProxyError::kBadReply);
  if (choice[1] == 0xFF) co_return proxyError(ProxyError::kAuthNotOffered);
  // Method 2 counts only if it was offered; a proxy that picks it unasked ends in kBadReply below.
  if (choice[1] == 2 && auth) {
    std::vector<uint8_t> msg{1};
    // User "ab" with password "c" makes the message 1, 2, 'a', 'b', 1, 'c'.
    pushField(msg, p.user);
    pushField(msg, p.password);
    std::array<uint8_t, 2> verdict{};
    ec = co_await exchange(s, msg, verdict);
    if (ec) co_return ec;
    // The user and password exchange has a version of its own, 1 (RFC 1929).
    if (verdict[0] != 1) co_return proxyError(ProxyError::kBadReply);
    if (verdict[1] != 0) co_return proxyError(ProxyError::kAuthFailed);
  } else if (choice[1] != 0) {
    co_return proxyError(ProxyError::kBadReply);
  }

  uint16_t portNum = 0;
  std::from_chars(port.data(), port.data() + port.size(), portNum);
  // Version 5, command 1 (connect) and a reserved 0; the address type, address and port are
  // appended below.
  std::vector<uint8_t> req{5, 1, 0};
  ErrorCode notLiteral;
  // An error here is no failure: it only tells that `host` is a name.
  auto ip = net::ip::make_address(host, notLiteral);
  // As curl does: an address literal is handed over as an address even with socks5h.
  if (p.kind == Proxy::Kind::kSocks5h && notLiteral) {
    if (host.size() > 255) co_return proxyError(ProxyError::kNoAddress);
    req.push_back(3);
    pushField(req, host);
  } else {
    net::ip::address addr = ip;
    if (notLiteral) {
      auto results = co_await r.async_resolve(host, port, token);
      if (ec) co_return ec;
      if (results.empty()) co_return proxyError(ProxyError::kNoAddress);
      // Only the first result is used; the other addresses of the name are not tried.
      addr = results.begin()->endpoint().address();
    }
    if (addr.is_v4()) {
      req.push_back(1);
      auto b = addr.to_v4().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      req.push_back(4);
      auto b = addr.to_v6().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    }
  }
  // High byte first: 443 is 0x01BB and goes out as 0x01, 0xBB.
  req.push_back(static_cast<uint8_t>(portNum >> 8));
  req.push_back(static_cast<uint8_t>(portNum & 0xFF));
  // The fixed start of the reply: version, reply code, reserved byte and address type. The type
  // decides how much is still to be read.
  std::array<uint8_t, 4> head{};
  ec = co_await exchange(s, req, head);
  if (ec) co_return ec;
  if (head[0] != 5) co_return proxyError(ProxyError::kBadReply);
  if (head[1] != 0) co_return proxyError(ProxyError::kSocksBase, head[1]);
  // An address and a two-byte port follow: 6 bytes for IPv4, 18 for IPv6, or a length byte and
  // that many plus 2 for a name. Their values are not used, but they must be drained, or they
  // would be taken for the first bytes of the tunnel.
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    std::array<uint8_t, 1> len{};
    co_await net::async_read(s, net::buffer(len), token);
    if (ec) co_return ec;
    rest = len[0] + 2u;
  } else {
    co_return proxyError(ProxyError::kBadReply);
  }
  std::vector<uint8_t> bound(rest);
  co_await net::async_read(s, net::buffer(bound), token);
  co_return ec;
}

// Parameters by value: they live in the coroutine's frame.
net::awaitable<ErrorCode> openTunnel(tcp::socket& s, tcp::resolver& r, Proxy p, std::string host,
                                     std::string port) {
  // The callee takes references into this frame, which stays alive because it is awaited here.
  if (p.kind == Proxy::Kind::kHttp) co_return co_await httpTunnel(s, p, host, port);
  co_return co_await socksTunnel(s, r, p, host, port);
}

}  // namespace

Transport::Transport(net::io_context& ioc, ssl::context* tls)
    : impl_(std::make_unique<Impl>(ioc, tls)) {}
// Defaulted here, where Impl is complete, as the unique_ptr's deleter needs.
Transport::~Transport() = default;
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;

Transport::executor_type Transport::get_executor() const noexcept {
  // Right with TLS too, since both sockets are built on the same io_context.
  return impl_->plain.get_executor();
}

const char* Transport::Step() const { return impl_->step.c_str(); }

void Transport::SetProxy(const std::optional<Proxy>& p) { impl_->proxy = p; }

// The lambdas are defined in reverse of the order they run in, because each captures its
// successor. `h` is moved along the chain and called once, by the step that fails or the last one.
void Transport::AsyncOpen(const std::string& host, const std::string& port, Handler h) {
  Impl* m = impl_.get();
  // Points into Impl and is read by later steps, so SetProxy must not be called until the open
  // completes.
  const Proxy* proxy = m->proxy ? &*m->proxy : nullptr;
  auto handshake = [m, host](Handler h) {
    if (!m->tls) return std::move(h)(ErrorCode());
    m->step = "TLS handshake";
    // The server name travels in the first handshake message, so it must be set before the
    // handshake starts.
    if (!SSL_set_tlsext_host_name(m->tls->native_handle(), host.c_str()))
      return std::move(h)(net::error::invalid_argument);
    // Checks against the gateway's name even when the connection goes to a proxy.
    m->tls->set_verify_callback(ssl::host_name_verification(host));
    m->tls->async_handshake(ssl::stream_base::client, std::move(h));
  };
  auto tunnel = [m, proxy, host, port, handshake](Handler h) mutable {
    if (proxy == nullptr) return handshake(std::move(h));
    m->step = "proxy " + proxy->Where();
    net::co_spawn(m->plain.get_executor(), openTunnel(m->socket(), m->resolver, *proxy, host, port),
                  [handshake, h = std::move(h)](std::exception_ptr e, ErrorCode ec) mutable {
                    // Tunnel failures arrive in `ec`; an exception, such as a failed allocation,
                    // becomes an error code too.
                    if (e) ec = net::error::fault;
                    if (ec) return std::move(h)(ec);
                    handshake(std::move(h));
                  });
  };
  // With a proxy, only the proxy is looked up and connected to here; the gateway's own name goes
  // to the tunnel and the TLS handshake.
  const std::string& connectHost = proxy ? proxy->host : host;
  const std::string& connectPort = proxy ? proxy->port : port;
  m->step = proxy ? "resolve proxy " + proxy->Where() : "resolve";
  m->resolver.async_resolve(
      connectHost, connectPort,
      [m, proxy, tunnel, h = std::move(h)](ErrorCode ec,
                                           tcp::resolver::results_type results) mutable {
        if (ec) return std::move(h)(ec);
        m->step = proxy ? "connect to proxy " + proxy->Where() : "connect";
        // Tries the resolved endpoints in turn and fails only when none connects.
        net::async_connect(
            m->socket(), results,
            [m, tunnel, h = std::move(h)](ErrorCode ec, const tcp::endpoint&) mutable {
              if (ec) return std::move(h)(ec);
              // A heartbeat must not wait for the acknowledgement of the frame
              // before it (Nagle); the gateway's frames are small.
              ErrorCode ignored;
              // A failure costs only latency, so the open goes on.
              m->socket().set_option(tcp::no_delay(true), ignored);
              tunnel(std::move(h));
            });
      });
}

void Transport::Cancel() {
  ErrorCode ec;
  // An open may still be waiting for its lookup, which closing the socket would not end.
  impl_->resolver.cancel();
  impl_->socket().close(ec);
}

void Transport::readSome(net::mutable_buffer b, IOHandler h) {
  if (impl_->tls)
    impl_->tls->async_read_some(b, std::move(h));
  else
    impl_->plain.async_read_some(b, std::move(h));
}

net::mutable_buffer Transport::stage(std::size_t n) {
  // Resizing can move the storage, so this must not run while an earlier write still uses it.
  impl_->staged.resize(n);
  return net::buffer(impl_->staged);
}

void Transport::writeSome(net::const_buffer b, IOHandler h) {
  if (impl_->tls)
    impl_->tls->async_write_some(b, std::move(h));
  else
    impl_->plain.async_write_some(b, std::move(h));
}

void teardown(boost::beast::role_type, Transport& t, ErrorCode& ec) {
  t.Cancel();
  // Cleared so that an error from closing does not turn a finished connection into a failure.
  ec = {};
}

void asyncTeardown(Transport& t, Handler h) {
  t.Cancel();
  // Posted because a completion handler must not run inside the call that starts the operation.
  net::post(t.get_executor(), [h = std::move(h)]() mutable { std::move(h)(ErrorCode()); });
}

void beast_close_socket(Transport& t) { t.Cancel(); }

}  // namespace teambridge::platform::discord::gateway_transport
