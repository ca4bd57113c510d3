#ifndef UKSHIM_ASM_UNALIGNED_H
#define UKSHIM_ASM_UNALIGNED_H

#include <string.h>

/* x86 reads any alignment; the copy keeps the stand-in's undefined-behaviour checks quiet. */
#define get_unaligned(ptr)                                                                         \
    ({                                                                                             \
        __typeof__(*(ptr)) __gu_value;                                                             \
        memcpy(&__gu_value, (ptr), sizeof(__gu_value));                                            \
        __gu_value;                                                                                \
    })

#endif
