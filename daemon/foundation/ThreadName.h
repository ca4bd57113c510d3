#pragma once

#include <pthread.h>

// Names a thread as administrators see it in ps and /proc. The kernel keeps at most 15 bytes and
// refuses longer names outright, so longer names are cut rather than lost.
void setThreadName(pthread_t thread, const char* name);
