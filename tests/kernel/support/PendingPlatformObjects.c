/* The platform module hands out a system root and three factories whose objects are not written
 * yet. These stand-ins let it load: the system root is an allocated record (so an allocation
 * failure at that step of the load is seen), the factories are empty singletons. Each goes when
 * its real object arrives. */
#include "ifaces/platform.h"
#include "components/services/linux_filesystem_impl/linux_filesystem_factoryimpl.h"
#include "components/services/linux_filesystem_impl/linux_systemroot.h"
#include "components/services/linux_personality_impl/linux_personality_factoryimpl.h"
#include "components/services/linux_processandthread_impl/linux_processandthread_factoryimpl.h"

static void pendingSystemRootDelete(void *self) { tirn_free(self); }

ISystemRoot *newLinuxSystemRoot(void)
{
    ISystemRoot *root = tirn_zalloc(sizeof(*root));
    if (!root)
        return NULL;
    root->object = root;
    root->delete = pendingSystemRootDelete;
    return root;
}

static void pendingFactoryDelete(void *self) { (void)self; }

static IFilesystemFactory pendingFilesystemFactory = { .object = &pendingFilesystemFactory, .delete = pendingFactoryDelete };
static IPersonalityFactory pendingPersonalityFactory = { .object = &pendingPersonalityFactory, .delete = pendingFactoryDelete };
static IThreadAndProcessFactory pendingThreadFactory = { .object = &pendingThreadFactory, .delete = pendingFactoryDelete };

IFilesystemFactory *newLinuxFilesystemFactoryImpl(void) { return &pendingFilesystemFactory; }
IPersonalityFactory *newLinuxPersonalityFactoryImpl(void) { return &pendingPersonalityFactory; }
IThreadAndProcessFactory *newLinuxThreadAndProcessFactoryImpl(void) { return &pendingThreadFactory; }
