#ifndef TIRN_LINUX_PERSONALITY_H
#define TIRN_LINUX_PERSONALITY_H

#include "ifaces/personality.h"

/* The calling task's credentials as it acts now; NULL without memory. */
IPersonality *newLinuxPersonality(void);

#endif
