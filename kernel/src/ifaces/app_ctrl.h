#ifndef TIRN_IFACES_APP_CTRL_H
#define TIRN_IFACES_APP_CTRL_H

#include "ifaces/configurator.h"
#include "ifaces/filesystem.h"
#include "ifaces/personality.h"
#include "ifaces/process_and_thread.h"
#include "ifaces/process_excluder.h"
#include "ifaces/vetting_server.h"

/* What the platform module offers the core: plain functions, no object. */
typedef struct IPortabilityApplicationControl {
    IConfigurator *(*configurator)(void);
    ISystemRoot *(*systemRoot)(void);
    IFilesystemFactory *(*filesystemFactory)(void);
    IPersonalityFactory *(*personalityFactory)(void);
    IThreadAndProcessFactory *(*threadandprocessFactory)(void);
} IPortabilityApplicationControl;

const IPortabilityApplicationControl *TIRN_Portability(void);

/* The core's filter side, which none of the modules calls. */
struct IInterceptProcessor;

/* What the interceptor core offers the modules: plain functions, no object. */
typedef struct ICoreApplicationControl {
    struct IInterceptProcessor *(*interceptProcessor)(void);
    IVettingServer *(*vettingServer)(void);
    IProcessExcluder *(*processExcluder)(void);
} ICoreApplicationControl;

/* Exported by the interceptor core. */
const ICoreApplicationControl *TIRN_Core(void);

#endif
