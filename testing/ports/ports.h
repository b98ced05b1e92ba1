// Ports for test peers (servers a test starts and then connects to).
#pragma once

namespace velkin::testing {

// A loopback TCP port that is free now and lies below the kernel's ephemeral
// range. Ports from bind(0) come from that range, which every outgoing connection
// on the machine also draws from: with tests running in parallel, such a port can
// be taken by another test's client, or even connect to itself, before the peer
// has bound it. Ports outside the range are only ever taken by listeners.
// Picks at random and checks that both TCP and UDP can bind it.
int PeerPort();
// A port p such that p and p + 1 are both free as PeerPort's are (for a SOCKS
// port with its HTTP port right after it).
int PeerPortPair();

}  // namespace velkin::testing
