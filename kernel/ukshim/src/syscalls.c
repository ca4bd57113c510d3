/* The emulated system calls of the stand-in's tables, the callers that enter the tables as the
 * system-call entry does, and the journal both write to. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/errno.h>
#include <linux/linkage.h>
#include <linux/types.h>

#include <ukshim/syscalls.h>

#include "syscalls_internal.h"

/* ---- Journal. */

static pthread_mutex_t journal_lock = PTHREAD_MUTEX_INITIALIZER;
/* Owns its strings, which stay in place when the array grows. */
static char **journal;
static size_t journal_lines;
static size_t journal_capacity;
static int journal_on = 1;

/* Adds one formatted line, or drops it quietly when the journal is off or memory runs out. The
   caller starts and ends args. */
static void journal_add(const char *format, va_list args)
{
    char *line = NULL;
    /* The switch is tested first, so nothing is formatted or allocated while the journal is off. */
    if (!__atomic_load_n(&journal_on, __ATOMIC_SEQ_CST) || vasprintf(&line, format, args) < 0)
        return;
    pthread_mutex_lock(&journal_lock);
    if (journal_lines == journal_capacity) {
        /* Capacity goes 64, 128, 256 and so on, so most lines need no reallocation. */
        size_t capacity = journal_capacity ? journal_capacity * 2 : 64;
        char **grown = realloc(journal, capacity * sizeof(*journal));
        if (!grown) {
            pthread_mutex_unlock(&journal_lock);
            free(line);
            return;
        }
        journal = grown;
        journal_capacity = capacity;
    }
    journal[journal_lines++] = line;
    pthread_mutex_unlock(&journal_lock);
}

void ukshim_journal_note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    journal_add(format, args);
    va_end(args);
}

/* Turning the journal off keeps the lines already there; calls are still counted in calls. */
void ukshim_journal_enable(int on) { __atomic_store_n(&journal_on, on, __ATOMIC_SEQ_CST); }

size_t ukshim_journal_count(void)
{
    size_t count;
    pthread_mutex_lock(&journal_lock);
    count = journal_lines;
    pthread_mutex_unlock(&journal_lock);
    return count;
}

/* Returns the journal's own string, or null past the end. It becomes invalid once
   ukshim_syscalls_reset clears the journal. */
const char *ukshim_journal_line(size_t i)
{
    const char *line = NULL;
    pthread_mutex_lock(&journal_lock);
    if (i < journal_lines)
        line = journal[i];
    pthread_mutex_unlock(&journal_lock);
    return line;
}

/* Leaves an empty journal that can be used again, as journal_add allocates afresh from capacity 0. */
static void journal_clear(void)
{
    size_t i;
    pthread_mutex_lock(&journal_lock);
    for (i = 0; i < journal_lines; ++i)
        free(journal[i]);
    free(journal);
    journal = NULL;
    journal_lines = journal_capacity = 0;
    pthread_mutex_unlock(&journal_lock);
}

static void __attribute__((destructor)) release_journal(void) { journal_clear(); }

/* ---- Emulated entries. */

static unsigned long calls[UKSHIM_SYSCALL_ENTRY_COUNT];
static long answers[UKSHIM_SYSCALL_ENTRY_COUNT];
/* A flag of its own is needed because any long, 0 included, can be a chosen answer. */
static int answered[UKSHIM_SYSCALL_ENTRY_COUNT];
/* Starts after 0, 1 and 2, the standard streams; both open entries draw from it. */
static int next_fd = 3;

/* Counts the call, then picks its result: the answer set by a test if there is one, else a new
   descriptor for an open and 0 for the rest. With -2 set for UKSHIM_SYS_OPEN each sys_open returns
   -2 and uses up no descriptor. */
static long answer(enum ukshim_syscall_entry entry, int is_open)
{
    __atomic_add_fetch(&calls[entry], 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&answered[entry], __ATOMIC_SEQ_CST))
        return __atomic_load_n(&answers[entry], __ATOMIC_SEQ_CST);
    return is_open ? __atomic_fetch_add(&next_fd, 1, __ATOMIC_SEQ_CST) : 0;
}

/* Formatting a null string with %s is undefined, so null arguments are spelled out. */
static const char *text(const char *name) { return name ? name : "(null)"; }

static asmlinkage long emulated_open(const char *name, int flags, umode_t mode)
{
    long result = answer(UKSHIM_SYS_OPEN, 1);
    ukshim_journal_note("sys_open(%s, 0x%x, 0%o) = %ld", text(name), flags, mode, result);
    return result;
}

/* Counted and answered apart from sys_open, so a test can tell which table's open was reached. */
static asmlinkage long emulated_compat_open(const char *name, int flags, umode_t mode)
{
    long result = answer(UKSHIM_COMPAT_SYS_OPEN, 1);
    ukshim_journal_note("compat_sys_open(%s, 0x%x, 0%o) = %ld", text(name), flags, mode, result);
    return result;
}

/* Nothing is really closed, and the number is not given out again by later opens. */
static asmlinkage long emulated_close(unsigned int fd)
{
    long result = answer(UKSHIM_SYS_CLOSE, 0);
    ukshim_journal_note("sys_close(%u) = %ld", fd, result);
    return result;
}

static asmlinkage long emulated_uselib(const char *library)
{
    long result = answer(UKSHIM_SYS_USELIB, 0);
    ukshim_journal_note("sys_uselib(%s) = %ld", text(library), result);
    return result;
}

/* data is left out of the journal, as its layout depends on the filesystem type. */
static asmlinkage long emulated_mount(char *dev, char *dir, char *type, unsigned long flags,
                                      void *data)
{
    long result = answer(UKSHIM_SYS_MOUNT, 0);
    (void)data;
    ukshim_journal_note("sys_mount(%s, %s, %s, 0x%lx) = %ld", text(dev), text(dir), text(type),
                        flags, result);
    return result;
}

static asmlinkage long emulated_compat_mount(char *dev, char *dir, char *type, unsigned long flags,
                                             void *data)
{
    long result = answer(UKSHIM_COMPAT_SYS_MOUNT, 0);
    (void)data;
    ukshim_journal_note("compat_sys_mount(%s, %s, %s, 0x%lx) = %ld", text(dev), text(dir),
                        text(type), flags, result);
    return result;
}

static asmlinkage long emulated_umount(char *name, int flags)
{
    long result = answer(UKSHIM_SYS_UMOUNT, 0);
    ukshim_journal_note("sys_umount(%s, %d) = %ld", text(name), flags, result);
    return result;
}

static asmlinkage long emulated_oldumount(char *name)
{
    long result = answer(UKSHIM_SYS_OLDUMOUNT, 0);
    ukshim_journal_note("sys_oldumount(%s) = %ld", text(name), result);
    return result;
}

/* Neither counted nor journalled, unlike the emulated entries. */
static asmlinkage long emulated_ni_syscall(void) { return -ENOSYS; }

/* Maps an entry to the address that the boot tables and the symbol list both use, so the two
   agree. */
void *ukshim_syscall_entry(enum ukshim_syscall_entry entry)
{
    switch (entry) {
    case UKSHIM_SYS_OPEN:
        return (void *)emulated_open;
    case UKSHIM_SYS_CLOSE:
        return (void *)emulated_close;
    case UKSHIM_SYS_USELIB:
        return (void *)emulated_uselib;
    case UKSHIM_SYS_MOUNT:
        return (void *)emulated_mount;
    case UKSHIM_SYS_UMOUNT:
        return (void *)emulated_umount;
    case UKSHIM_SYS_OLDUMOUNT:
        return (void *)emulated_oldumount;
    case UKSHIM_COMPAT_SYS_OPEN:
        return (void *)emulated_compat_open;
    case UKSHIM_COMPAT_SYS_MOUNT:
        return (void *)emulated_compat_mount;
    /* Reached by a value that has no function, such as an enumerator added without a case here. */
    default:
        abort();
    }
}

/* Holds for every later call of the entry until the reset. */
void ukshim_syscall_answer(enum ukshim_syscall_entry entry, long result)
{
    /* The result is stored before the flag, so a thread that sees the flag also sees the result. */
    __atomic_store_n(&answers[entry], result, __ATOMIC_SEQ_CST);
    __atomic_store_n(&answered[entry], 1, __ATOMIC_SEQ_CST);
}

unsigned long ukshim_syscall_calls(enum ukshim_syscall_entry entry)
{
    return __atomic_load_n(&calls[entry], __ATOMIC_SEQ_CST);
}

/* ---- Tables. */

/* Where the emulated entries and the not-implemented entry stand; every other slot points at a
 * byte of the text page of its own (the 64-bit table's from 0, the ia32 table's from 0x800), so
 * that, as in a real table, no two system calls share an entry by accident. */
struct boot_slot {
    unsigned int nr;
    enum ukshim_syscall_entry entry;
};

/* Numbers of the 64-bit table. The ukshim_call_* functions repeat them, so a change here must be
   made there too. */
static const struct boot_slot boot64_slots[] = {
    {2, UKSHIM_SYS_OPEN},    {3, UKSHIM_SYS_CLOSE},    {134, UKSHIM_SYS_USELIB},
    {165, UKSHIM_SYS_MOUNT}, {166, UKSHIM_SYS_UMOUNT},
};
/* Numbers of the ia32 table. Close and umount use the same functions as the 64-bit table, while
   open and mount have compat ones. */
static const struct boot_slot boot32_slots[] = {
    {5, UKSHIM_COMPAT_SYS_OPEN}, {6, UKSHIM_SYS_CLOSE},   {21, UKSHIM_COMPAT_SYS_MOUNT},
    {22, UKSHIM_SYS_OLDUMOUNT},  {52, UKSHIM_SYS_UMOUNT},
};
/* Slots that share the not-implemented entry, each of which must be below the size of its table. */
static const unsigned int ni64_slots[] = {174, 177, 178, 180, 185, 205, 211, 214, 215, 236};
static const unsigned int ni32_slots[] = {17, 31, 32, 35, 44, 53, 56, 58};

#define SYS_CHDIR_NR 80
/* The 64-bit table must have no more slots than this, or its text addresses would run into those
   of the ia32 table. */
#define IA32_TEXT 0x800

/* Untouched copies of both tables as booted, from which ukshim_syscalls_reset restores the live
   ones. */
static void *boot64[UKSHIM_NR_SYSCALLS];
static void *boot32[UKSHIM_NR_IA32_SYSCALLS];
/* Filled from the front; the unused slots at the end keep a null name. */
static struct ukshim_symbol symbols[12];

/* Later loops overwrite earlier ones: first every slot gets its own text address, then the listed
   ones get the not-implemented or an emulated entry. In the 64-bit table slot 80 stays text + 80,
   while slot 2 ends as emulated_open. */
static void boot_table(void **boot, unsigned int count, const unsigned char *text,
                       const struct boot_slot *slots, size_t slot_count, const unsigned int *ni,
                       size_t ni_count)
{
    size_t i;
    /* These addresses are only distinct values to compare and look up, not functions to call. */
    for (i = 0; i < count; ++i)
        boot[i] = (void *)(text + i);
    for (i = 0; i < ni_count; ++i)
        boot[ni[i]] = (void *)emulated_ni_syscall;
    for (i = 0; i < slot_count; ++i)
        boot[slots[i].nr] = ukshim_syscall_entry(slots[i].entry);
}

void ukshim_boot_tables(void **table64, void **table32, const unsigned char *text)
{
    /* Indexed by enum value, so the order must follow enum ukshim_syscall_entry. */
    static const char *const names[UKSHIM_SYSCALL_ENTRY_COUNT] = {
        "sys_open",   "sys_close",     "sys_uselib",      "sys_mount",
        "sys_umount", "sys_oldumount", "compat_sys_open", "compat_sys_mount",
    };
    unsigned int i;
    boot_table(boot64, UKSHIM_NR_SYSCALLS, text, boot64_slots,
               sizeof(boot64_slots) / sizeof(boot64_slots[0]), ni64_slots,
               sizeof(ni64_slots) / sizeof(ni64_slots[0]));
    boot_table(boot32, UKSHIM_NR_IA32_SYSCALLS, text + IA32_TEXT, boot32_slots,
               sizeof(boot32_slots) / sizeof(boot32_slots[0]), ni32_slots,
               sizeof(ni32_slots) / sizeof(ni32_slots[0]));
    /* The live tables receive copies, so entries replaced there leave boot64 and boot32 as they
       were. */
    memcpy(table64, boot64, sizeof(boot64));
    memcpy(table32, boot32, sizeof(boot32));
    /* A function's size does not matter here: only its start is ever asked for. */
    for (i = 0; i < UKSHIM_SYSCALL_ENTRY_COUNT; ++i) {
        symbols[i].name = names[i];
        symbols[i].address = ukshim_syscall_entry((enum ukshim_syscall_entry)i);
        symbols[i].size = 1;
    }
    /* i has run on to the entry count, so the two extra symbols follow the emulated ones directly. */
    symbols[i].name = "sys_ni_syscall";
    symbols[i].address = (const void *)emulated_ni_syscall;
    symbols[i].size = 1;
    ++i;
    /* Eight bytes, so that an entry just past its start lies inside it. */
    symbols[i].name = "sys_chdir";
    /* The same address as slot 80 of the 64-bit table. The eight bytes run from text + 80 to text
       + 87, so the boot entries of slots 81 to 87 fall inside this symbol. */
    symbols[i].address = text + SYS_CHDIR_NR;
    symbols[i].size = 8;
}

const struct ukshim_symbol *ukshim_kernel_symbols(void) { return symbols; }

/* The boot copies are empty until the image has booted, so the slot access has to come before the
   lookup. */
void *ukshim_syscall_boot_entry(int ia32, unsigned int nr)
{
    ukshim_syscall_slot(ia32, nr); /* boots the image, and checks nr */
    return ia32 ? boot32[nr] : boot64[nr];
}

/* Puts back the tables, journal, counters and descriptor numbers between tests. Lines obtained
   from ukshim_journal_line are freed here. */
void ukshim_syscalls_reset(void)
{
    unsigned int i;
    /* Slots are written one at a time through ukshim_syscall_slot_set, each with its boot entry. */
    for (i = 0; i < UKSHIM_NR_SYSCALLS; ++i)
        ukshim_syscall_slot_set(0, i, ukshim_syscall_boot_entry(0, i));
    for (i = 0; i < UKSHIM_NR_IA32_SYSCALLS; ++i)
        ukshim_syscall_slot_set(1, i, ukshim_syscall_boot_entry(1, i));
    journal_clear();
    ukshim_journal_enable(1);
    /* The answers themselves can stay, since they are not read while their flag is 0. */
    for (i = 0; i < UKSHIM_SYSCALL_ENTRY_COUNT; ++i) {
        __atomic_store_n(&calls[i], 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&answered[i], 0, __ATOMIC_SEQ_CST);
    }
    __atomic_store_n(&next_fd, 3, __ATOMIC_SEQ_CST);
}

/* ---- Callers. */

typedef long (*open_entry)(const char *, int, umode_t);
/* These types must match the parameters of the emulated entries, because the slots hold plain
   pointers and the compiler cannot check the calls. */
typedef long (*close_entry)(unsigned int);
typedef long (*uselib_entry)(const char *);
typedef long (*mount_entry)(char *, char *, char *, unsigned long, void *);
typedef long (*umount_entry)(char *, int);
typedef long (*oldumount_entry)(char *);

/* Reads the slot at each call, so an entry that replaced the booted one is what runs. Open is
   number 5 in the ia32 table and 2 in the 64-bit one. */
long ukshim_call_open(int ia32, const char *name, int flags, unsigned short mode)
{
    return ((open_entry)ukshim_syscall_slot(ia32, ia32 ? 5 : 2))(name, flags, mode);
}

long ukshim_call_close(int ia32, unsigned int fd)
{
    return ((close_entry)ukshim_syscall_slot(ia32, ia32 ? 6 : 3))(fd);
}

/* Only the 64-bit table has an emulated uselib, so there is no ia32 argument. */
long ukshim_call_uselib(const char *name)
{
    return ((uselib_entry)ukshim_syscall_slot(0, 134))(name);
}

/* The casts drop const only because the entry's parameters are plain pointers; the emulated mounts
   just print the strings. */
long ukshim_call_mount(int ia32, const char *dev, const char *dir, const char *type,
                       unsigned long flags, const void *data)
{
    return ((mount_entry)ukshim_syscall_slot(ia32, ia32 ? 21 : 165))(
        (char *)dev, (char *)dir, (char *)type, flags, (void *)data);
}

/* Umount with flags is number 52 in the ia32 table and 166 in the 64-bit one. */
long ukshim_call_umount2(int ia32, const char *name, int flags)
{
    return ((umount_entry)ukshim_syscall_slot(ia32, ia32 ? 52 : 166))((char *)name, flags);
}

/* The old one-argument umount is emulated only in the ia32 table, as number 22. */
long ukshim_call_oldumount(const char *name)
{
    return ((oldumount_entry)ukshim_syscall_slot(1, 22))((char *)name);
}
