// The snapshot written straight to compact JSON text. "snapshot" runs once a
// second with a few hundred server rows; building the JSON tree for them costs far
// more than writing the text. The result is byte for byte Dump(toJson(snapshot)).
#pragma once

#include <string>

#include "engine/api/records.h"

namespace velkin::api {

std::string SnapshotText(const Snapshot& s);

}  // namespace velkin::api
