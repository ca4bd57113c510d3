#ifndef UKSHIM_LINUX_EXPORT_H
#define UKSHIM_LINUX_EXPORT_H

#include <linux/init.h>

void ukshim_register_symbol(const char *module, const char *name, void *address, int gpl_only);

#define __UKSHIM_EXPORT(sym, gpl)                                                                  \
    static void __attribute__((constructor)) __ukshim_export_##sym(void)                           \
    {                                                                                              \
        ukshim_register_symbol(KBUILD_MODNAME, #sym, (void *)&sym, gpl);                           \
    }

#define EXPORT_SYMBOL(sym) __UKSHIM_EXPORT(sym, 0)
#define EXPORT_SYMBOL_GPL(sym) __UKSHIM_EXPORT(sym, 1)

#endif
