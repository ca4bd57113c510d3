/*
 * Sets tirn_sysch's parameters as strings before loading it, then reads back the differing table
 * slots and the journal lines, so that tests can compare plain strings.
 */
#include "kernel/support/SyscallHookModule.h"

#include <ukshim/ukshim.h>

int loadSyscallHooks(const HookParameters& parameters) {
  // The strings are owned by this array, which keeps each c_str() valid during its call. Addresses
  // go over in decimal.
  const struct {
    const char* name;
    std::string value;
  } settings[] = {
      {"hook_mask", parameters.hookMask},
      {"syscall_table", std::to_string(parameters.syscallTable)},
      {"syscall32_table", std::to_string(parameters.syscall32Table)},
      {"force", std::to_string(parameters.force)},
      {"rodata_start", std::to_string(parameters.rodataStart)},
      {"rodata_end", std::to_string(parameters.rodataEnd)},
  };
  for (const auto& setting : settings) {
    // The first refused parameter ends the attempt without loading; those set before it stay set.
    const int result = ukshim_module_param_set("tirn_sysch", setting.name, setting.value.c_str());
    if (result != 0) return result;
  }
  return ukshim_module_load("tirn_sysch");
}

std::vector<std::string> slotsNotAsBooted() {
  std::vector<std::string> slots;
  for (unsigned nr = 0; nr < UKSHIM_NR_SYSCALLS; ++nr)
    if (ukshim_syscall_slot(0, nr) != ukshim_syscall_boot_entry(0, nr)) slots.push_back("64:" + std::to_string(nr));
  for (unsigned nr = 0; nr < UKSHIM_NR_IA32_SYSCALLS; ++nr)
    if (ukshim_syscall_slot(1, nr) != ukshim_syscall_boot_entry(1, nr)) slots.push_back("ia32:" + std::to_string(nr));
  return slots;
}

std::vector<std::string> journalLines(size_t from) {
  std::vector<std::string> lines;
  // The count is read again on each pass, so lines added meanwhile are included; a start past the
  // end gives an empty list.
  for (size_t i = from; i < ukshim_journal_count(); ++i) lines.emplace_back(ukshim_journal_line(i));
  return lines;
}
