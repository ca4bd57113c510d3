/* The system-call hooks' exports and the recording operations (see SyscallHookBridge.h). */
#include <stdio.h>
#include <stdlib.h>

#include "ifaces/platforms/linux/tirn_syscallhook.h"

#include <ukshim/syscalls.h>
#include <ukshim/ukshim.h>

#include "kernel/support/SyscallHookBridge.h"

/* Static storage, so each answer is 0 until bridgeHookSetAnswers runs. The fields are read and
   written atomically one by one. */
static BridgeHookAnswers answers;
static void (*observer)(const char *operation);
/* Its value is never used; only its address counts, as a mark that umountPost can recognise. */
static char umountContext;

/* The pointer is loaded once into a local, so clearing the observer from another thread between
   the test and the call cannot turn it into a call through NULL. */
static void observe(const char *operation) {
  void (*call)(const char *) = __atomic_load_n(&observer, __ATOMIC_SEQ_CST);
  if (call) call(operation);
}

static long answerOf(long *slot) { return __atomic_load_n(slot, __ATOMIC_SEQ_CST); }

/* Passing NULL to %s is undefined, so a missing string is written out as a word. */
static const char *text(const char *name) { return name ? name : "(null)"; }

/* The order matters: the observer runs before the journal line is written, and the answer is read
   last. An observer that blocks therefore holds back the line, and one that sets new answers
   changes the result of this very call. */
static long openPost(unsigned int fd) {
  observe("open_post");
  ukshim_journal_note("open_post(%u)", fd);
  return answerOf(&answers.openPost);
}

static void closePre(unsigned int fd) {
  observe("close_pre");
  ukshim_journal_note("close_pre(%u)", fd);
}

static long uselibPre(const char *library) {
  observe("uselib_pre");
  ukshim_journal_note("uselib_pre(%s)", text(library));
  return answerOf(&answers.uselibPre);
}

static int execvePre(struct filename *filename) {
  (void)filename;
  ukshim_journal_note("execve_pre");
  return 0;
}

static long mountPre(char *dev, char *dir, char *type, unsigned long flags, void *data) {
  (void)data;
  observe("mount_pre");
  ukshim_journal_note("mount_pre(%s, %s, %s, 0x%lx)", text(dev), text(dir), text(type), flags);
  return answerOf(&answers.mountPre);
}

static long mountPost(int result, char *dev, char *dir, char *type, unsigned long flags, void *data) {
  (void)data;
  observe("mount_post");
  ukshim_journal_note("mount_post(%d, %s, %s, %s, 0x%lx)", result, text(dev), text(dir), text(type), flags);
  return answerOf(&answers.mountPost);
}

static void umountPre(char *name, int flags, void **context) {
  observe("umount_pre");
  ukshim_journal_note("umount_pre(%s, %d)", text(name), flags);
  *context = &umountContext;
}

static void umountPost(int result, char *name, int flags, void *context) {
  observe("umount_post");
  ukshim_journal_note("umount_post(%d, %s, %d, %s)", result, text(name), flags,
                      context == &umountContext ? "pre's"
                      : context                 ? "other"
                                                : "none");
}

static const tirn_syscall_operations recorder = {
    openPost, closePre, uselibPre, execvePre, mountPre, mountPost, umountPre, umountPost,
};
/* Holds the same functions as recorder, so only its address differs: a caller must compare table
   pointers to tell the two apart. */
static const tirn_syscall_operations other = {
    openPost, closePre, uselibPre, execvePre, mountPre, mountPost, umountPre, umountPost,
};

/* Four separate stores, not one step: an operation running meanwhile may see the new mountPre
   while mountPost still has its old value. */
void bridgeHookSetAnswers(BridgeHookAnswers given) {
  __atomic_store_n(&answers.openPost, given.openPost, __ATOMIC_SEQ_CST);
  __atomic_store_n(&answers.uselibPre, given.uselibPre, __ATOMIC_SEQ_CST);
  __atomic_store_n(&answers.mountPre, given.mountPre, __ATOMIC_SEQ_CST);
  __atomic_store_n(&answers.mountPost, given.mountPost, __ATOMIC_SEQ_CST);
}

void bridgeHookSetObserver(void (*given)(const char *operation)) {
  __atomic_store_n(&observer, given, __ATOMIC_SEQ_CST);
}

const void *bridgeHookOperations(void) { return &recorder; }
const void *bridgeHookOtherOperations(void) { return &other; }

/* Looks the name up afresh on each call and keeps no address between calls. It aborts on a missing
   symbol because the callers below call the result without checking it. */
static void *exported(const char *name) {
  void *address = ukshim_symbol_address(name);
  if (!address) {
    fprintf(stderr, "%s is not exported: is tirn_sysch linked into this test?\n", name);
    abort();
  }
  return address;
}

/* The void pointer takes on whatever signature is written here, so the compiler cannot notice a
   mismatch with the export. Change both together; this holds for the wrappers below as well. */
int bridgeHookRegister(int version, const void *operations) {
  int (*call)(int, const tirn_syscall_operations *) = exported("__tirn_syscallhook_register");
  return call(version, operations);
}

void bridgeHookUnregister(const void *operations) {
  void (*call)(const tirn_syscall_operations *) = exported("tirn_syscallhook_unregister");
  call(operations);
}

int bridgeHookCanUnload(void) {
  int (*call)(void) = exported("tirn_syscallhook_can_unload");
  return call();
}

void *bridgeHookPoke(void *address, void *value) {
  void *(*call)(void *, void *) = exported("tirn_syscallhook_poke");
  return call(address, value);
}

int bridgeHookModifyStart(void) {
  int (*call)(void) = exported("tirn_syscallhook_modify_start");
  return call();
}

void bridgeHookModifyFinish(void) {
  void (*call)(void) = exported("tirn_syscallhook_modify_finish");
  call();
}
