/*
 * Starts and stops the YARA library once per process, with an atomic flag that records whether it
 * is up; a second start or a stop without a start returns -1 and leaves the library untouched.
 */
#include "scanner/rules/Yara.h"

#include <yara.h>

#include <atomic>
#include <cstdio>

#include "foundation/Log.h"

namespace {

std::atomic<bool> initialized{false};

constexpr uint32_t kStackSize = 16384;
constexpr uint32_t kMaxStringsPerRule = 10000;

}  // namespace

namespace Yara {

int32_t initialize() {
  if (initialized.load() || yr_initialize() != ERROR_SUCCESS) {
    fprintf(stderr, "%s | INFO  | [ZEB][YARA] failed to initialize yara\n", logTimestamp());
    return -1;
  }
  initialized.store(true);
  fprintf(stderr, "%s | INFO  | [ZEB][YARA] yara successfully initialize\n", logTimestamp());
  yr_set_configuration_uint32(YR_CONFIG_STACK_SIZE, kStackSize);
  yr_set_configuration_uint32(YR_CONFIG_MAX_STRINGS_PER_RULE, kMaxStringsPerRule);
  return 0;
}

int32_t finalize() {
  if (!initialized.load()) return -1;
  // Lowered first, so isInitialized() already answers false while the library is being torn down.
  initialized.store(false);
  yr_finalize();
  return 0;
}

bool isInitialized() { return initialized.load(); }

}  // namespace Yara
