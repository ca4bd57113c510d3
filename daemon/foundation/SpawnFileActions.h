// posix_spawn's file actions as a scoped object, released on every way out of a spawn.
#pragma once

#include <spawn.h>

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  SpawnFileActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnFileActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};
