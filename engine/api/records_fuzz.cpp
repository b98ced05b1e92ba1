// Any text decoded into the records: whatever decodes (fully or in part) writes a
// JSON form that decodes back into the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "engine/api/records.h"
#include "engine/core/config.h"
#include "engine/core/status.h"
#include "engine/logbuf/buffer.h"
#include "engine/sub/profile.h"
#include "engine/xcfg/settings.h"

namespace {

template <class T>
void roundTrip(const velkin::base::Json& j) {
  T first{};
  (void)decodeJson(j, first);
  T second{};
  if (decodeJson(toJson(first), second) != nullptr) std::abort();
  if (!(second == first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velkin::logbuf::Redact(text, {"secret", "/s/"});
  auto parsed = velkin::base::ParseJson(text);
  if (!parsed.ok()) return 0;
  const velkin::base::Json& j = *parsed;
  roundTrip<velkin::sub::Profile>(j);
  roundTrip<velkin::xcfg::Settings>(j);
  roundTrip<velkin::core::Config>(j);
  roundTrip<velkin::core::Status>(j);
  roundTrip<velkin::api::Settings>(j);
  roundTrip<velkin::api::account>(j);
  roundTrip<velkin::api::Snapshot>(j);
  roundTrip<velkin::logbuf::Line>(j);
  return 0;
}
