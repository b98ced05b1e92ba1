/*
 * Holds the process-wide log sink behind a mutex and passes lines to it.
 */
#include "proxy/log.h"

#include <memory>
#include <mutex>

namespace velkin::proxy {

namespace {
std::mutex g_mu;
std::shared_ptr<const LogSink> g_sink;
}  // namespace

void SetLogSink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_mu);
  g_sink = std::move(next);
}

void EmitLog(LogLevel level, std::string_view message) {
  // The copy keeps the sink alive through its call even if it is replaced meanwhile, and calling
  // it outside the lock lets a sink log or replace itself without deadlock.
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(g_mu);
    sink = g_sink;
  }
  if (sink) (*sink)(level, message);
}

}  // namespace velkin::proxy
