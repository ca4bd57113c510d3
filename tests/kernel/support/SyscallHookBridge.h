#pragma once

/* The system-call hooks' exports, found by name as the interceptor core would find them, and a
 * table of operations that writes each call into the stand-in's journal (ukshim/syscalls.h):
 * "open_post(3)", "close_pre(3)", "uselib_pre(/lib/a.so)", "mount_pre(/dev/sdb, /mnt, ext4, 0x1)",
 * "mount_post(0, /dev/sdb, /mnt, ext4, 0x1)", "umount_pre(/mnt, 2)" and
 * "umount_post(0, /mnt, 2, <context>)", where the context is "pre's" when umount_pre's was
 * handed over, "none" for NULL and "other" for anything else. */

#ifdef __cplusplus
extern "C" {
#endif

/* What the operations answer; all 0 at first. */
typedef struct BridgeHookAnswers {
  long openPost;
  long uselibPre;
  long mountPre;
  long mountPost;
} BridgeHookAnswers;
void bridgeHookSetAnswers(BridgeHookAnswers answers);

/* Called first in every operation, on the calling thread, with its name ("close_pre"); NULL for
 * none. */
void bridgeHookSetObserver(void (*observer)(const char *operation));

/* The recording table, and a second one that is never registered. */
const void *bridgeHookOperations(void);
const void *bridgeHookOtherOperations(void);

int bridgeHookRegister(int version, const void *operations);
void bridgeHookUnregister(const void *operations);
int bridgeHookCanUnload(void);
void *bridgeHookPoke(void *address, void *value);
int bridgeHookModifyStart(void);
void bridgeHookModifyFinish(void);

#ifdef __cplusplus
}
#endif
