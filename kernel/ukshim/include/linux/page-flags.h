#ifndef UKSHIM_LINUX_PAGE_FLAGS_H
#define UKSHIM_LINUX_PAGE_FLAGS_H

struct page;

/* The pages of the stand-in's kernel image are reserved, except the one its layout marks
 * otherwise (see ukshim/syscalls.h). */
int PageReserved(const struct page *page);

#endif
