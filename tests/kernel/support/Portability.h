#pragma once

/* For the C bridges only: the table tirn_linux exports, found as another module would find it
 * (NULL while nothing exports it), and the check that keeps the C++ mirrors of interface records
 * in step with them. */

#include <stddef.h>

#include "ifaces/app_ctrl.h"

const IPortabilityApplicationControl *bridgePortability(void);

/* A mirror's slot sits where the interface's does. */
#define SAME_SLOT(mirror, iface, slot, as) _Static_assert(offsetof(mirror, as) == offsetof(iface, slot), #slot)
