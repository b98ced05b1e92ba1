#include "proxy/tun/netlink_linux.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/format.h"

namespace velkin::proxy::tun::netlink {
namespace {

using base::Errorf;

// One request: a netlink header, the family's fixed part, then attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags, const void* body, size_t len) {
    buf_.resize(NLMSG_SPACE(len));
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = uint16_t(flags | NLM_F_REQUEST);
    std::memcpy(NLMSG_DATA(h), body, len);
    h->nlmsg_len = uint32_t(NLMSG_LENGTH(len));
  }
  void attr(uint16_t type, const void* data, size_t len) {
    size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(len));
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    a->rta_type = type;
    a->rta_len = uint16_t(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    header()->nlmsg_len = uint32_t(at + RTA_LENGTH(len));
  }
  void u32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  void str(uint16_t type, const std::string& s) { attr(type, s.c_str(), s.size() + 1); }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ >= 0) {
      timeval tv{5, 0};  // the kernel answers at once; this bounds a wedged socket
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends the request and reads until its acknowledgement (or, for a dump,
  // until its end), passing every answer message to `each`. A negative
  // acknowledgement becomes the error, with its errno in `errnoOut`.
  Err exchange(Message& m, const std::function<void(const nlmsghdr*)>& each = {}, int* errnoOut = nullptr) {
    if (fd_ < 0) return Errorf("netlink: socket: %s", std::strerror(errno));
    nlmsghdr* h = m.header();
    h->nlmsg_seq = ++seq_;
    bool dump = (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    if (!dump) h->nlmsg_flags |= NLM_F_ACK;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, m.bytes().data(), h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return Errorf("netlink: send: %s", std::strerror(errno));
    std::vector<uint8_t> buf(1 << 16);
    for (int rounds = 0; rounds < 100000; rounds++) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("netlink: receive: %s", std::strerror(errno));
      }
      size_t len = size_t(n);
      for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(r, len); r = NLMSG_NEXT(r, len)) {
        if (r->nlmsg_seq != seq_) continue;
        if (r->nlmsg_type == NLMSG_DONE) return nullptr;
        if (r->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(r));
          if (e->error == 0) return nullptr;
          if (errnoOut) *errnoOut = -e->error;
          return Errorf("%s", std::strerror(-e->error));
        }
        if (each) each(r);
      }
    }
    return Errorf("netlink: no end to the answer");
  }

 private:
  int fd_;
  uint32_t seq_ = 0;
};

Result<int> IndexOf(const std::string& ifname) {
  unsigned idx = if_nametoindex(ifname.c_str());
  if (idx == 0) return Errorf("no interface %q", ifname);
  return int(idx);
}

int FamilyOf(const Prefix& p) { return p.addr.v6 ? AF_INET6 : AF_INET; }
size_t AddrLen(const Prefix& p) { return p.addr.v6 ? 16 : 4; }

// The attributes of a routing message, by type.
std::vector<const rtattr*> Attrs(const nlmsghdr* h, size_t fixed, size_t maxType) {
  std::vector<const rtattr*> out(maxType + 1, nullptr);
  int len = int(h->nlmsg_len) - int(NLMSG_LENGTH(fixed));
  for (auto* a = reinterpret_cast<const rtattr*>(static_cast<const uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(fixed));
       RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type <= maxType) out[a->rta_type] = a;
  }
  return out;
}

uint32_t U32(const rtattr* a) {
  uint32_t v = 0;
  if (a && RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

std::string NameOfIndex(uint32_t idx) {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(idx, name) ? name : "";
}

}  // namespace

Err SetLinkUp(const std::string& ifname, int mtu) {
  auto idx = IndexOf(ifname);
  if (!idx) return idx.error();
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = *idx;
  ifi.ifi_flags = IFF_UP;
  ifi.ifi_change = IFF_UP;
  Message m(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  if (mtu > 0) m.u32(IFLA_MTU, uint32_t(mtu));
  Socket s;
  if (Err e = s.exchange(m)) return Errorf("set %s up with mtu %d: %w", ifname, mtu, e);
  return nullptr;
}

Err AddAddress(const std::string& ifname, const Prefix& p) {
  auto idx = IndexOf(ifname);
  if (!idx) return idx.error();
  ifaddrmsg ifa{};
  ifa.ifa_family = uint8_t(FamilyOf(p));
  ifa.ifa_prefixlen = uint8_t(p.bits);
  ifa.ifa_flags = p.addr.v6 ? IFA_F_NODAD : 0;
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = uint32_t(*idx);
  Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa);
  m.attr(IFA_LOCAL, p.addr.bytes.data(), AddrLen(p));
  m.attr(IFA_ADDRESS, p.addr.bytes.data(), AddrLen(p));
  Socket s;
  if (Err e = s.exchange(m)) return Errorf("add address %s to %s: %w", p.String(), ifname, e);
  return nullptr;
}

Err AddRoute(const Route& r) {
  auto idx = IndexOf(r.oif);
  if (!idx) return idx.error();
  rtmsg rt{};
  rt.rtm_family = uint8_t(FamilyOf(r.dst));
  rt.rtm_dst_len = uint8_t(r.dst.bits);
  rt.rtm_table = r.table < 256 ? uint8_t(r.table) : RT_TABLE_UNSPEC;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = RT_SCOPE_LINK;
  rt.rtm_type = RTN_UNICAST;
  Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, &rt, sizeof rt);
  m.u32(RTA_TABLE, r.table);
  if (r.dst.bits > 0) m.attr(RTA_DST, r.dst.addr.bytes.data(), AddrLen(r.dst));
  m.u32(RTA_OIF, uint32_t(*idx));
  Socket s;
  if (Err e = s.exchange(m)) return Errorf("add route %s dev %s table %d: %w", r.dst.String(), r.oif, r.table, e);
  return nullptr;
}

Err FlushTable(int family, uint32_t table) {
  // Collect first, delete after: deleting while the dump runs would disturb it.
  std::vector<std::vector<uint8_t>> found;
  {
    rtmsg rt{};
    rt.rtm_family = uint8_t(family);
    Message m(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
    Socket s;
    Err e = s.exchange(m, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      auto at = Attrs(h, sizeof *r, RTA_MAX);
      uint32_t t = at[RTA_TABLE] ? U32(at[RTA_TABLE]) : r->rtm_table;
      if (t != table) return;
      const auto* b = reinterpret_cast<const uint8_t*>(h);
      found.emplace_back(b, b + h->nlmsg_len);
    });
    if (e) return Errorf("list routes of table %d: %w", table, e);
  }
  Socket s;
  for (auto& raw : found) {
    auto* h = reinterpret_cast<nlmsghdr*>(raw.data());
    Message m(RTM_DELROUTE, 0, NLMSG_DATA(h), h->nlmsg_len - NLMSG_HDRLEN);
    int err = 0;
    if (Err e = s.exchange(m, {}, &err); e && err != ESRCH && err != ENOENT)
      return Errorf("delete a route of table %d: %w", table, e);
  }
  return nullptr;
}

Err AddRule(const Rule& r) {
  fib_rule_hdr fr{};
  fr.family = uint8_t(r.family);
  fr.action = r.blackhole ? FR_ACT_BLACKHOLE : FR_ACT_TO_TBL;
  fr.table = r.table < 256 ? uint8_t(r.table) : RT_TABLE_UNSPEC;
  Message m(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &fr, sizeof fr);
  m.u32(FRA_PRIORITY, r.priority);
  if (!r.blackhole) m.u32(FRA_TABLE, r.table);
  if (r.suppressPrefixLength >= 0) m.u32(FRA_SUPPRESS_PREFIXLEN, uint32_t(r.suppressPrefixLength));
  if (!r.oif.empty()) m.str(FRA_OIFNAME, r.oif);
  Socket s;
  int err = 0;
  if (Err e = s.exchange(m, {}, &err)) {
    if (err == EEXIST) return nullptr;  // the same rule is there already
    return Errorf("add rule %d: %w", r.priority, e);
  }
  return nullptr;
}

Err DeleteRules(int family, uint32_t priority) {
  Socket s;
  for (int i = 0; i < 64; i++) {
    fib_rule_hdr fr{};
    fr.family = uint8_t(family);
    Message m(RTM_DELRULE, 0, &fr, sizeof fr);
    m.u32(FRA_PRIORITY, priority);
    int err = 0;
    if (Err e = s.exchange(m, {}, &err)) {
      if (err == ENOENT || err == ESRCH) return nullptr;
      return Errorf("delete rule %d: %w", priority, e);
    }
  }
  return Errorf("delete rule %d: still there after 64 deletions", priority);
}

Result<std::vector<RuleInfo>> ListRules(int family) {
  std::vector<RuleInfo> out;
  fib_rule_hdr fr{};
  fr.family = uint8_t(family);
  Message m(RTM_GETRULE, NLM_F_DUMP, &fr, sizeof fr);
  Socket s;
  Err e = s.exchange(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWRULE) return;
    auto* r = static_cast<const fib_rule_hdr*>(NLMSG_DATA(h));
    auto at = Attrs(h, sizeof *r, FRA_MAX);
    RuleInfo info;
    info.priority = U32(at[FRA_PRIORITY]);
    info.table = at[FRA_TABLE] ? U32(at[FRA_TABLE]) : r->table;
    info.action = r->action;
    if (at[FRA_OIFNAME]) info.oif = static_cast<const char*>(RTA_DATA(at[FRA_OIFNAME]));
    out.push_back(info);
  });
  if (e) return Errorf("list rules: %w", e);
  return out;
}

Result<std::vector<RouteInfo>> ListRoutes(int family, uint32_t table) {
  std::vector<RouteInfo> out;
  rtmsg rt{};
  rt.rtm_family = uint8_t(family);
  Message m(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
  Socket s;
  Err e = s.exchange(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    auto at = Attrs(h, sizeof *r, RTA_MAX);
    uint32_t t = at[RTA_TABLE] ? U32(at[RTA_TABLE]) : r->rtm_table;
    if (t != table) return;
    RouteInfo info;
    info.dst.addr.v6 = r->rtm_family == AF_INET6;
    info.dst.bits = r->rtm_dst_len;
    if (at[RTA_DST]) std::memcpy(info.dst.addr.bytes.data(), RTA_DATA(at[RTA_DST]), info.dst.addr.v6 ? 16 : 4);
    if (at[RTA_OIF]) info.oif = NameOfIndex(U32(at[RTA_OIF]));
    out.push_back(info);
  });
  if (e) return Errorf("list routes: %w", e);
  return out;
}

}  // namespace velkin::proxy::tun::netlink
