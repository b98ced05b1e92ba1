#include "hysteria/udp.h"

#include <asio/detached.hpp>
#include <asio/dispatch.hpp>

#include "base/format.h"
#include "hysteria/strand.h"
#include "net/errors.h"

namespace velkin::hysteria {

namespace {
constexpr size_t kMaxQueued = 256;  // per session; more are dropped like a full socket buffer

const Err& errSessionClosed() {
  static const Err* e = new Err(base::New("udp session closed"));  // never destroyed: used by run-loop threads at exit
  return *e;
}
}  // namespace

struct SessionQ {
  std::deque<UDPDatagram> q;
  Reassembler reasm;
  std::unique_ptr<Signal> sig;
  uint16_t next_packet = 0;
  bool closed = false;
};

struct UDPMux::State {
  asio::any_io_executor strand;
  std::shared_ptr<DatagramConn> conn;
  std::map<uint32_t, std::shared_ptr<SessionQ>> sessions;
  uint32_t next_id = 1;
  bool closed = false;
  Err fail;
  size_t dropped = 0;

  void failAll(Err e) {
    if (!fail) fail = e;
    for (auto& [id, s] : sessions) s->sig->notify();
  }
};

namespace {

// Ends when the connection's datagrams end (the connection closed).
net::Task<void> receiveLoop(std::shared_ptr<UDPMux::State> st) {
  while (!st->closed) {
    auto d = co_await st->conn->ReceiveDatagram();
    if (!d.ok()) {
      st->failAll(d.error());
      co_return;
    }
    auto m = ParseUDPMessage(*d);
    if (!m.ok()) {
      ++st->dropped;
      continue;
    }
    auto it = st->sessions.find(m->session);
    if (it == st->sessions.end()) {
      ++st->dropped;
      continue;
    }
    auto& s = *it->second;
    auto whole = s.reasm.Feed(std::move(*m));
    if (!whole) continue;
    if (s.q.size() >= kMaxQueued) {
      ++st->dropped;
      continue;
    }
    s.q.push_back(UDPDatagram{std::move(whole->payload), std::move(whole->address)});
    s.sig->notify();
  }
}

net::Task<Result<std::shared_ptr<UDPSession>>> newSessionOn(std::shared_ptr<UDPMux::State> st) {
  if (st->closed) co_return errSessionClosed();
  if (st->fail) co_return st->fail;
  // IDs wrap around past 2^32 sessions; skip any still open.
  while (st->sessions.count(st->next_id) || st->next_id == 0) ++st->next_id;
  uint32_t id = st->next_id++;
  auto q = std::make_shared<SessionQ>();
  q->sig = std::make_unique<Signal>(st->strand);
  st->sessions[id] = q;
  co_return std::make_shared<UDPSession>(st, id);
}

net::Task<Err> sendOn(std::shared_ptr<UDPMux::State> st, uint32_t id, std::string payload, std::string target) {
  auto it = st->sessions.find(id);
  if (it == st->sessions.end() || it->second->closed) co_return errSessionClosed();
  if (st->fail) co_return st->fail;
  UDPMessage m;
  m.session = id;
  m.packet = it->second->next_packet++;
  m.address = std::move(target);
  m.payload = std::move(payload);
  auto frags = Fragment(m, st->conn->maxDatagramSize());
  if (!frags.ok()) co_return frags.error();
  for (const auto& f : *frags) {
    std::string enc;
    if (Err e = EncodeUDPMessage(f, enc)) co_return e;
    if (Err e = st->conn->SendDatagram(std::move(enc))) co_return e;
  }
  co_return nullptr;
}

net::Task<Result<UDPDatagram>> receiveOn(std::shared_ptr<UDPMux::State> st, uint32_t id) {
  auto it = st->sessions.find(id);
  if (it == st->sessions.end()) co_return errSessionClosed();
  auto q = it->second;
  while (q->q.empty()) {
    if (q->closed) co_return errSessionClosed();
    if (st->fail) co_return st->fail;
    if (!co_await q->sig->wait()) co_return net::Canceled();
  }
  UDPDatagram d = std::move(q->q.front());
  q->q.pop_front();
  co_return d;
}

}  // namespace

std::shared_ptr<UDPMux> UDPMux::New(std::shared_ptr<DatagramConn> conn, asio::any_io_executor strand) {
  std::shared_ptr<UDPMux> m(new UDPMux());
  m->st_ = std::make_shared<State>();
  m->st_->strand = strand;
  m->st_->conn = std::move(conn);
  asio::co_spawn(strand, receiveLoop(m->st_), asio::detached);
  return m;
}

UDPMux::~UDPMux() { Close(); }

void UDPMux::Close() {
  auto st = st_;
  asio::dispatch(st->strand, [st] {
    st->closed = true;
    for (auto& [id, s] : st->sessions) s->closed = true;
    st->failAll(errSessionClosed());
  });
}

net::Task<Result<std::shared_ptr<UDPSession>>> UDPMux::NewSession() { return onStrand(st_->strand, newSessionOn(st_)); }

UDPSession::~UDPSession() { Close(); }

net::Task<Err> UDPSession::Send(std::string payload, std::string target) {
  return onStrand(st_->strand, sendOn(st_, id_, std::move(payload), std::move(target)));
}

net::Task<Result<UDPDatagram>> UDPSession::Receive() { return onStrand(st_->strand, receiveOn(st_, id_)); }

void UDPSession::Close() {
  auto st = st_;
  uint32_t id = id_;
  asio::dispatch(st->strand, [st, id] {
    auto it = st->sessions.find(id);
    if (it == st->sessions.end()) return;
    it->second->closed = true;
    it->second->sig->notify();
    st->sessions.erase(it);
  });
}

}  // namespace velkin::hysteria
