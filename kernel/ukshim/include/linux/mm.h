#ifndef UKSHIM_LINUX_MM_H
#define UKSHIM_LINUX_MM_H

/* Pages: the kernel declares vmalloc_to_page here; the stand-in keeps it beside vmap. */
#include <asm/page.h>
#include <linux/gfp.h>
#include <linux/page-flags.h>
#include <linux/vmalloc.h>

#endif
