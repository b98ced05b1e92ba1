// `velkin-cli login EMAIL`: signs in with a code the service mails, for people
// without the desktop app.
#pragma once

namespace velkin::cli {

// Runs `login` with the arguments that follow the word "login"; the exit status
// (0 signed in, 1 the service or the sign-in refused, 2 bad arguments or a
// library that cannot be loaded).
int Login(int argc, char** argv);

}  // namespace velkin::cli
