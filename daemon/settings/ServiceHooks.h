#pragma once

#include <atomic>
#include <cstdint>

class IOnAccessGuard;

// Process-wide values that the service core sets and the settings store reads.

// The on-access guard chosen at start-up; null when no guard could be made. Written once by the
// service body before the settings defaults are applied, never again; the policy pass only
// tests it for null.
extern IOnAccessGuard* activeAccessGuard;

// Version word of the signature bundle's header; 0 until a bundle has been read, and again after
// a reload that could not open the bundle. Set by the signature reload and by the readers of the
// bundle header, read by the agent status.
extern std::atomic<uint32_t> signatureBundleVersion;
