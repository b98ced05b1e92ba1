// `velkin-cli up`: a headless client. It adds a subscription link when given one,
// connects, prints the local proxies and one status line a second, and on Ctrl-C
// or SIGTERM disconnects (restoring the system proxy) before it exits.
#pragma once

namespace velkin::cli {

// Runs `up` with the arguments that follow the word "up"; the exit status
// (0 after a requested stop, 1 when connecting failed or the tunnel ended by
// itself, 2 for bad arguments or a library that cannot be loaded).
int Up(int argc, char** argv);

}  // namespace velkin::cli
