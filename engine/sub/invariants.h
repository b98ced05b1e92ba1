// What every parsed profile must satisfy, whatever the input: used by the
// mutation test and the fuzzers. Returns the first broken rule, or "".
#pragma once

#include <string>

#include "base/result.h"
#include "engine/sub/profile.h"

namespace velkin::sub {

std::string checkProfile(const Profile& p);
std::string checkServer(const Server& s);

// A ParseBody result: a valid profile or one of the three body errors.
std::string checkBodyResult(const base::Result<Profile>& r);

// A ParseURI result: a valid server or one of the three link errors.
std::string checkURIResult(const base::Result<Server>& r);

}  // namespace velkin::sub
