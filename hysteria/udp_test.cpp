#include "hysteria/udp.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <asio/detached.hpp>
#include <asio/dispatch.hpp>

#include "hysteria/strand.h"
#include "net/run.h"

namespace velkin::hysteria {
namespace {

using namespace std::chrono_literals;

// Two ends of an in-memory datagram link on one strand, with a small datagram
// size so that fragmentation happens both ways.
struct Link {
  struct End : DatagramConn, std::enable_shared_from_this<End> {
    asio::any_io_executor strand;
    std::weak_ptr<End> peer;
    std::deque<std::string> in;
    std::unique_ptr<Signal> sig;
    bool closed = false;
    Err SendDatagram(std::string p) override {
      if (p.size() > maxDatagramSize()) return base::New("datagram too large");
      auto to = peer.lock();
      if (!to) return base::New("link closed");
      asio::dispatch(strand, [to, p = std::move(p)]() mutable {
        to->in.push_back(std::move(p));
        to->sig->notify();
      });
      return nullptr;
    }
    net::Task<Result<std::string>> ReceiveDatagram() override { return onStrand(strand, recv(shared_from_this())); }
    static net::Task<Result<std::string>> recv(std::shared_ptr<End> e) {
      while (e->in.empty()) {
        if (e->closed) co_return base::New("link closed");
        if (!co_await e->sig->wait()) co_return base::New("cancelled");
      }
      std::string p = std::move(e->in.front());
      e->in.pop_front();
      co_return p;
    }
    size_t maxDatagramSize() const override { return 200; }
  };
  asio::any_io_executor strand = net::NewStrand();
  std::shared_ptr<End> a = std::make_shared<End>(), b = std::make_shared<End>();
  Link() {
    for (auto& e : {a, b}) {
      e->strand = strand;
      e->sig = std::make_unique<Signal>(strand);
    }
    a->peer = b;
    b->peer = a;
  }
  void close() {
    asio::dispatch(strand, [a = a, b = b] {
      a->closed = b->closed = true;
      a->sig->notify();
      b->sig->notify();
    });
  }
};

// The far end as a server would behave: reassemble each session's messages and
// answer each with the payload doubled, from the address it was sent to. Also
// injects a malformed datagram and one for an unknown session first.
net::Task<void> echoServer(std::shared_ptr<Link::End> end, int messages) {
  end->SendDatagram("garbage");
  std::string stray;
  EncodeUDPMessage(UDPMessage{999, 1, 0, 1, "x:1", "stray"}, stray);
  end->SendDatagram(stray);
  std::map<uint32_t, Reassembler> r;
  for (int done = 0; done < messages;) {
    auto d = co_await end->ReceiveDatagram();
    if (!d.ok()) co_return;
    auto m = ParseUDPMessage(*d);
    if (!m.ok()) co_return;
    auto whole = r[m->session].Feed(*m);
    if (!whole) continue;
    ++done;
    UDPMessage reply{whole->session, static_cast<uint16_t>(whole->packet + 100), 0, 1, whole->address,
                     whole->payload + whole->payload};
    auto frags = Fragment(reply, end->maxDatagramSize());
    for (auto& f : *frags) {
      std::string enc;
      EncodeUDPMessage(f, enc);
      end->SendDatagram(enc);
    }
  }
}

TEST(UDPMux, SessionsFragmentReassembleAndStayApart) {
  Link link;
  asio::co_spawn(link.strand, echoServer(link.b, 3), asio::detached);
  auto mux = UDPMux::New(link.a, link.strand);
  Err err = net::RunSync(net::WithTimeout(net::Background(), 5s), [](std::shared_ptr<UDPMux> mux) -> net::Task<Err> {
    auto s1 = co_await mux->NewSession();
    auto s2 = co_await mux->NewSession();
    if (!s1.ok() || !s2.ok()) co_return base::New("no session");
    EXPECT_NE((*s1)->id(), (*s2)->id());
    std::string big(1000, 'b');  // six fragments at 200 bytes
    if (Err e = co_await (*s1)->Send(big, "[2001:db8::1]:53")) co_return e;
    if (Err e = co_await (*s2)->Send("small", "192.0.2.1:53")) co_return e;
    if (Err e = co_await (*s1)->Send("again", "192.0.2.2:53")) co_return e;
    auto r2 = co_await (*s2)->Receive();
    if (!r2.ok()) co_return r2.error();
    EXPECT_EQ(r2->payload, "smallsmall");
    EXPECT_EQ(r2->from, "192.0.2.1:53");
    auto r1 = co_await (*s1)->Receive();
    if (!r1.ok()) co_return r1.error();
    EXPECT_EQ(r1->payload, big + big);
    EXPECT_EQ(r1->from, "[2001:db8::1]:53");
    auto r3 = co_await (*s1)->Receive();
    if (!r3.ok()) co_return r3.error();
    EXPECT_EQ(r3->payload, "againagain");
    // Too large for 255 fragments of this link.
    EXPECT_TRUE(co_await (*s1)->Send(std::string(60000, 'x'), "192.0.2.1:53"));
    (*s2)->Close();
    EXPECT_FALSE((co_await (*s2)->Receive()).ok());
    EXPECT_TRUE(co_await (*s2)->Send("late", "192.0.2.1:53"));
    co_return nullptr;
  }(mux));
  EXPECT_FALSE(err) << base::Text(err);
  mux->Close();
  link.close();
}

TEST(UDPMux, ALostConnectionEndsEveryWaitingSession) {
  Link link;
  auto mux = UDPMux::New(link.a, link.strand);
  auto s = net::RunSync(net::Background(), mux->NewSession());
  ASSERT_TRUE(s.ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    link.close();
  });
  auto r = net::RunSync(net::WithTimeout(net::Background(), 5s), (*s)->Receive());
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::Text(r.error()), "link closed");
  mux->Close();
}

}  // namespace
}  // namespace velkin::hysteria
