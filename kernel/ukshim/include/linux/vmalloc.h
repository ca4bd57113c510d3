#ifndef UKSHIM_LINUX_VMALLOC_H
#define UKSHIM_LINUX_VMALLOC_H

#include <asm/pgtable.h>

#include <linux/types.h>

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);

/* Maps pages again, contiguously (see ukshim/syscalls.h for the pages that exist). */
struct page;
#define VM_MAP 0x00000004
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
struct page *vmalloc_to_page(const void *addr);

#endif
