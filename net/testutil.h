// The net test helpers now live in the test kit (testing/testkit); this header
// keeps the old names for the code that still uses them.
#pragma once

#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

namespace velkin::net::testutil {

using testkit::Child;
using testkit::HaveProgram;
using testkit::IsRoot;
using testkit::MakePki;
using testkit::Pki;
using testkit::RunCommand;
using testkit::TempDir;
using testkit::WaitForPort;
inline int FreePort() { return testkit::PeerPort(); }

}  // namespace velkin::net::testutil
