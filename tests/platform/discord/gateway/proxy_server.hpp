// A small forward proxy on 127.0.0.1 for the proxy tests: HTTP (CONNECT tunnels, and plain
// requests in absolute form as libcurl sends them for http:// addresses) or SOCKS5, with an
// optional user and password, and a refusal mode. Blocking sockets, a thread per connection.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace teambridge::testing {

// An accept thread gives each connection a worker thread, which reads the request, then refuses it
// or dials the target and copies bytes both ways until both directions end. The constructor
// returns with the port already listening, so a test can use Port and Url at once. One mutex
// guards the socket and worker lists and the recorded requests, which tests may read while workers
// run. Destruction wakes the accept thread, shuts down the tracked sockets to end blocked reads,
// and joins the threads.
class ProxyServer {
 public:
  enum class Kind { kHttp, kSocks5 };
  struct Options {
    Kind kind = Kind::kHttp;
    std::string user;  // empty: no authentication asked
    std::string password;
    int refuseWith = 0;  // HTTP status or SOCKS5 reply code for every tunnel; 0: serve
    std::string httpReply = {};  // HTTP: sent as it stands to every request instead of serving
    uint8_t authVersion = 1;     // SOCKS5: the version byte of the user and password verdict
  };

  explicit ProxyServer(Options o) : opts_(std::move(o)), acceptor_(ioc_) {
    using tcp = boost::asio::ip::tcp;
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    // The bind to port 0 let the system pick a free port; this reads back which one.
    port_ = acceptor_.local_endpoint().port();
    // Started in the body, not the initializer list: the loop uses mu_, workers_ and sockets_,
    // which are declared after accepter_ and would not be constructed yet.
    accepter_ = std::thread([this] { acceptLoop(); });
  }

  ~ProxyServer() {
    // Set before the wake-up connection, so that the accept it completes sees the flag and leaves
    // without starting a worker.
    stopping_ = true;
    boost::system::error_code ec;
    {
      // A blocking accept does not wake when the acceptor closes; a connection wakes it.
      tcp::socket wake(ioc_);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}, ec);
    }
    {
      // shutdown, not close: the worker threads still read these sockets.
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    // Joined before the workers, and without mu_ held: only the accept loop adds to workers_, so
    // afterwards the vector can be walked without the lock.
    accepter_.join();
    acceptor_.close(ec);
    for (auto& t : workers_) t.join();
  }

  int Port() const { return port_; }
  // cred goes in as it stands, without percent-encoding; "u:p" puts "u:p@" before the host.
  std::string Url(const std::string& scheme, const std::string& cred = "") const {
    return scheme + "://" + (cred.empty() ? "" : cred + "@") + "127.0.0.1:" + std::to_string(port_);
  }

  // "host:port" of every tunnel or request asked for, in order.
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Proxy-Authorization headers, or "user:password" for SOCKS5, as received.
  std::vector<std::string> Credentials() const {
    // Entry i belongs to entry i of Targets, as record appends to both under one lock. It is empty
    // when the request carried no credentials.
    std::lock_guard lock(mu_);
    return credentials_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using Socket = std::shared_ptr<tcp::socket>;

  // Registers a socket for the destructor to shut down. The list keeps its reference until the
  // proxy is destroyed, so a finished connection is shut down but not yet closed.
  Socket track(Socket s) {
    std::lock_guard lock(mu_);
    sockets_.push_back(s);
    return s;
  }

  void acceptLoop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stopping_) return;
      track(s);
      // Taken only after track has returned: track locks the same non-recursive mutex.
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, s] {
        // An exception leaving a thread function would end the process. The Asio calls without an
        // error_code throw when a peer hangs up, a target cannot be reached or the destructor
        // shuts the socket down.
        try {
          opts_.kind == Kind::kHttp ? serveHttp(s) : serveSocks(s);
        } catch (const std::exception&) {
        }
        boost::system::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }

  void record(std::string target, std::string cred) {
    std::lock_guard lock(mu_);
    targets_.push_back(std::move(target));
    credentials_.push_back(std::move(cred));
  }

  // Throws when the name does not resolve or no address accepts. The worker then ends, and the
  // client sees the connection close without a reply.
  Socket dial(const std::string& host, const std::string& port) {
    auto up = track(std::make_shared<tcp::socket>(ioc_));
    tcp::resolver r(ioc_);
    boost::asio::connect(*up, r.resolve(host, port));
    return up;
  }

  // Copies both ways until either side ends.
  void pipe(const Socket& a, const Socket& b) {
    // copy blocks in its read, so each direction needs a thread of its own.
    std::thread back([a, b] { copy(b, a); });
    copy(a, b);
    back.join();
  }
  static void copy(const Socket& from, const Socket& to) {
    std::array<char, 16384> buf{};
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = from->read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      boost::asio::write(*to, boost::asio::buffer(buf.data(), n), ec);
      if (ec) break;
    }
    // Passes on the end of this direction only, so an answer can still flow back after the client
    // has finished sending.
    to->shutdown(tcp::socket::shutdown_send, ec);
    from->shutdown(tcp::socket::shutdown_receive, ec);
  }

  // name must be in lower case. It is looked up in a lowered copy, but the value is cut from the
  // original, because Base64 is case-sensitive; both have the same length, so positions agree.
  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // The 3 counts the CR, the LF and the colon: for the 19 characters of "proxy-authorization"
    // the value starts 22 past the match.
    auto start = at + 3 + name.size();
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

  static void splitHostPort(const std::string& hp, std::string& host, std::string& port) {
    // The last colon is the one before the port, also with IPv6: "[::1]:8080" gives host "::1" and
    // port "8080".
    auto colon = hp.rfind(':');
    host = hp.substr(0, colon);
    port = colon == std::string::npos ? "80" : hp.substr(colon + 1);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  }

  void serveHttp(const Socket& s) {
    boost::asio::streambuf buf;
    boost::asio::read_until(*s, buf, "\r\n\r\n");
    std::string all(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    auto headEnd = all.find("\r\n\r\n") + 4;
    // read_until may take in bytes past the blank line. They are kept in rest and forwarded later,
    // since the socket will not deliver them again.
    std::string head = all.substr(0, headEnd), rest = all.substr(headEnd);
    std::string method = head.substr(0, head.find(' '));
    std::string target =
        head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
    std::string auth = header(head, "proxy-authorization");
    std::string expected;
    if (!opts_.user.empty()) expected = "Basic " + base64(opts_.user + ":" + opts_.password);
    bool connect = method == "CONNECT";
    std::string hostPort = target;
    if (!connect) {  // absolute form: http://host:port/path
      auto from = target.find("://") + 3;
      auto slash = target.find('/', from);
      hostPort = target.substr(from, slash - from);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    // Recorded before any check, so refused requests are listed too.
    record(hostPort, auth);
    if (!opts_.httpReply.empty()) {
      boost::asio::write(*s, boost::asio::buffer(opts_.httpReply));
      // Held open, as a proxy that keeps the connection after its answer.
      std::array<char, 256> drain{};
      boost::system::error_code ec;
      while (!ec) s->read_some(boost::asio::buffer(drain), ec);
      return;
    }
    auto refuse = [&](int status) {
      std::string r = "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n";
      if (status == 407) r += "Proxy-Authenticate: Basic realm=\"test\"\r\n";
      boost::asio::write(*s, boost::asio::buffer(r + "\r\n"));
    };
    if (!expected.empty() && auth != expected) return refuse(407);
    if (opts_.refuseWith != 0) return refuse(opts_.refuseWith);
    std::string host, port;
    splitHostPort(hostPort, host, port);
    // Dialled before the 200 goes out, so a client is told of a tunnel only once the target has
    // accepted.
    auto up = dial(host, port);
    if (connect) {
      boost::asio::write(
          *s, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
      if (!rest.empty()) boost::asio::write(*up, boost::asio::buffer(rest));
    } else {
      // One request per connection, so that each request line is rewritten.
      std::string line = method + " " + target +
                         head.substr(head.find(" HTTP/"), head.find("\r\n") - head.find(" HTTP/"));
      std::string fields = head.substr(head.find("\r\n"));
      // fields starts with the CRLF that ended the request line, so the new header slots in ahead
      // of the client's. The server's close after its response then ends the pipe.
      fields = "\r\nConnection: close" + fields;
      boost::asio::write(*up, boost::asio::buffer(line + fields + rest));
    }
    pipe(s, up);
  }

  void serveSocks(const Socket& s) {
    std::array<uint8_t, 2> hello{};
    boost::asio::read(*s, boost::asio::buffer(hello));
    std::vector<uint8_t> methods(hello[1]);
    boost::asio::read(*s, boost::asio::buffer(methods));
    bool wantAuth = !opts_.user.empty();
    // 0xFF tells the client that no offered method is acceptable. It stays unless the client
    // offers the one needed: 2 for user and password, 0 for none.
    uint8_t choice = 0xFF;
    for (uint8_t m : methods)
      if (m == (wantAuth ? 2 : 0)) choice = m;
    std::array<uint8_t, 2> reply{5, choice};
    boost::asio::write(*s, boost::asio::buffer(reply));
    if (choice == 0xFF) return;
    std::string cred;
    if (wantAuth) {
      std::array<uint8_t, 2> vl{};
      boost::asio::read(*s, boost::asio::buffer(vl));
      std::string user(vl[1], '\0');
      boost::asio::read(*s, boost::asio::buffer(user));
      std::array<uint8_t, 1> pl{};
      boost::asio::read(*s, boost::asio::buffer(pl));
      std::string pass(pl[0], '\0');
      boost::asio::read(*s, boost::asio::buffer(pass));
      cred = user + ":" + pass;
      bool ok = user == opts_.user && pass == opts_.password;
      std::array<uint8_t, 2> verdict{opts_.authVersion, static_cast<uint8_t>(ok ? 0 : 1)};
      boost::asio::write(*s, boost::asio::buffer(verdict));
      // A rejected login returns before record, so unlike over HTTP it leaves no entry.
      if (!ok) return;
    }
    std::array<uint8_t, 4> req{};
    boost::asio::read(*s, boost::asio::buffer(req));
    std::string host;
    // Address type 1 is a 4-byte IPv4 address and 4 a 16-byte IPv6 one; otherwise a name follows,
    // led by its length byte.
    if (req[3] == 1) {
      std::array<uint8_t, 4> a{};
      boost::asio::read(*s, boost::asio::buffer(a));
      host = boost::asio::ip::address_v4(a).to_string();
    } else if (req[3] == 4) {
      std::array<uint8_t, 16> a{};
      boost::asio::read(*s, boost::asio::buffer(a));
      host = boost::asio::ip::address_v6(a).to_string();
    } else {
      std::array<uint8_t, 1> len{};
      boost::asio::read(*s, boost::asio::buffer(len));
      host.assign(len[0], '\0');
      boost::asio::read(*s, boost::asio::buffer(host));
    }
    std::array<uint8_t, 2> p{};
    boost::asio::read(*s, boost::asio::buffer(p));
    // High byte first: 31 and 144 give 31 * 256 + 144 = 8080.
    std::string port = std::to_string(p[0] * 256 + p[1]);
    // The "name " prefix shows that the client left resolving the host to the proxy.
    record((req[3] == 3 ? "name " : "") + host + ":" + port, cred);
    // Version 5, reply code 0 for success, a reserved byte, address type 1, then a zero address
    // and port. A refusal changes only the code.
    std::array<uint8_t, 10> answer{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (opts_.refuseWith != 0) {
      answer[1] = static_cast<uint8_t>(opts_.refuseWith);
      boost::asio::write(*s, boost::asio::buffer(answer));
      return;
    }
    auto up = dial(host, port);
    boost::asio::write(*s, boost::asio::buffer(answer));
    pipe(s, up);
  }

  static std::string base64(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // bits is the number of bits not yet written, less 6. For "M" (77) it goes from -6 to 2, which
    // writes 77 >> 2 = 19, "T", and leaves -4; the last two bits then give 16, "Q", and padding
    // makes "TQ==".
    int val = 0, bits = -6;
    for (unsigned char c : in) {
      val = (val << 8) + c;
      bits += 8;
      while (bits >= 0) {
        out.push_back(k[(val >> bits) & 0x3F]);
        bits -= 6;
      }
    }
    if (bits > -6) out.push_back(k[((val << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
  }

  Options opts_;
  // Never run, as the sockets are used with blocking calls only. Declared before the acceptor and
  // the sockets, so that it outlives them.
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<Socket> sockets_;
  std::vector<std::string> targets_;
  std::vector<std::string> credentials_;
};

}  // namespace teambridge::testing
