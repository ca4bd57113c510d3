#ifndef TIRN_IFACES_APP_CTRL_H
#define TIRN_IFACES_APP_CTRL_H

#include "ifaces/configurator.h"
#include "ifaces/filesystem.h"
#include "ifaces/personality.h"
#include "ifaces/process_and_thread.h"

/* What the platform module offers the core: plain functions, no object. */
typedef struct IPortabilityApplicationControl {
    IConfigurator *(*configurator)(void);
    ISystemRoot *(*systemRoot)(void);
    IFilesystemFactory *(*filesystemFactory)(void);
    IPersonalityFactory *(*personalityFactory)(void);
    IThreadAndProcessFactory *(*threadandprocessFactory)(void);
} IPortabilityApplicationControl;

const IPortabilityApplicationControl *TIRN_Portability(void);

#endif
