// Scripted engine library. It exports the engine's two C functions and answers
// each method from a script, so app tests drive the real FFI path (dlopen, the
// C buffers, VelkinFree) against replies of their choosing.
//
// A script is a JSON object from method name to one step or a list of steps.
// Each call of a method takes its next step; the last step repeats. A step may
// hold "delayMs" (sleep before answering) and one of:
//   "result": v      -> {"ok":true,"result":v}
//   "error": e       -> {"ok":false,"error":e}
//   "reply": v       -> v written as the whole reply (any JSON value)
//   "raw": "text"    -> the text returned verbatim (need not be JSON)
//   "null": true     -> a NULL reply pointer
// and "then": an object merged into the script once the step has answered (as
// "script.set" does), so a call can change what later calls see: a "connect"
// whose "then" scripts a connected "snapshot" plays an engine that connected.
// A method without a step answers {"ok":true}.
//
// The script comes from the file named by VELKIN_SCRIPT (read at the first call
// and at "script.reset") and from these methods, which are never recorded:
//   "script.set"    merges its argument object into the script, restarting the
//                   step sequence of each method it names
//   "script.reset"  forgets the script, the recorded calls and the counters
//   "script.calls"  the recorded calls [{"method","args","t"}]; argument
//                   {"method": m} keeps only calls of m
//   "script.stats"  {"replies","freed","foreignFrees"}: reply pointers handed
//                   out, released through VelkinFree, and frees of pointers this
//                   library did not hand out (or freed twice)
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

struct Steps {
  std::vector<Json> list;
  size_t next = 0;
};

struct State {
  std::mutex mu;
  bool loaded = false;
  std::map<std::string, Steps> script;
  Json calls = Json::array();
  std::set<const void*> live;
  long replies = 0;
  long freed = 0;
  long foreignFrees = 0;
};

State& state() {
  static State s;
  return s;
}

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void mergeLocked(State& s, const Json& obj) {
  if (!obj.is_object()) return;
  for (const auto& [method, steps] : obj.items()) {
    Steps st;
    if (steps.is_array()) {
      for (const auto& step : steps) st.list.push_back(step);
    } else {
      st.list.push_back(steps);
    }
    s.script[method] = std::move(st);
  }
}

void loadFileLocked(State& s) {
  s.loaded = true;
  const char* path = std::getenv("VELKIN_SCRIPT");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  mergeLocked(s, Json::parse(buf.str(), nullptr, false));
}

Json parseArgs(const char* args) {
  if (args == nullptr || *args == '\0') return Json::object();
  return Json::parse(args, nullptr, false);
}

std::string envelope(const Json& result) { return Json{{"ok", true}, {"result", result}}.dump(); }

// One answer: the reply text, or no reply at all (a NULL pointer).
struct Answer {
  bool null = false;
  std::string text;
};

Answer special(State& s, const std::string& method, const char* args) {
  std::lock_guard lock(s.mu);
  if (method == "script.set") {
    mergeLocked(s, parseArgs(args));
    return {false, R"({"ok":true})"};
  }
  if (method == "script.reset") {
    s.script.clear();
    s.calls = Json::array();
    s.replies = s.freed = s.foreignFrees = 0;
    loadFileLocked(s);
    return {false, R"({"ok":true})"};
  }
  if (method == "script.calls") {
    Json filter = parseArgs(args);
    std::string only = filter.is_object() && filter.contains("method") && filter["method"].is_string()
                           ? filter["method"].get<std::string>()
                           : std::string();
    Json out = Json::array();
    for (const auto& c : s.calls)
      if (only.empty() || c["method"] == only) out.push_back(c);
    return {false, envelope(out)};
  }
  // script.stats
  return {false, envelope(Json{{"replies", s.replies}, {"freed", s.freed}, {"foreignFrees", s.foreignFrees}})};
}

Answer scripted(State& s, const std::string& method, const char* args) {
  Json step;
  {
    std::lock_guard lock(s.mu);
    if (!s.loaded) loadFileLocked(s);
    s.calls.push_back(Json{{"method", method}, {"args", args == nullptr ? std::string() : std::string(args)},
                           {"t", nowMs()}});
    auto it = s.script.find(method);
    if (it != s.script.end() && !it->second.list.empty()) {
      Steps& st = it->second;
      step = st.list[std::min(st.next, st.list.size() - 1)];
      if (st.next < st.list.size()) ++st.next;
    }
  }
  if (!step.is_object()) return {false, R"({"ok":true})"};
  if (auto d = step.find("delayMs"); d != step.end() && d->is_number()) {
    // Bounded: a script never holds a caller for more than ten seconds.
    long long ms = std::min<long long>(d->get<long long>(), 10000);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (auto then = step.find("then"); then != step.end()) {
    std::lock_guard lock(s.mu);
    mergeLocked(s, *then);
  }
  if (step.value("null", false)) return {true, {}};
  if (auto r = step.find("raw"); r != step.end() && r->is_string()) return {false, r->get<std::string>()};
  if (auto r = step.find("reply"); r != step.end()) return {false, r->dump()};
  if (auto r = step.find("error"); r != step.end()) return {false, Json{{"ok", false}, {"error", *r}}.dump()};
  if (auto r = step.find("result"); r != step.end()) return {false, envelope(*r)};
  return {false, R"({"ok":true})"};
}

}  // namespace

extern "C" __attribute__((visibility("default"))) char* VelkinCall(const char* method, const char* args) {
  State& s = state();
  std::string name = method == nullptr ? std::string() : std::string(method);
  Answer a = name.rfind("script.", 0) == 0 ? special(s, name, args) : scripted(s, name, args);
  if (a.null) return nullptr;
  char* out = static_cast<char*>(std::malloc(a.text.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, a.text.c_str(), a.text.size() + 1);
  std::lock_guard lock(s.mu);
  s.live.insert(out);
  ++s.replies;
  return out;
}

#ifndef SCRIPTLIB_NO_FREE
extern "C" __attribute__((visibility("default"))) void VelkinFree(char* reply) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.live.erase(reply) == 0) {
      ++s.foreignFrees;
      return;
    }
    ++s.freed;
  }
  std::free(reply);
}
#endif
