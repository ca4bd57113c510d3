#include "service/StandIns.h"

#include "service/ControlServer.h"

#include <climits>
#include <cstring>

#include <sys/sysinfo.h>
#include <unistd.h>

namespace StandIn {

}  // namespace StandIn
