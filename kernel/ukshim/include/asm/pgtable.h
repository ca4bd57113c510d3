#ifndef UKSHIM_ASM_PGTABLE_H
#define UKSHIM_ASM_PGTABLE_H

typedef struct {
    unsigned long pgprot;
} pgprot_t;

/* Present, writable, not executable. */
#define PAGE_KERNEL ((pgprot_t){0x8000000000000063UL})

#endif
