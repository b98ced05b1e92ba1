// Plain errors of the subscription package, compared by identity with base::Is.
#pragma once

#include "base/error.h"

namespace velkin::sub {

// Whole-body parse failures.
inline const base::Err ErrEmpty = base::New("empty");
inline const base::Err ErrHTML = base::New("html");
inline const base::Err ErrNoServers = base::New("no_servers");

// Failures of single entries (they skip the entry, never the body).
inline const base::Err ErrBadURI = base::New("bad_uri");
inline const base::Err ErrBadPortSet = base::New("bad_portset");
inline const base::Err ErrUnsupportedScheme = base::New("unsupported scheme");

// A link that is not an accepted subscription or import link.
inline const base::Err ErrNotVelkinLink = base::New("not_velkin_link");

}  // namespace velkin::sub
