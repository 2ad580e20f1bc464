// The header reader on lines as a server might send them, sane and broken.
#include "platform/http/header.hpp"

#include <gtest/gtest.h>

namespace teambridge::platform::http {
namespace {

TEST(HeaderLine, StatusLinesAndHeaders) {
  struct Case {
    const char* line;
    bool ok;
    int status;  // expected when ok
    const char* statusText;
  } cases[] = {
      {"HTTP/1.1 422 Unprocessable Entity\r\n", true, 422, "422 Unprocessable Entity"},
      {"HTTP/2 204\r\n", true, 204, "204 No Content"},
      {"HTTP/1.1 299\r\n", true, 299, "299"},
      {"HTTP/1.1 200 OK", true, 200, "200 OK"},
      // Codes that are not three digits, one of them far beyond an int.
      {"HTTP/1.1 99999999999999999999999 OK\r\n", false, 0, ""},
      {"HTTP/1.1 2147483648\r\n", false, 0, ""},
      {"HTTP/1.1 2000 OK\r\n", false, 0, ""},
      {"HTTP/1.1 20 OK\r\n", false, 0, ""},
      {"HTTP/1.1 -20 OK\r\n", false, 0, ""},
      {"HTTP/1.1 2x0 OK\r\n", false, 0, ""},
      {"HTTP/ 011\r\n", false, 0, ""},
      {"HTTP/1.1\r\n", false, 0, ""},
      {"HTTP/1.1 \r\n", false, 0, ""},
  };
  for (const auto& c : cases) {
    Response r;
    r.status = 100;
    r.statusText = "100 Continue";
    r.headers = {{"X-Old", "1"}};
    auto err = ReadHeaderLine(c.line, r);
    if (c.ok) {
      ASSERT_FALSE(err) << c.line << ": " << err->message;
      EXPECT_EQ(r.status, c.status) << c.line;
      EXPECT_EQ(r.statusText, c.statusText) << c.line;
      EXPECT_TRUE(r.headers.empty()) << c.line;
    } else {
      ASSERT_TRUE(err) << c.line;
      EXPECT_EQ(err->kind, ErrorKind::kTransport) << c.line;
      EXPECT_EQ(r.status, 100) << c.line;
      EXPECT_EQ(r.headers.size(), 1u) << c.line;
    }
  }

  Response r;
  for (const char* line : {"Content-Type:  application/json \r\n", "X-Empty:\r\n", ": no name\r\n",
                           "no colon\r\n", "\r\n"}) {
    ASSERT_FALSE(ReadHeaderLine(line, r)) << line;
  }
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"X-Empty", ""}));
}

}  // namespace
}  // namespace teambridge::platform::http
