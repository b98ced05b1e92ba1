// The device identifier sent at sign-in: a salted SHA-256 of the machine's own
// identifier (or the one the app passes), never the identifier itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::api {

// 64 lowercase hex characters: SHA-256 of the build's salt followed by the raw
// identifier trimmed and lower-cased; empty when nothing is left after trimming.
std::string HashDeviceID(std::string_view raw);

// The machine's stable identifier, or empty when it cannot be read: the platform
// UUID of the I/O registry on macOS, the machine id on Linux.
std::string platformDeviceID();

#ifndef __APPLE__
// The first of `paths` that holds a machine id (32 hex digits on one line, as
// systemd and D-Bus write it), lower-cased; empty when none does.
std::string machineIDFrom(const std::vector<std::string>& paths);
#endif

}  // namespace velkin::api

#ifdef __APPLE__
// The "IOPlatformUUID" of the "IOPlatformExpertDevice" service as UTF-8 into
// `buf` (NUL-terminated); 1 on success, 0 on any failure.
extern "C" int velkin_platform_uuid(char* buf, size_t size);
#endif
