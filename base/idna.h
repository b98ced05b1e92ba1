// Host names in the form that goes on the wire: DNS queries, TLS server_name,
// certificate name checks, HTTP Host and :authority.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velkin::base {

// An ASCII name comes back lower-cased and otherwise as written. A name with other
// characters is mapped and converted label by label to A-labels ("xn--..."): UTS #46
// non-transitional processing (IDNA 2008 with the browsers' mapping: case folded,
// width folded, NFC, "ß" kept) with the bidi and joiner checks, which is what
// Chromium sends; hyphen placement is not checked, as in browsers. Malformed UTF-8,
// a disallowed character, a failed check, an empty or over-long label fails with an
// error that names the host.
Result<std::string> HostToAscii(std::string_view host);

}  // namespace velkin::base
