#pragma once

#include <atomic>
#include <cstdint>

// Process-wide values that the service core sets and the settings store reads.

// Whether an on-access guard could be made at start-up. Written by the guard choice before the
// settings defaults are applied; the policy pass turns the guard setting off without one.
extern std::atomic<bool> accessGuardChosen;

// Version word of the signature bundle's header; 0 until a bundle has been read, and again after
// a reload that could not open the bundle. Set by the signature reload and by the readers of the
// bundle header, read by the agent status.
extern std::atomic<uint32_t> signatureBundleVersion;
