/* kmalloc, vmalloc and whole pages over malloc, with one counter for failure injection. Each
 * block carries a tag of the allocator it came from, so freeing with the wrong function (kfree of
 * a vmalloc block) stops the test at once. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/gfp.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>

#include <ukshim/ukshim.h>

/* Serves the kernel's allocators from the C heap while counting requests and live blocks. Each
   request that reaches allocation_allowed takes the next number, and a test can make a run of
   numbers fail. kmalloc and vmalloc blocks then pass through tagged_alloc and tagged_free, which
   keep the tag in a header just before the caller's pointer; pages carry no header. The counters
   are shared by all allocators and changed with atomic operations. */
enum block_kind { KIND_KMALLOC = 0x6b6d616c, KIND_VMALLOC = 0x766d616c };

/* 16 bytes keep the caller's block aligned as malloc's is. */
struct block_head {
    unsigned int kind;
    unsigned int pad[3];
};

static unsigned long allocations;
static unsigned long fail_at;
static unsigned long fail_until; /* the run of failing allocations is fail_at..fail_until */
static int failure_happened;
/* Counts blocks and page runs that were really handed out, not zero-size or failed requests. */
static long live_blocks;

/* n counts from the next request: after 10 allocations, n 3 and count 2 make numbers 13 and 14
   fail. A zero in either argument turns injection off. Each call also clears the record of an
   earlier failure. */
void ukshim_fail_allocation_run(unsigned long n, unsigned long count)
{
    unsigned long first = __atomic_load_n(&allocations, __ATOMIC_SEQ_CST) + n;
    __atomic_store_n(&fail_until, n && count ? first + count - 1 : 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fail_at, n && count ? first : 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&failure_happened, 0, __ATOMIC_SEQ_CST);
}

void ukshim_fail_nth_allocation(unsigned long n) { ukshim_fail_allocation_run(n, 1); }

int ukshim_injected_failure_happened(void)
{
    return __atomic_load_n(&failure_happened, __ATOMIC_SEQ_CST);
}
unsigned long ukshim_allocation_count(void)
{
    return __atomic_load_n(&allocations, __ATOMIC_SEQ_CST);
}
long ukshim_live_allocations(void) { return __atomic_load_n(&live_blocks, __ATOMIC_SEQ_CST); }

/* Counts one allocation; false when this is the one a test asked to fail. */
static int allocation_allowed(void)
{
    /* Refused requests use up a number as well, so a run of failures comes to its end. */
    unsigned long number = __atomic_add_fetch(&allocations, 1, __ATOMIC_SEQ_CST);
    unsigned long first = __atomic_load_n(&fail_at, __ATOMIC_SEQ_CST);
    unsigned long last = __atomic_load_n(&fail_until, __ATOMIC_SEQ_CST);
    if (last && number >= first && number <= last) {
        __atomic_store_n(&failure_happened, 1, __ATOMIC_SEQ_CST);
        return 0;
    }
    return 1;
}

static void *tagged_alloc(size_t size, int zero, unsigned int kind)
{
    struct block_head *head;
    if (!allocation_allowed())
        return NULL;
    /* The bound keeps the header size from overflowing the sum below. It comes after the counting,
       so an oversized request still takes a number. */
    if (size > (size_t)-1 / 2)
        return NULL;
    head = zero ? calloc(1, sizeof(*head) + size) : malloc(sizeof(*head) + size);
    if (!head)
        return NULL;
    head->kind = kind;
    __atomic_add_fetch(&live_blocks, 1, __ATOMIC_SEQ_CST);
    /* The caller's block starts just past the header, where tagged_free steps back to find it. */
    return head + 1;
}

static void tagged_free(const void *ptr, unsigned int kind, const char *function)
{
    struct block_head *head = (struct block_head *)ptr - 1;
    if (head->kind != kind) {
        fprintf(stderr, "ukshim: %s of a block it did not allocate (%p)\n", function, ptr);
        abort();
    }
    head->kind = 0;
    __atomic_sub_fetch(&live_blocks, 1, __ATOMIC_SEQ_CST);
    free(head);
}

void *kmalloc(size_t size, gfp_t flags)
{
    /* A zero-size request can be made to fail like others, but yields a marker that kfree ignores
       and that is not counted as live. */
    if (size == 0)
        return allocation_allowed() ? ZERO_SIZE_PTR : NULL;
    return tagged_alloc(size, (flags & __GFP_ZERO) != 0, KIND_KMALLOC);
}

void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    /* Refuses a product that would wrap to a small size, before the request is counted. The test
       of size first avoids a division by zero. */
    if (size != 0 && n > (size_t)-1 / size)
        return NULL;
    return kzalloc(n * size, flags);
}

void kfree(const void *ptr)
{
    if (ZERO_OR_NULL_PTR(ptr))
        return;
    tagged_free(ptr, KIND_KMALLOC, "kfree");
}

/* A size of 0 gives null without being counted, unlike kmalloc. */
void *vmalloc(unsigned long size) { return size ? tagged_alloc(size, 0, KIND_VMALLOC) : NULL; }
void *vzalloc(unsigned long size) { return size ? tagged_alloc(size, 1, KIND_VMALLOC) : NULL; }

void vfree(const void *addr)
{
    if (addr)
        tagged_free(addr, KIND_VMALLOC, "vfree");
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    /* order is a power of two of pages: with 4096-byte pages, order 2 is 16384 bytes. The result
       is a multiple of PAGE_SIZE, as aligned_alloc requires. */
    size_t size = PAGE_SIZE << order;
    void *page;
    if (!allocation_allowed())
        return 0;
    page = aligned_alloc(PAGE_SIZE, size);
    if (!page)
        return 0;
    if (gfp_mask & __GFP_ZERO)
        memset(page, 0, size);
    /* Pages get no tag, as a header in front would spoil their alignment; they must go back
       through free_pages. */
    __atomic_add_fetch(&live_blocks, 1, __ATOMIC_SEQ_CST);
    return (unsigned long)page;
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }

void free_pages(unsigned long addr, unsigned int order)
{
    (void)order;
    if (!addr)
        return;
    __atomic_sub_fetch(&live_blocks, 1, __ATOMIC_SEQ_CST);
    /* free finds the size of the block itself, so order is not needed. */
    free((void *)addr);
}
