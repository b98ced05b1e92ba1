#include "net/browsertls/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace velkin::net::browsertls {
namespace {

bool Detect() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0;
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#elif defined(__aarch64__) && defined(__APPLE__)
  return true;  // every Apple ARM CPU has the ARMv8 crypto extensions
#else
  return false;
#endif
}

}  // namespace

bool HasAesHardware() {
  static const bool has = Detect();
  return has;
}

}  // namespace velkin::net::browsertls
