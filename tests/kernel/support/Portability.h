#pragma once

/* For the C bridges only: the table tirn_linux exports, found as another module would find it;
 * NULL while nothing exports it. */

#include "ifaces/app_ctrl.h"

const IPortabilityApplicationControl *bridgePortability(void);
