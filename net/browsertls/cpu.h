// What the CPU offers that changes the browser's hello.
#pragma once

namespace velkin::net::browsertls {

// Whether AES-GCM runs in hardware here: AES-NI with PCLMULQDQ on x86, the AES and
// PMULL instructions on ARMv8. Chromium lists ChaCha20-Poly1305 first without them.
// Read once.
bool HasAesHardware();

}  // namespace velkin::net::browsertls
