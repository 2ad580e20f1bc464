// Reading of a reply's header block, one line at a time as the transfer hands it over, so that it
// can be exercised without a socket.
//
// A status line ("HTTP/1.1 422 Unprocessable Entity", "HTTP/2 204") starts the reply afresh: the
// headers read so far are dropped and the status and status text are set; an HTTP/2 status line,
// which has no reason phrase, gets the usual one. Any other line "Name: value" is appended to the
// headers; a line without a name is skipped.
// Thread safety: pure; may be called from any thread. Failure: a status line whose code is not
// three digits from 100 to 999 is an Error (kind kTransport) and leaves the reply as it was.
#pragma once

#include <string_view>

#include "platform/core/error.hpp"
#include "platform/http/client.hpp"

namespace teambridge::platform::http {

MaybeError ReadHeaderLine(std::string_view line, Response& resp);

}  // namespace teambridge::platform::http
