// The wss path against a local TLS listener with a throwaway certificate for "localhost".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/discord/gateway.hpp"

namespace teambridge::platform::discord {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs Gateway::Open twice against a TLS server on a background thread and tells the two outcomes
// apart by which handshake the error names. The key and certificate are generated in memory,
// handed to the listener as PEM text, and the certificate alone is written to a temporary file
// that the second run trusts as its CA. The listener thread passes back what it saw through two
// strings guarded by a mutex, which the test reads after Open has returned.
struct Credentials {
  std::string cert;
  std::string key;
};

// The data pointer refers to the BIO's own buffer, so the bytes are copied into the string before
// the BIO is freed on return.
std::string pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for "localhost", valid for an hour.
Credentials selfSigned() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // X.509 versions count from zero: 2 means v3, the version that may carry the extensions added
  // below.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, so once the client loads this certificate as a CA it
  // also finds the issuer there.
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy (-1 appends it), so the original is still owned here and has to
    // be freed.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields set above, so signing comes last; a later change would
  // invalidate it.
  X509_sign(x.get(), key.get(), EVP_sha256());
  return {pem([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); }), pem([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

// Accepts TLS connections one after another and records the server name and the first request
// it read; then hangs up, so the WebSocket handshake fails after TLS.
class TLSListener {
 public:
  explicit TLSListener(const Credentials& c)
      : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain(net::buffer(c.cert));
    ctx_.use_private_key(net::buffer(c.key), ssl::context::pem);
    // Started last, because serve() uses the acceptor and the loaded context at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~TLSListener() {
    // Closing the acceptor does not wake a blocking accept; a last connection does.
    stop_ = true;
    tcp::socket wake(ioc_);
    boost::system::error_code ec;
    wake.connect({net::ip::make_address("127.0.0.1"), port_}, ec);
    // The thread uses the members, so it must end before they are destroyed.
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  std::string ServerName() const {
    std::lock_guard lock(mu_);
    return serverName_;
  }
  std::string Request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      ssl::stream<tcp::socket&> tls(s, ctx_);
      tls.handshake(ssl::stream_base::server, ec);
      // A client that rejects the certificate ends up here and leaves both strings untouched,
      // which is why Request() is still empty after the first Open.
      if (ec) continue;
      const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
      net::streambuf buf;
      net::read_until(tls, buf, "\r\n\r\n", ec);
      // The lock is released before the socket closes, since locals are destroyed in reverse
      // order; a client that sees the hang-up finds both strings stored.
      std::lock_guard lock(mu_);
      serverName_ = sni != nullptr ? sni : "";
      request_.assign(net::buffers_begin(buf.data()), net::buffers_end(buf.data()));
    }
  }

  net::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  // Bound to port 0, the acceptor gets a free port from the system. This initializer reads it
  // back, so port_ must stay declared after acceptor_.
  uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<bool> stop_ = false;
  mutable std::mutex mu_;
  std::string serverName_;
  std::string request_;
  std::thread thread_;
};

TEST(GatewayTLSTest, VerifiesTheCertificateAndSendsTheServerName) {
  Credentials creds = selfSigned();
  TLSListener server(creds);
  auto caFile = std::filesystem::temp_directory_path() /
                ("teambridge-gateway-ca-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a Gateway reads it.
  std::ofstream(caFile) << creds.cert;
  std::string url = "wss://localhost:" + std::to_string(server.Port()) + "/";

  GatewayOptions o;
  o.token = "t";
  o.url = url;
  o.connectTimeout = 3s;
  {
    Gateway gw(o);  // the system store does not know the certificate
    auto err = gw.Open(5s);
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->message, HasSubstr("TLS handshake"));
    EXPECT_EQ(server.Request(), "");
  }
  o.caFile = caFile.string();
  {
    Gateway gw(o);
    auto err = gw.Open(5s);
    ASSERT_TRUE(err.has_value());  // the listener speaks no WebSocket
    EXPECT_THAT(err->message, HasSubstr("WebSocket handshake"));
  }
  EXPECT_EQ(server.ServerName(), "localhost");
  // The url ends in "/", so the version and encoding query was added by the Gateway.
  EXPECT_THAT(server.Request(), HasSubstr("GET /?v=10&encoding=json HTTP/1.1\r\n"));
  EXPECT_THAT(server.Request(),
              HasSubstr("Host: localhost:" + std::to_string(server.Port()) + "\r\n"));
  std::filesystem::remove(caFile);
}

}  // namespace
}  // namespace teambridge::platform::discord
