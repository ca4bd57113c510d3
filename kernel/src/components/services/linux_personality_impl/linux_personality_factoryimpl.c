/* The interceptor core's entry for personalities. */
#include "components/services/linux_personality_impl/linux_personality.h"
#include "components/services/linux_personality_impl/linux_personality_factoryimpl.h"

/* Just a method table: each personality comes from the calling task, so the factory has nothing to
   remember. */
typedef struct LinuxPersonalityFactoryImpl {
    IPersonalityFactory i_IPersonalityFactory;
    void (*delete)(struct LinuxPersonalityFactoryImpl *self);
} LinuxPersonalityFactoryImpl;

/* Must run in the task whose credentials are wanted. */
static IPersonality *factoryNewPersonality(void *self) { return newLinuxPersonality(); }

/* Nothing to free, as the factory is static. */
static void deleteLinuxPersonalityFactoryImpl(LinuxPersonalityFactoryImpl *self) {}
static void factoryDelete(void *self) { deleteLinuxPersonalityFactoryImpl(self); }

static LinuxPersonalityFactoryImpl GL_object = {
    .i_IPersonalityFactory =
        {
            .newPersonality = factoryNewPersonality,
            .object = &GL_object,
            .delete = factoryDelete,
        },
    .delete = deleteLinuxPersonalityFactoryImpl,
};

/* Returns the same shared factory on each call and never NULL. */
IPersonalityFactory *newLinuxPersonalityFactoryImpl(void)
{
    return &GL_object.i_IPersonalityFactory;
}
