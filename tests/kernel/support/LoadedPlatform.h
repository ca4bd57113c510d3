#pragma once

// The kernel world with tirn_linux loaded, for the objects that name paths against its system
// root. The module goes before the world checks that everything was given back.

#include <gtest/gtest.h>

#include <ukshim/ukshim.h>

#include "kernel/support/KernelWorld.h"

struct LoadedPlatform : KernelWorld {
  long references = 0;  // the system root's, while the module is loaded

  LoadedPlatform() {
    EXPECT_EQ(ukshim_module_param_set("tirn_linux", "noprocfs", "0"), 0);
    EXPECT_EQ(ukshim_module_load("tirn_linux"), 0);
    references = ukshim_vfs_references();
  }
  ~LoadedPlatform() { EXPECT_EQ(ukshim_module_unload("tirn_linux"), 0); }
};

// A counted platform object that is given back at the end of its scope.
template <typename T>
struct Held {
  T* p;
  explicit Held(T* object) : p(object) {}
  ~Held() {
    if (p) p->release(p->object);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};
