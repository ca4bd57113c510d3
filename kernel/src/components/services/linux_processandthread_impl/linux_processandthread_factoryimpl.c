/* The interceptor core's entry for thread information. */
#include "components/services/linux_processandthread_impl/linux_processandthread_factoryimpl.h"
#include "components/services/linux_processandthread_impl/linux_threadinfo.h"

/* Carries no data of its own; the thread information is taken from the calling task. */
typedef struct LinuxThreadAndProcessFactoryImpl {
    IThreadAndProcessFactory i_IThreadAndProcessFactory;
    void (*delete)(struct LinuxThreadAndProcessFactoryImpl *self);
} LinuxThreadAndProcessFactoryImpl;

/* Call it from the thread to be described, since the constructor reads `current`. The result may
   be NULL. */
static IThreadInfo *factoryNewThreadInfo(void *self) { return newLinuxThreadInfo(); }

/* The factory has static storage, so deleting it does nothing. */
static void deleteLinuxThreadAndProcessFactoryImpl(LinuxThreadAndProcessFactoryImpl *self) {}
static void factoryDelete(void *self) { deleteLinuxThreadAndProcessFactoryImpl(self); }

/* Shared by all callers; `object` is the `self` they pass back. */
static LinuxThreadAndProcessFactoryImpl GL_object = {
    .i_IThreadAndProcessFactory =
        {
            .newThreadInfo = factoryNewThreadInfo,
            .object = &GL_object,
            .delete = factoryDelete,
        },
    .delete = deleteLinuxThreadAndProcessFactoryImpl,
};

/* Cannot fail, and takes no reference that would need releasing. */
IThreadAndProcessFactory *newLinuxThreadAndProcessFactoryImpl(void)
{
    return &GL_object.i_IThreadAndProcessFactory;
}
