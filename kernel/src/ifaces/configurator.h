#ifndef TIRN_IFACES_CONFIGURATOR_H
#define TIRN_IFACES_CONFIGURATOR_H

#include <linux/types.h>

/* The directory a configurable is published under: "i", "ip", "if" and "fi". */
typedef enum EConfigurationGroup {
    ECG_Interceptor = 1,
    ECG_InterceptProcessor = 2,
    ECG_InterceptFilter = 3,
    ECG_FilterInterfaces = 4,
    ECG_MAX = 5
} EConfigurationGroup;

/* One named text of a configurable; an array of them ends with an element whose name is NULL.
 * `maxvalue_sz` counts the terminating NUL. */
typedef struct PODConfigurationElement {
    const char *name;
    char *value;
    int maxvalue_sz;
    bool writable;
    bool world_readable;
} PODConfigurationElement;

/* The configurator keeps the configurable's name and element names without copying them: they
 * must outlive the attachment. */
typedef struct IConfigurable {
    const char *(*name)(void *self);
    PODConfigurationElement *(*all)(void *self);
    const char *(*get)(void *self, const char *element);
    void (*set)(void *self, const char *element, const char *value);
    void *object;
    void (*delete)(void *self);
} IConfigurable;

typedef struct IConfigurator {
    int (*attach)(void *self, EConfigurationGroup group, IConfigurable *item);
    void (*detach)(void *self, IConfigurable *item);
    void *object;
    void (*delete)(void *self);
} IConfigurator;

#endif
