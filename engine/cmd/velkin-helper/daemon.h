// The daemon's life: its socket, its engine and the signals that end it.
#pragma once

#include <string>

#include "engine/cmd/velkin-helper/flags.h"

namespace velkin::helper {

// One line on standard error, after the local date and time.
void Logf(const std::string& line);

// Runs the daemon until SIGTERM or SIGINT (exit status 0) or a fatal error (1).
// SIGTERM and SIGINT must be blocked in every thread before it is called.
int Run(const Flags& flags);

}  // namespace velkin::helper
