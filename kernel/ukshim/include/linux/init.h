#ifndef UKSHIM_LINUX_INIT_H
#define UKSHIM_LINUX_INIT_H

#include <linux/compiler.h>

#ifndef KBUILD_MODNAME
#error "every module source is compiled with KBUILD_MODNAME set to its module's name"
#endif

#define __init
#define __exit
#define __initdata
#define __exitdata
#define __exit_p(x) x

#define __UKSHIM_CONCAT2(a, b) a##b
#define __UKSHIM_CONCAT(a, b) __UKSHIM_CONCAT2(a, b)
#define __UKSHIM_UNIQUE(prefix) __UKSHIM_CONCAT(prefix, __LINE__)

/* Registration runs before main(), so a test program knows every module it was linked with and
 * loads and unloads them by name (see ukshim.h). */
void ukshim_register_init(const char *module, int (*fn)(void));
void ukshim_register_exit(const char *module, void (*fn)(void));

#define module_init(fn)                                                                            \
    static void __attribute__((constructor)) __ukshim_module_init_##fn(void)                       \
    {                                                                                              \
        ukshim_register_init(KBUILD_MODNAME, fn);                                                  \
    }

#define module_exit(fn)                                                                            \
    static void __attribute__((constructor)) __ukshim_module_exit_##fn(void)                       \
    {                                                                                              \
        ukshim_register_exit(KBUILD_MODNAME, fn);                                                  \
    }

#endif
