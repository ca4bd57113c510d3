#ifndef TIRN_IFACES_INTERCEPT_PROCESSING_H
#define TIRN_IFACES_INTERCEPT_PROCESSING_H

/* What the core decides for an intercepted operation. */
typedef enum EInterceptAction {
    EIA_Restart = 1,
    EIA_Next = 2,
    EIA_Allow = 3,
    EIA_Deny = 4,
    EIA_Timeout = 5,
    EIA_Error = 6
} EInterceptAction;

#endif
