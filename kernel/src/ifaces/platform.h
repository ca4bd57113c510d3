#ifndef TIRN_IFACES_PLATFORM_H
#define TIRN_IFACES_PLATFORM_H

/* Allocation, locks and lists as every component uses them:
 *   tirn_alloc, tirn_zalloc, tirn_free        heap memory that may sleep;
 *   tirn_large_alloc, tirn_large_free          virtually contiguous memory;
 *   tirn_alloc_path, tirn_free_path            one page of TIRN_PATH_SIZE bytes for a path;
 *   tirn_mutex_t, tirn_simple_lock_t           sleeping lock, spin lock;
 *   tirn_list_head                             doubly linked list head. */

#include "ifaces/platforms/linux.h"

#endif
