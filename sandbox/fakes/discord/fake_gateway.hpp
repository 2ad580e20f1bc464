// A fake Discord gateway: a WebSocket server on 127.0.0.1 that speaks the gateway protocol (HELLO,
// heartbeats and ACKs, IDENTIFY -> READY, RESUME -> replay + RESUMED, DISPATCH with sequence
// numbers) and can be told to misbehave as the real one does.
//
// Thread safety: every method may be called from any thread while connections run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace teambridge::fakes::discord {

class FakeGateway {
 public:
  struct Options {
    std::string token;          // the bot token IDENTIFY must carry ("Bot " prefix not included)
    nlohmann::json user;        // the bot user object sent in READY
    std::string applicationId;  // READY's application.id
    std::chrono::milliseconds heartbeatInterval{41250};
    // The guild READY names as unavailable, and the d of the GUILD_CREATE dispatched right after
    // READY (called on the I/O thread); both unset: READY lists no guild.
    std::string guildID;
    std::function<nlohmann::json()> guildCreate;
  };

  explicit FakeGateway(Options opts);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "ws://127.0.0.1:PORT"
  std::string Url() const;

  // Sends a DISPATCH (op 0) of event `type` to every identified session; each session numbers its
  // events and keeps them for a RESUME. `written`, when given, runs on the gateway's thread once
  // the frame is on a client's socket (the first time only).
  void Dispatch(const std::string& type, const nlohmann::json& d,
                std::function<void()> written = {});

  // Faults.
  void CloseConnections(uint16_t code);     // close every connection with this close code
  void DropConnections();                   // cut the TCP connections without a close frame
  void SendReconnect();                     // op 7
  void SendRaw(const std::string& frame);   // any text frame, as written, to every connection
  void SendInvalidSession(bool resumable);  // op 9
  void SetAckHeartbeats(bool on);           // stop/resume answering op 1 with op 11
  void SendHeartbeatRequest();              // op 1 from the gateway: "heartbeat now"
  // A RESUME also replays the n events before the client's seq, which it must not handle twice.
  void SetReplayOverlap(int n);

  // Observations.
  int IdentifyCount() const;
  int ResumeCount() const;
  int HeartbeatCount() const;
  nlohmann::json LastIdentify() const;  // the d of the last IDENTIFY
  // Blocks until some session is identified or resumed after the given count of READY/RESUMED.
  // That is: until the READY and RESUMED frames sent so far number at least `readyOrResumed`;
  // false on the time-out.
  bool WaitSessions(int readyOrResumed, std::chrono::milliseconds timeout) const;
  int SessionCount() const;   // READY and RESUMED frames sent so far
  int LastCloseCode() const;  // code of the last close frame a client sent; 0 before any

  // Every RESUME a client sent, in arrival order: the sequence it named (-1 when it named none)
  // and the last one this fake had numbered in that session by then (-1 for an unknown session).
  struct Resume {
    std::chrono::steady_clock::time_point at;
    int64_t seq = -1;
    int64_t sessionSeq = -1;
  };
  std::vector<Resume> Resumes() const;

  // Every well-formed frame a client sent, in arrival order.
  struct Frame {
    std::chrono::steady_clock::time_point at;
    nlohmann::json payload;
  };
  std::vector<Frame> Received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teambridge::fakes::discord
