#include "net/context.h"

#include <vector>

#include <asio/steady_timer.hpp>

#include "net/errors.h"
#include "net/run_loop.h"

namespace velkin::net {

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::reset() {
  if (id_ != 0) {
    if (auto ctx = ctx_.lock()) ctx->unregister(id_);
  }
  ctx_.reset();
  id_ = 0;
}

const base::Err& Context::Canceled_() { return Canceled(); }

Context::~Context() {
  if (timer_) static_cast<asio::steady_timer*>(timer_.get())->cancel();
}

base::Err Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Context::Registration Context::onDone(Callback fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Context::unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Context::end(base::Err why) {
  std::map<uint64_t, Callback> callbacks;
  std::shared_ptr<void> timer;
  Registration parent;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(why);
    callbacks.swap(callbacks_);
    timer = timer_;
    // The parent may end this context on its own thread while attach() is still
    // storing the registration: both touch it only under the lock.
    parent = std::move(parent_reg_);
  }
  // Outside the lock: callbacks may register, unregister or end other contexts.
  parent.reset();
  if (timer) static_cast<asio::steady_timer*>(timer.get())->cancel();
  for (auto& [id, fn] : callbacks) fn();
}

void Context::attach(const Ctx& parent) {
  std::weak_ptr<Context> self = weak_from_this();
  Context* p = parent.get();
  Registration reg = parent->onDone([self, p] {
    if (auto s = self.lock()) s->end(p->err());
  });
  {
    std::lock_guard lock(mu_);
    // Already ended (the parent may have ended first): the registration is dropped.
    if (!err_) std::swap(parent_reg_, reg);
  }
  // Dropped outside the lock: dropping one unregisters it at the parent.
  reg.reset();
}

void Context::armTimer() {
  auto timer = std::make_shared<asio::steady_timer>(IoContext(), *deadline_);
  std::weak_ptr<Context> self = weak_from_this();
  // Under the lock, so that end() never cancels the timer while the wait starts.
  std::lock_guard lock(mu_);
  if (err_) return;
  timer_ = timer;
  timer->async_wait([self](std::error_code ec) {
    if (ec) return;
    if (auto s = self.lock()) s->end(DeadlineExceeded());
  });
}

Ctx Background() { return std::make_shared<Context>(Context::Private{}, std::nullopt); }

Ctx WithCancel(const Ctx& parent) {
  auto ctx = std::make_shared<Context>(Context::Private{}, parent ? parent->deadline() : std::nullopt);
  if (parent) ctx->attach(parent);
  return ctx;
}

Ctx WithDeadline(const Ctx& parent, Clock::time_point when) {
  if (parent && parent->deadline() && *parent->deadline() <= when) return WithCancel(parent);
  auto ctx = std::make_shared<Context>(Context::Private{}, when);
  if (parent) ctx->attach(parent);
  ctx->armTimer();
  return ctx;
}

Ctx WithTimeout(const Ctx& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace velkin::net
