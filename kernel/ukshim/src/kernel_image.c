/* The stand-in's kernel image (layout in ukshim/syscalls.h): one memory file mapped read-only,
 * with the page descriptors, vmap, the fault-tolerant write and the symbol table that reach into
 * it. */
/* For the module header, which declares __module_address beside the module macros. */
#define KBUILD_MODNAME "ukshim"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <asm/page.h>
#include <linux/jiffies.h>
#include <linux/kallsyms.h>
#include <linux/module.h>
#include <linux/page-flags.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include <ukshim/syscalls.h>
#include <ukshim/ukshim.h>

#include "syscalls_internal.h"

#define IMAGE_SIZE (UKSHIM_IMAGE_PAGES * PAGE_SIZE)

struct page {
    unsigned int index; /* in the image */
};

static pthread_once_t image_once = PTHREAD_ONCE_INIT;
static int image_fd = -1;
static unsigned char *image;    /* read-only, where the kernel "runs" */
static unsigned char *image_rw; /* the stand-in's own writable view */
static struct page image_pages[UKSHIM_IMAGE_PAGES];

static void image_failed(const char *what)
{
    perror(what);
    abort();
}

/* Runs inside pthread_once, so nothing called from here may use image_base(): that would enter the
   same pthread_once again. Each failure aborts, so callers never see a half-built image. */
static void create_image(void)
{
    unsigned int i;
    image_fd = memfd_create("ukshim-kernel-image", MFD_CLOEXEC);
    if (image_fd < 0)
        image_failed("ukshim: kernel image");
    /* A new memfd is empty, and touching a mapping beyond the end of its file raises SIGBUS, so
       the size is set before the tables are filled. */
    if (ftruncate(image_fd, IMAGE_SIZE) != 0)
        image_failed("ukshim: kernel image size");
    image = mmap(NULL, IMAGE_SIZE, PROT_READ, MAP_SHARED, image_fd, 0);
    image_rw = mmap(NULL, IMAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, image_fd, 0);
    if (image == MAP_FAILED || image_rw == MAP_FAILED)
        image_failed("ukshim: kernel image mapping");
    for (i = 0; i < UKSHIM_IMAGE_PAGES; ++i)
        image_pages[i].index = i;
    /* The tables are reached through the writable view, as a store through image would fault. */
    ukshim_boot_tables((void **)(image_rw + UKSHIM_IMAGE_SYS_CALL_TABLE),
                       (void **)(image_rw + UKSHIM_IMAGE_IA32_SYS_CALL_TABLE), image);
}

static unsigned char *image_base(void)
{
    pthread_once(&image_once, create_image);
    return image;
}

void *ukshim_image_address(unsigned long offset) { return image_base() + offset; }

/* An address 0x2000 bytes into the mapping gives UKSHIM_IMAGE_LINK_BASE + 0x2000. */
unsigned long ukshim_image_link_address(const void *address)
{
    return (unsigned long)address - (unsigned long)image_base() + UKSHIM_IMAGE_LINK_BASE;
}

/* The link address printk would have in an image linked at UKSHIM_IMAGE_LINK_BASE: the
 * relocation a module computes from it is where the image really runs. */
unsigned long ukshim_printk_link_address(void)
{
    /* Takes the image's load shift off printk's real address, so that real minus link address
       gives the shift back. Unsigned wraparound cancels out if the image runs below its link base. */
    return (unsigned long)&printk - ((unsigned long)image_base() - UKSHIM_IMAGE_LINK_BASE);
}

/* Callers pass image to load a slot and image_rw to store one; both lead to the same memory. An nr
   equal to the table's count is already outside and aborts. */
static void **table_of(unsigned char *view, int ia32, unsigned int nr)
{
    unsigned int count = ia32 ? UKSHIM_NR_IA32_SYSCALLS : UKSHIM_NR_SYSCALLS;
    if (nr >= count) {
        fprintf(stderr, "ukshim: no system call %u in the %s table\n", nr,
                ia32 ? "ia32" : "64-bit");
        abort();
    }
    return (void **)(view +
                     (ia32 ? UKSHIM_IMAGE_IA32_SYS_CALL_TABLE : UKSHIM_IMAGE_SYS_CALL_TABLE)) +
           nr;
}

void *ukshim_syscall_slot(int ia32, unsigned int nr)
{
    return __atomic_load_n(table_of(image_base(), ia32, nr), __ATOMIC_SEQ_CST);
}

void ukshim_syscall_slot_set(int ia32, unsigned int nr, void *entry)
{
    /* image_rw is used directly below and is null until the image has been created. */
    image_base();
    __atomic_store_n(table_of(image_rw, ia32, nr), entry, __ATOMIC_SEQ_CST);
}

/* ---- Pages. */

static int image_page_of(const void *address)
{
    unsigned long at = (unsigned long)address, base = (unsigned long)image_base();
    /* Testing at >= base first keeps the subtraction from wrapping. With 4096-byte pages, an
       address 8200 bytes in gives page 2, and one exactly IMAGE_SIZE bytes in gives -1. */
    return at >= base && at - base < IMAGE_SIZE ? (int)((at - base) / PAGE_SIZE) : -1;
}

/* The module page is left to vmalloc_to_page, so an image address gets its descriptor from exactly
   one of the two lookups. */
struct page *ukshim_virt_to_page(const void *address)
{
    int index = image_page_of(address);
    return index < 0 || index == UKSHIM_IMAGE_MODULE_PAGE ? NULL : &image_pages[index];
}

struct page *vmalloc_to_page(const void *addr)
{
    return image_page_of(addr) == UKSHIM_IMAGE_MODULE_PAGE ? &image_pages[UKSHIM_IMAGE_MODULE_PAGE]
                                                           : NULL;
}

int PageReserved(const struct page *page) { return page->index != UKSHIM_IMAGE_UNRESERVED_PAGE; }

/* Stands for the module that owns the image's module page. */
static char module_owning_page;

struct module *__module_address(unsigned long addr)
{
    /* The result is only a marker to compare with null: it points at a single char and must not be
       read as a struct module. */
    return image_page_of((const void *)addr) == UKSHIM_IMAGE_MODULE_PAGE
               ? (struct module *)&module_owning_page
               : NULL;
}

/* ---- vmap: each mapping is recorded in a kmalloc'd block, so a test can fail one and one left
 * mapped shows as memory not freed. */

struct vmap_area {
    struct vmap_area *next;
    void *address;
    unsigned int count;
};

/* Guards the list and both counters. vmaps_made only grows, while vmaps_live drops again in
   vunmap. */
static pthread_mutex_t vmap_lock = PTHREAD_MUTEX_INITIALIZER;
static struct vmap_area *vmap_areas;
static unsigned long vmaps_made;
static long vmaps_live;

/* Reserves one range for count pages, then lays each page's part of the memfd over it, so
   scattered pages become contiguous. The result is readable and writable whatever prot says. A
   count of 0 gives NULL, since mmap refuses an empty length. */
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
    struct vmap_area *area;
    unsigned char *address;
    unsigned int i;
    (void)flags;
    (void)prot;
    /* image_fd is -1 until the image exists. */
    image_base();
    area = kmalloc(sizeof(*area), GFP_KERNEL);
    if (!area)
        return NULL;
    address = mmap(NULL, (size_t)count * PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
        kfree(area);
        return NULL;
    }
    for (i = 0; i < count; ++i) {
        /* The pointer must lie within image_pages before its index is read. */
        if (pages[i] < image_pages || pages[i] >= image_pages + UKSHIM_IMAGE_PAGES) {
            fprintf(stderr, "ukshim: vmap of a page the stand-in did not hand out\n");
            abort();
        }
        /* MAP_FIXED replaces whatever is mapped at the address, so it may only land inside the
           range reserved above. */
        if (mmap(address + (size_t)i * PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, image_fd,
                 (off_t)pages[i]->index * PAGE_SIZE) == MAP_FAILED)
            image_failed("ukshim: vmap");
    }
    area->address = address;
    area->count = count;
    pthread_mutex_lock(&vmap_lock);
    area->next = vmap_areas;
    vmap_areas = area;
    ++vmaps_made;
    ++vmaps_live;
    pthread_mutex_unlock(&vmap_lock);
    return address;
}

/* The address must be the one vmap returned; a pointer into the middle of a mapping matches no
   record and aborts. The length to unmap comes from the record, which is off the list before it is
   freed. */
void vunmap(const void *addr)
{
    struct vmap_area **link, *area = NULL;
    pthread_mutex_lock(&vmap_lock);
    for (link = &vmap_areas; *link; link = &(*link)->next)
        if ((*link)->address == addr) {
            area = *link;
            *link = area->next;
            --vmaps_live;
            break;
        }
    pthread_mutex_unlock(&vmap_lock);
    if (!area) {
        fprintf(stderr, "ukshim: vunmap of %p, which vmap did not return\n", addr);
        abort();
    }
    munmap(area->address, (size_t)area->count * PAGE_SIZE);
    kfree(area);
}

unsigned long ukshim_vmap_count(void)
{
    unsigned long count;
    pthread_mutex_lock(&vmap_lock);
    count = vmaps_made;
    pthread_mutex_unlock(&vmap_lock);
    return count;
}

long ukshim_vmap_live(void)
{
    long count;
    pthread_mutex_lock(&vmap_lock);
    count = vmaps_live;
    pthread_mutex_unlock(&vmap_lock);
    return count;
}

/* ---- The fault-tolerant write. */

static unsigned long write_faults;

static int overlaps(const void *dst, size_t size, const void *start, size_t length)
{
    unsigned long at = (unsigned long)dst, from = (unsigned long)start;
    /* Ranges that only touch do not overlap. Against a page at 4096, 8 bytes at 4088 end at 4096
       and miss it, while 8 bytes at 4090 reach 4098 and hit it. */
    return at < from + length && from < at + size;
}

/* Decides by address instead of catching a real fault: a write touching the read-only image or the
   faulting user page is refused whole and counted. A vmap mapping of the same image page lies at
   another address, so writes through it succeed. */
long probe_kernel_write(void *dst, const void *src, size_t size)
{
    if (overlaps(dst, size, image_base(), IMAGE_SIZE) ||
        overlaps(dst, size, ukshim_faulting_user_pointer(), PAGE_SIZE)) {
        __atomic_add_fetch(&write_faults, 1, __ATOMIC_SEQ_CST);
        return -EFAULT;
    }
    memcpy(dst, src, size);
    return 0;
}

unsigned long ukshim_kernel_write_faults(void)
{
    return __atomic_load_n(&write_faults, __ATOMIC_SEQ_CST);
}

/* ---- Symbols. */

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            char **modname, char *namebuf)
{
    const struct ukshim_symbol *symbol;
    image_base();
    for (symbol = ukshim_kernel_symbols(); symbol->name; ++symbol) {
        unsigned long start = (unsigned long)symbol->address;
        /* An address inside a symbol matches too: with start 0x1000 and size 0x40, 0x103f gives
           offset 0x3f and 0x1040 no longer matches. */
        if (addr >= start && addr - start < symbol->size) {
            if (symbolsize)
                *symbolsize = symbol->size;
            if (offset)
                *offset = addr - start;
            if (modname)
                *modname = NULL;
            /* namebuf must have room for KSYM_NAME_LEN bytes; longer names are cut. */
            snprintf(namebuf, KSYM_NAME_LEN, "%s", symbol->name);
            return namebuf;
        }
    }
    return NULL;
}

/* ---- Sleeping. */

long schedule_timeout_uninterruptible(long timeout)
{
    /* Splits jiffies into seconds and nanoseconds: at an HZ of 250, 375 becomes 1 s and 125 *
       4000000 = 500000000 ns. */
    struct timespec pause = {timeout / HZ, (timeout % HZ) * (1000000000L / HZ)};
    /* An interrupted nanosleep leaves the remaining time in pause, so the loop sleeps only the
       rest. */
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return 0;
}
