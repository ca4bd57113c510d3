#pragma once

// Loading tirn_sysch against the stand-in's kernel image, and reading what it left there.

#include <cstddef>
#include <string>
#include <vector>

#include <ukshim/syscalls.h>

// Where the image links something, by its offset in the image.
constexpr unsigned long imageLinkAddress(unsigned long offset) { return UKSHIM_IMAGE_LINK_BASE + offset; }

// The module's parameters; the defaults name the image's real tables and read-only data.
struct HookParameters {
  std::string hookMask = "oclmu";
  unsigned long syscallTable = imageLinkAddress(UKSHIM_IMAGE_SYS_CALL_TABLE);
  unsigned long syscall32Table = imageLinkAddress(UKSHIM_IMAGE_IA32_SYS_CALL_TABLE);
  unsigned long force = 0;
  unsigned long rodataStart = imageLinkAddress(UKSHIM_IMAGE_RODATA_START);
  unsigned long rodataEnd = imageLinkAddress(UKSHIM_IMAGE_RODATA_END);
};

// Sets every parameter (the module moves them at load, so each load sets them afresh) and loads.
int loadSyscallHooks(const HookParameters& parameters = {});

// Slots that differ from the booted tables, as "64:2" and "ia32:5".
std::vector<std::string> slotsNotAsBooted();

// The journal from line `from` on.
std::vector<std::string> journalLines(size_t from = 0);
