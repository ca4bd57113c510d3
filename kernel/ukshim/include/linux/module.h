#ifndef UKSHIM_LINUX_MODULE_H
#define UKSHIM_LINUX_MODULE_H

#include <linux/export.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>

struct module;
#define THIS_MODULE ((struct module *)0)

/* The module whose memory holds `addr`, NULL for none; the caller keeps preemption off. */
struct module *__module_address(unsigned long addr);

void ukshim_register_modinfo(const char *module, const char *tag, const char *value);

#define MODULE_INFO(tag, info)                                                                     \
    static void __attribute__((constructor)) __UKSHIM_UNIQUE(__ukshim_modinfo_)(void)              \
    {                                                                                              \
        ukshim_register_modinfo(KBUILD_MODNAME, #tag, info);                                       \
    }

#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_AUTHOR(text) MODULE_INFO(author, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_VERSION(text) MODULE_INFO(version, text)
#define MODULE_SOFTDEP(text) MODULE_INFO(softdep, text)

/* Looks an exported symbol up by name and pins its module until symbol_put; NULL while the
 * exporting module is not loaded. */
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
#define symbol_get(sym) ((__typeof__(&sym))(__symbol_get(#sym)))
#define symbol_put(sym) __symbol_put(#sym)

#endif
