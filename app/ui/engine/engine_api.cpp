#include "app/ui/engine/engine_api.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

namespace velkin::app {

namespace {

using CallFn = char* (*)(const char*, const char*);
using FreeFn = void (*)(char*);

struct CFree {
  void operator()(char* p) const { std::free(p); }
};
using CBuffer = std::unique_ptr<char, CFree>;

// A C-allocated, NUL-terminated copy of a text.
CBuffer cCopy(const std::string& s) {
  CBuffer buf(static_cast<char*>(std::malloc(s.size() + 1)));
  if (!buf) throw EngineFailure("out of memory for the request");
  std::memcpy(buf.get(), s.data(), s.size());
  buf.get()[s.size()] = '\0';
  return buf;
}

// A library handle for one request. RTLD_NODELETE keeps the image loaded when
// the handle is closed: the library runs threads of its own between requests.
class Library {
 public:
  explicit Library(const std::string& path) {
    dlerror();
    handle_ = path.empty() ? dlopen(nullptr, RTLD_NOW) : dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      throw EngineFailure("cannot open the engine library " + path + ": " + (why ? why : "unknown error"));
    }
  }
  ~Library() { dlclose(handle_); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void* symbol(const char* name) const {
    dlerror();
    void* sym = dlsym(handle_, name);
    if (sym == nullptr) throw EngineFailure(std::string("the engine library has no export ") + name);
    return sym;
  }

 private:
  void* handle_ = nullptr;
};

// Whether brackets nest deeper than `limit` outside of JSON strings. Copying and
// printing a JSON value recurse once per level, so a reply nested thousands deep
// would overflow the stack; no engine reply comes near the limit.
bool nestedDeeperThan(const std::string& text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

constexpr int kMaxReplyDepth = 128;

std::atomic<int> pendingRequests{0};

}  // namespace

EngineError::EngineError(std::string code, std::string message)
    : code_(std::move(code)), message_(std::move(message)), text_("EngineError(" + code_ + ": " + message_ + ")") {}

std::string textForm(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::Dump(v);
}

std::string FfiEngine::defaultLibPath() {
  if (const char* env = std::getenv("VELKIN_LIB"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (QCoreApplication::instance() != nullptr) exe = QCoreApplication::applicationFilePath().toStdString();
  std::string up2 = exe.parent_path().parent_path().string();
#ifdef __APPLE__
  return up2 + "/Frameworks/libvelkin.dylib";
#else
  return up2 + "/lib/libvelkin.so";
#endif
}

std::string FfiEngine::encodeArgs(const Json& args) {
  if (args.is_null()) return "{}";
  return base::Dump(args);
}

std::string FfiEngine::_invoke(const std::string& libPath, const std::string& method, const std::string& json) {
  Library lib(libPath);
  auto call = reinterpret_cast<CallFn>(lib.symbol("VelkinCall"));
  auto release = reinterpret_cast<FreeFn>(lib.symbol("VelkinFree"));
  // Both buffers are released when this function leaves, on every path.
  CBuffer methodBuf = cCopy(method);
  CBuffer jsonBuf = cCopy(json);
  char* reply = call(methodBuf.get(), jsonBuf.get());
  if (reply == nullptr) throw EngineFailure("the engine returned no reply to " + method);
  std::string text(reply);
  release(reply);
  return text;
}

Json FfiEngine::_decode(const std::string& reply) {
  if (nestedDeeperThan(reply, kMaxReplyDepth)) throw EngineFailure("the engine's reply is nested too deeply");
  Json env = Json::parse(reply, nullptr, false);
  if (env.is_discarded()) throw EngineFailure("the engine's reply is not JSON");
  if (!env.is_object()) throw EngineFailure("the engine's reply is not an object but " + std::string(env.type_name()));
  if (auto ok = env.find("ok"); ok != env.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = env.find("result");
    return result == env.end() ? Json() : *result;
  }
  Json err = Json::object();
  if (auto e = env.find("error"); e != env.end() && !e->is_null()) {
    if (!e->is_object()) throw EngineFailure("the engine's error is not an object but " + std::string(e->type_name()));
    err = *e;
  }
  auto code = err.find("code");
  auto message = err.find("message");
  throw EngineError(code == err.end() || code->is_null() ? "internal" : textForm(*code),
                    message == err.end() || message->is_null() ? "" : textForm(*message));
}

int FfiEngine::pendingCalls() { return pendingRequests.load(); }

Json FfiEngine::callSync(const std::string& method, const Json& args) const {
  return _decode(_invoke(libPath_, method, encodeArgs(args)));
}

Task<Json> FfiEngine::call(const std::string& method, const Json& args) const {
  TaskSource<Json> source;
  std::string json;
  try {
    json = encodeArgs(args);
  } catch (...) {
    source.setError(std::current_exception());
    return source.task();
  }
  // Handed from the worker to the calling thread under its own lock (Qt's
  // signal delivery orders the two as well, but in a way sanitizers cannot see).
  struct Outcome {
    std::mutex mu;
    std::string reply;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  ++pendingRequests;
  // The worker gets copies of the three texts and hands back one text.
  QThread* worker = QThread::create([outcome, lib = libPath_, method, json] {
    std::string reply;
    std::exception_ptr error;
    try {
      reply = _invoke(lib, method, json);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(outcome->mu);
    outcome->reply = std::move(reply);
    outcome->error = std::move(error);
  });
  // Lives on the calling thread, so the reply is handled there.
  auto* receiver = new QObject();
  QObject::connect(worker, &QThread::finished, receiver, [worker, receiver, outcome, source]() mutable {
    struct Done {
      ~Done() { --pendingRequests; }
    } done;
    worker->wait();
    worker->deleteLater();
    receiver->deleteLater();
    std::string reply;
    std::exception_ptr error;
    {
      std::lock_guard lock(outcome->mu);
      reply = std::move(outcome->reply);
      error = std::move(outcome->error);
    }
    if (error) {
      source.setError(error);
      return;
    }
    try {
      source.setValue(_decode(reply));
    } catch (...) {
      source.setError(std::current_exception());
    }
  });
  worker->start();
  return source.task();
}

}  // namespace velkin::app
