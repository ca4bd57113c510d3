/*
 * Declares the accessor for the shared factory of personalities.
 */
#ifndef TIRN_LINUX_PERSONALITY_FACTORYIMPL_H
#define TIRN_LINUX_PERSONALITY_FACTORYIMPL_H

#include "ifaces/personality.h"

IPersonalityFactory *newLinuxPersonalityFactoryImpl(void);

#endif
