/*
 * Pins the SOCKS5 codec and the server handshake to exact wire bytes, with no sockets involved.
 * Addresses go through the encoders and parsers and come out as hex or as "host:port" text, so a
 * parser case also depends on AddressText. Handshake conversations are replayed through Feed with
 * the buffer a server would keep: consumed bytes are erased and the rest is offered again with
 * more behind it. Wire literals holding zero bytes carry the s suffix, because a conversion from a
 * plain char pointer would stop at the first zero.
 */
#include "net/socks5.h"

#include <gtest/gtest.h>

#include <string>

namespace velkin::net::socks5 {
namespace {

using namespace std::string_literals;

// Two lower-case digits per byte, high half first. The loop variable is unsigned because a byte
// such as 0xff in a signed char would be negative, and c >> 4 would then index before the table.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(AppendAddress, EncodesEachKindOfHost) {
  struct Case {
    std::string address;
    // Type, host, then the port high byte first: 8080 is 1f90, and 0b before example.com is its
    // length, 11. A bad port keeps the host with port 0, while text that does not split loses the
    // host too.
    std::string want;  // hex
  } cases[] = {
      {"127.0.0.1:80", "017f0000010050"},
      {"[::1]:443", "04" "00000000000000000000000000000001" "01bb"},
      {"[::ffff:10.0.0.1]:53", "010a0000010035"},  // mapped IPv4 is written as IPv4
      {"example.com:8080", "030b" + hex("example.com") + "1f90"},
      {"host:notaport", "0304" + hex("host") + "0000"},
      {"no-port-here", "01000000000000"},
      {"::1:80", "01000000000000"},  // unbracketed IPv6 does not split
      {"", "01000000000000"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendAddress(out, c.address);
    EXPECT_EQ(hex(out), c.want) << c.address;
  }
  // 300 does not fit the one-byte length field; written unclamped it would wrap to 44 and the peer
  // would read the name's tail as the port. Length byte and name must be cut together.
  std::string longName(300, 'a');
  std::string out;
  AppendAddress(out, longName + ":1");
  // Type and length, 255 name bytes, port: 259 in all. Fatal on mismatch, since the next lines
  // index into the string.
  ASSERT_EQ(out.size(), 2u + 255 + 2);
  EXPECT_EQ(static_cast<uint8_t>(out[1]), 255);
  EXPECT_EQ(out.substr(2, 255), std::string(255, 'a'));
  EXPECT_EQ(hex(EncodeReply(kCommandNotSupported, EmptyAddress())), "05070001000000000000");
}

TEST(ParseAddress, ReadsTargetsAndRejectsUnknownTypes) {
  struct Case {
    // Some literals are split after an escape, as in "\x0b" "example.com": a hex escape takes as
    // many hex digits as follow, so the e would become part of it.
    std::string wire;
    Parse want;
    std::string target;
    // Compared for Ok rows alone. The 0 in other rows is a filler: the cut IPv4 address there may
    // well report that it needs 7.
    size_t size;
  } cases[] = {
      {"\x01\x7f\x00\x00\x01\x00\x50"s, Parse::Ok, "127.0.0.1:80", 7},
      {"\x01\xff\x00\x0a\xfe\xff\xff"s, Parse::Ok, "255.0.10.254:65535", 7},
      {"\x01\x00\x00\x00\x00\x00\x00"s, Parse::Ok, "0.0.0.0:0", 7},
      {"\x04"s + std::string(15, '\0') + "\x01\x01\xbb"s, Parse::Ok, "[::1]:443", 19},
      {"\x03\x0b" "example.com\x1f\x90"s, Parse::Ok, "example.com:8080", 15},
      {"\x03\x00\x00\x35"s, Parse::Ok, ":53", 4},
      {"\x01\x7f\x00\x00\x01\x00\x50" "extra"s, Parse::Ok, "127.0.0.1:80", 7},
      {"\x01\x7f\x00"s, Parse::Incomplete, "", 0},
      {"\x03\x0b" "exam"s, Parse::Incomplete, "", 0},
      {""s, Parse::Incomplete, "", 0},
      {"\x02\x00\x00\x00\x00\x00\x00"s, Parse::Invalid, "", 0},
      {"\x05"s, Parse::Invalid, "", 0},
  };
  for (const auto& c : cases) {
    AddressParse r = ParseAddress(AsBytes(c.wire));
    EXPECT_EQ(r.status, c.want) << hex(c.wire);
    if (c.want == Parse::Ok) {
      EXPECT_EQ(AddressText(r.addr), c.target);
      EXPECT_EQ(r.size, c.size);
    }
  }
  // Every cut of a whole address is incomplete, and says how much it needs once
  // the length is known.
  for (std::string whole : {"\x01\x0a\x01\x02\x03\x20\xfb"s, "\x04"s + std::string(16, '\x07') + "\x00\x01"s,
                            "\x03\x0b" "example.com\x00\x35"s}) {
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      // The substring is a temporary that dies with this statement, so just the status and size
      // are read afterwards, not a host that would view it.
      AddressParse part = ParseAddress(AsBytes(whole.substr(0, cut)));
      EXPECT_EQ(part.status, Parse::Incomplete) << hex(whole) << " cut " << cut;
      // Two bytes settle the total for each type: 7 for IPv4, 19 for IPv6, and for the name 1 + 1
      // + 11 + 2 = 15. With one byte a name's length is still unread.
      if (cut >= 2) {
        EXPECT_EQ(part.size, whole.size()) << hex(whole) << " cut " << cut;
      }
    }
  }
}

TEST(UDPDatagram, DropsShortFragmentedAndBadAddresses) {
  std::string good = "\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x35" "payload"s;
  AddressParse h = ParseUdpHeader(AsBytes(good));
  ASSERT_EQ(h.status, Parse::Ok);
  EXPECT_EQ(AddressText(h.addr), "127.0.0.1:53");
  // The size covers the 3 leading bytes as well as the 7 of the address, so the payload starts at
  // 10.
  EXPECT_EQ(good.substr(h.size), "payload");
  // In turn: too short, FRAG 1, unknown type 2, and an address cut off, which ParseAddress alone
  // would call Incomplete.
  for (std::string bad : {"\x00\x00\x00"s, "\x00\x00\x01\x01\x7f\x00\x00\x01\x00\x35x"s,
                          "\x00\x00\x00\x02\x7f\x00\x00\x01\x00\x35x"s, "\x00\x00\x00\x01\x7f\x00"s}) {
    EXPECT_EQ(ParseUdpHeader(AsBytes(bad)).status, Parse::Invalid) << hex(bad);
  }
  std::string header;
  AppendUdpHeader(header, "[2001:db8::1]:5353");
  EXPECT_EQ(hex(header), "00000004" "20010db8000000000000000000000001" "14e9");
}

// A whole client conversation against the parser, fed all at once and one byte at
// a time; both must give the same replies and end.
struct Conversation {
  const char* name;
  // An empty user stands for a server that asks for no authentication.
  std::string user, pass;
  std::string client;
  std::string reply;  // hex
  Handshake::State end;
  // The command, target and left fields are checked just for conversations that end in Done;
  // elsewhere they are fillers.
  uint8_t command;
  std::string target;
  size_t left;  // bytes after the request, not consumed
  Handshake::Failure why = Handshake::Failure::None;
};

TEST(Handshake, RepliesAndSilences) {
  const std::string connect = "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s;
  const std::string auth = "\x01\x04user\x06secret"s;
  using F = Handshake::Failure;
  // Expected replies are concatenated: "05020100" is method 2 chosen (05 02), then credentials
  // accepted (01 00); a final 01 means refused. A parsed request adds nothing, as answering it is
  // left to the server.
  Conversation cases[] = {
      {"no auth", "", "", "\x05\x01\x00"s + connect, "0500", Handshake::State::Done, kCmdConnect, "127.0.0.1:80", 0},
      {"no auth among several", "", "", "\x05\x03\x02\x01\x00"s + connect, "0500", Handshake::State::Done,
       kCmdConnect, "127.0.0.1:80", 0},
      {"user and password", "user", "secret", "\x05\x02\x00\x02"s + auth + connect + "GET /", "05020100",
       Handshake::State::Done, kCmdConnect, "127.0.0.1:80", 5},
      {"only method 0 offered to a server with a user", "user", "secret", "\x05\x01\x00"s + auth, "05ff",
       Handshake::State::Closed, 0, "", 0, F::NoAcceptableMethod},
      {"no methods at all", "", "", "\x05\x00"s, "05ff", Handshake::State::Closed, 0, "", 0, F::NoAcceptableMethod},
      {"wrong password", "user", "secret", "\x05\x01\x02\x01\x04user\x06secreT"s + connect, "05020101",
       Handshake::State::Closed, 0, "", 0, F::WrongCredentials},
      {"right password with more bytes", "user", "secret", "\x05\x01\x02\x01\x04user\x07secretx"s, "05020101",
       Handshake::State::Closed, 0, "", 0, F::WrongCredentials},
      {"right password prefix", "user", "secret", "\x05\x01\x02\x01\x04user\x05secre"s, "05020101",
       Handshake::State::Closed, 0, "", 0, F::WrongCredentials},
      {"wrong user", "user", "secret", "\x05\x01\x02\x01\x04usex\x06secret"s, "05020101", Handshake::State::Closed,
       0, "", 0, F::WrongCredentials},
      {"SOCKS4 greeting: silence", "", "", "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, "", Handshake::State::Closed,
       0, "", 0, F::NotSocks5},
      {"bad auth version: silence", "user", "secret", "\x05\x01\x02\x05\x04user\x06secret"s, "0502",
       Handshake::State::Closed, 0, "", 0, F::BadAuthVersion},
      {"bad request version: silence", "", "", "\x05\x01\x00\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, "0500",
       Handshake::State::Closed, 0, "", 0, F::BadRequestVersion},
      {"ATYP 2: silence", "", "", "\x05\x01\x00\x05\x01\x00\x02\x7f\x00\x00\x01\x00\x50"s, "0500",
       Handshake::State::Closed, 0, "", 0, F::BadAddress},
      {"BIND is parsed; the server refuses it", "", "", "\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s,
       "0500", Handshake::State::Done, kCmdBind, "127.0.0.1:80", 0},
      {"UDP associate with a name", "", "", "\x05\x01\x00\x05\x03\x00\x03\x01h\x00\x00"s, "0500",
       Handshake::State::Done, kCmdUdpAssociate, "h:0", 0},
      {"incomplete request waits", "", "", "\x05\x01\x00\x05\x01\x00\x03\x0aexam"s, "0500",
       Handshake::State::Reading, 0, "", 0},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      // Declared before the handshake, whose check captures them by reference, so they outlive it.
      std::string user = c.user, pass = c.pass;
      Handshake hs(user.empty() ? Handshake::Check()
                                : [&](std::string_view u, std::string_view p) {
                                    // A single & evaluates both comparisons, so a wrong user name
                                    // does not skip the password's.
                                    return SecretEqual(u, user) & SecretEqual(p, pass);
                                  });
      std::string reply, pending;
      size_t offered = 0;
      if (bytewise) {
        for (char ch : c.client) {
          // Bytes after the end are never offered, which is why they are counted through offered
          // below.
          if (hs.state() != Handshake::State::Reading) break;
          pending.push_back(ch);
          ++offered;
          // A partial message stays in front: for the greeting 05 01 00, Feed uses 0, 0 and then 3
          // bytes.
          pending.erase(0, hs.Feed(AsBytes(pending), reply));
        }
      } else {
        pending = c.client;
        offered = c.client.size();
        // One call has to carry the handshake through all its messages, up to greeting,
        // authentication and request.
        pending.erase(0, hs.Feed(AsBytes(pending), reply));
      }
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
      EXPECT_EQ(hex(reply), c.reply);
      EXPECT_EQ(hs.state(), c.end);
      EXPECT_EQ(hs.failure(), c.why);
      if (c.end == Handshake::State::Done) {
        EXPECT_EQ(hs.command(), c.command);
        EXPECT_EQ(AddressText(hs.target()), c.target);
        // Byte by byte, feeding stops at the end of the request.
        EXPECT_EQ(pending.size() + (c.client.size() - offered), c.left);
      }
    }
  }
}

TEST(SecretEqual, LengthFirstThenEveryByte) {
  EXPECT_TRUE(SecretEqual("", ""));
  EXPECT_TRUE(SecretEqual("abc", "abc"));
  EXPECT_FALSE(SecretEqual("abc", "abd"));
  EXPECT_FALSE(SecretEqual("abc", "abcd"));
  EXPECT_FALSE(SecretEqual("", "a"));
  // The texts differ after a zero byte; a comparison that stopped there would call them equal.
  EXPECT_FALSE(SecretEqual("a\0b"s, "a\0c"s));
}

}  // namespace
}  // namespace velkin::net::socks5
