// FfiEngine: the app's one way into the engine library. It opens the library,
// binds its two C exports (VelkinCall, VelkinFree), sends one request (a method
// name and a JSON argument) and unwraps the reply envelope
//   {"ok": true, "result": ...} | {"ok": false, "error": {"code", "message"}}.
// A failure the engine reports becomes EngineError; every other failure (library
// or export missing, no reply, a reply that is not a JSON object) is an
// EngineFailure, so callers can tell the two apart.
#pragma once

#include <stdexcept>
#include <string>

#include "app/ui/engine/task.h"
#include "base/json.h"

namespace velkin::app {

using Json = base::Json;

// A failure reported by the engine: its code chooses the user text, the message is for logs.
class EngineError : public std::exception {
 public:
  EngineError(std::string code, std::string message);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // "EngineError(code: message)"
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string code_;
  std::string message_;
  std::string text_;
};

// Any other failure of a request: the engine could not be reached or its reply not read.
class EngineFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text form of a JSON value: a text as itself, anything else as compact JSON
// (404 -> "404", true -> "true", null -> "null").
std::string textForm(const Json& v);

class FfiEngine {
 public:
  // An empty path looks the exports up among the symbols already loaded in this process.
  explicit FfiEngine(std::string libPath = {}) : libPath_(std::move(libPath)) {}

  const std::string& libPath() const { return libPath_; }

  // VELKIN_LIB when set and not empty; otherwise the executable's directory's
  // parent followed by "/Frameworks/libvelkin.dylib" on macOS and "/lib/libvelkin.so"
  // elsewhere. The file is not checked here.
  static std::string defaultLibPath();

  // Runs the request on a worker thread of its own and completes the task on the
  // calling thread's event loop. A null or absent argument is sent as {}.
  Task<Json> call(const std::string& method, const Json& args = Json::object()) const;

  // How many requests made with call() have not completed yet, in this process.
  // A request counts until its task has completed and whatever ran on its
  // completion has returned (so a follow-up request it starts is counted first).
  static int pendingCalls();

  // Runs the request on the calling thread.
  Json callSync(const std::string& method, const Json& args = Json::object()) const;

  // One native call: open, look up both exports, copy the two texts into C
  // buffers, call, read and release the reply. Throws EngineFailure.
  static std::string _invoke(const std::string& libPath, const std::string& method, const std::string& json);

  // Unwraps a reply envelope; throws EngineError or EngineFailure.
  static Json _decode(const std::string& reply);

 private:
  static std::string encodeArgs(const Json& args);
  std::string libPath_;
};

}  // namespace velkin::app
