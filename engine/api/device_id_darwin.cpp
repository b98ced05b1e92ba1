// The platform UUID of the I/O registry, the identifier macOS gives the machine.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include "engine/api/device_id.h"

extern "C" int velkin_platform_uuid(char* buf, size_t size) {
#if defined(MAC_OS_VERSION_12_0) && MAC_OS_X_VERSION_MIN_REQUIRED >= MAC_OS_VERSION_12_0
  const mach_port_t mainPort = kIOMainPortDefault;
#else
  const mach_port_t mainPort = kIOMasterPortDefault;
#endif
  // The lookup consumes the matching dictionary, so only the returned service has to be released
  // here.
  io_service_t service = IOServiceGetMatchingService(mainPort, IOServiceMatching("IOPlatformExpertDevice"));
  if (service == IO_OBJECT_NULL) return 0;
  // A "Create" call hands over ownership: the property outlives the service released next, and
  // must itself be released on each path below.
  CFTypeRef prop = IORegistryEntryCreateCFProperty(service, CFSTR("IOPlatformUUID"), kCFAllocatorDefault, 0);
  IOObjectRelease(service);
  if (prop == nullptr) return 0;
  // The type is checked before the cast; the copy fails when the text and its NUL do not fit in
  // the buffer.
  bool ok = CFGetTypeID(prop) == CFStringGetTypeID() &&
            CFStringGetCString(static_cast<CFStringRef>(prop), buf, static_cast<CFIndex>(size), kCFStringEncodingUTF8);
  CFRelease(prop);
  return ok ? 1 : 0;
}

namespace velkin::api {

std::string platformDeviceID() {
  // A UUID's 36 characters and the NUL fit.
  char buf[64] = {};
  if (velkin_platform_uuid(buf, sizeof buf) == 0) return {};
  return std::string(buf);
}

}  // namespace velkin::api
