// The helper daemon's control protocol: one JSON object per line in each
// direction over a Unix-domain stream socket. The client sends a request and
// reads one response; one connection carries any number of exchanges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/core/config.h"
#include "engine/core/status.h"
#include "engine/logbuf/buffer.h"
#include "engine/sub/profile.h"

namespace velkin::remote {

// The protocol version that "hello" answers; the engine library needs exactly this one.
inline constexpr int kProtocolVersion = 1;

// Method names, matched exactly.
inline constexpr const char* kMethodHello = "hello";
inline constexpr const char* kMethodStart = "start";
inline constexpr const char* kMethodStop = "stop";
inline constexpr const char* kMethodReload = "reload";
inline constexpr const char* kMethodSelect = "select";
inline constexpr const char* kMethodStatus = "status";
inline constexpr const char* kMethodTestNow = "testNow";

// The code of a request the daemon cannot take.
inline constexpr const char* kCodeBadRequest = "bad_request";

struct request {
  std::string Method;
  sub::ProfilePtr Profile;            // null: absent
  std::optional<core::Config> Config;
  std::string ID;                     // "select"
  std::string Loc;                    // "select"
  uint64_t Since = 0;                 // "status": the log cursor
};

struct response {
  bool OK = false;
  std::string Code;
  std::string Error;
  std::optional<core::Status> Status;  // "status" only
  bool Running = false;                // "status" only
  std::vector<logbuf::Line> Lines;     // "status" only
  uint64_t Seq = 0;                    // "status" only
  int Version = 0;                     // "hello" only
};

base::Json toJson(const request& r);
base::Err decodeJson(const base::Json& j, request& r);
base::Json toJson(const response& r);
base::Err decodeJson(const base::Json& j, response& r);

// A failed response with `code` and `text`.
response failure(std::string code, std::string text);

}  // namespace velkin::remote
