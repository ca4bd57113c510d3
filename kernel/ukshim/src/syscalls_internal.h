#ifndef UKSHIM_SRC_SYSCALLS_INTERNAL_H
#define UKSHIM_SRC_SYSCALLS_INTERNAL_H

/* Between the kernel image (kernel_image.c) and the emulated system calls (syscalls.c). */

#include <stddef.h>

struct ukshim_symbol {
    const char *name;
    const void *address;
    unsigned long size;
};

/* Fills both tables, written through the image's writable view, with the boot entries; `text`
 * is the run-time address of the image's text page. */
void ukshim_boot_tables(void **table64, void **table32, const unsigned char *text);

/* The kernel's symbol table, ended by an entry without a name. */
const struct ukshim_symbol *ukshim_kernel_symbols(void);

#endif
