/*
 * Takes the interval from the HELLO object, bringing unsigned, signed and floating-point values to
 * whole milliseconds on separate paths before a shared range check.
 */
#include "platform/discord/hello.hpp"

#include <cstdint>

namespace teambridge::platform::discord {

Result<std::chrono::milliseconds> ReadHeartbeatInterval(const nlohmann::json& d) {
  auto bad = [](const char* what) {
    return Fail(Error(fmt::format("HELLO {}", what), ErrorKind::kDecode));
  };
  if (!d.is_object()) return bad("without a heartbeat interval");
  auto it = d.find("heartbeat_interval");
  if (it == d.end() || !it->is_number()) return bad("without a heartbeat interval");
  const int64_t max = kMaxHeartbeatInterval.count();
  int64_t ms = 0;
  // Each kind is compared in its own type before any conversion, so that no value wraps.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    // Must precede the cast, which could turn a huge unsigned value negative.
    if (v > static_cast<uint64_t>(max)) return bad("with an oversize heartbeat interval");
    ms = static_cast<int64_t>(v);
  } else if (it->is_number_integer()) {
    ms = it->get<int64_t>();
  } else {
    auto v = it->get<double>();
    if (v > static_cast<double>(max)) return bad("with an oversize heartbeat interval");
    // Negated so that NaN, for which `v >= 1` is false, is refused too. 0.5 stops here, while
    // 41250.7 is cut to 41250.
    if (!(v >= 1)) return bad("with a heartbeat interval below 1 ms");
    ms = static_cast<int64_t>(v);
  }
  if (ms < 1) return bad("with a heartbeat interval below 1 ms");
  if (ms > max) return bad("with an oversize heartbeat interval");
  return std::chrono::milliseconds(ms);
}

}  // namespace teambridge::platform::discord
