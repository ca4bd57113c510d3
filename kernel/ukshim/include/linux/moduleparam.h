/*
 * Registers module parameters and their descriptions as the binary is loaded, before main: each
 * macro expands to a constructor function that passes the module's name and the parameter's name
 * as strings to a shim call.
 */
#ifndef UKSHIM_LINUX_MODULEPARAM_H
#define UKSHIM_LINUX_MODULEPARAM_H

#include <linux/init.h>
#include <linux/stat.h>
#include <linux/types.h>

/* A parameter is registered with its type's name; tests set it from text before the load, as
 * insmod would (see ukshim.h). */
void ukshim_register_param(const char *module, const char *name, const char *type, void *address,
                           unsigned short perm);
void ukshim_register_param_desc(const char *module, const char *name, const char *desc);

/* The type travels as a string beside an untyped address, so the two must agree:
   module_param(debug, int, 0644) registers "debug", "int" and &debug. The variable must be
   declared above the macro. */
#define module_param(name, type, perm)                                                             \
    static void __attribute__((constructor)) __ukshim_param_##name(void)                           \
    {                                                                                              \
        ukshim_register_param(KBUILD_MODNAME, #name, #type, &name, (perm));                        \
    }

#define MODULE_PARM_DESC(name, desc)                                                               \
    static void __attribute__((constructor)) __ukshim_parm_desc_##name(void)                       \
    {                                                                                              \
        ukshim_register_param_desc(KBUILD_MODNAME, #name, desc);                                   \
    }

#endif
