/* User copies. User memory is the test's own, except one page mapped without access: a copy stops
 * where it would touch that page and reports the bytes left, as a faulting copy does. Code that
 * touches a user pointer directly, bypassing these functions, crashes on the page. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <linux/uaccess.h>

#include <ukshim/ukshim.h>

#define GUARD_SIZE 4096UL

/* One ordinary page followed by the faulting one. */
static unsigned char *user_area;
static pthread_once_t user_area_once = PTHREAD_ONCE_INIT;

static void map_user_area(void)
{
    void *area =
        mmap(NULL, 2 * GUARD_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED ||
        mprotect((unsigned char *)area + GUARD_SIZE, GUARD_SIZE, PROT_NONE) != 0) {
        perror("ukshim: user area");
        abort();
    }
    user_area = area;
}

static unsigned char *fault_page(void)
{
    pthread_once(&user_area_once, map_user_area);
    return user_area + GUARD_SIZE;
}

void *ukshim_faulting_user_pointer(void) { return fault_page(); }

void *ukshim_user_before_fault(size_t n)
{
    if (n > GUARD_SIZE)
        abort();
    return fault_page() - n;
}

/* Bytes of [address, address + n) that lie before the faulting page. */
static unsigned long accessible(const void *address, unsigned long n)
{
    uintptr_t start = (uintptr_t)address;
    uintptr_t fault_start = (uintptr_t)fault_page();
    uintptr_t fault_end = fault_start + GUARD_SIZE;
    if (start >= fault_start && start < fault_end)
        return 0;
    if (start < fault_start && n > fault_start - start)
        return fault_start - start;
    return n;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    unsigned long ok = accessible(to, n);
    memcpy(to, from, ok);
    return n - ok;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    unsigned long ok = accessible(from, n);
    memcpy(to, from, ok);
    /* A faulting kernel copy zero-fills what it could not read. */
    memset((unsigned char *)to + ok, 0, n - ok);
    return n - ok;
}

unsigned long clear_user(void __user *to, unsigned long n)
{
    unsigned long ok = accessible(to, n);
    memset(to, 0, ok);
    return n - ok;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
    long i;
    for (i = 0; i < count; ++i) {
        if (!accessible(src + i, 1))
            return -EFAULT;
        dst[i] = src[i];
        if (dst[i] == '\0')
            return i;
    }
    return count;
}
