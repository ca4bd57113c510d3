#include "management/ManagementSession.h"
#include "management/ServerConnection.h"
#include "service/ManagementHooks.h"
#include "service/ServiceBody.h"

int main(int argc, char** argv)
{
    setManagementHooks({&startServerConnection, &managementServerName});
    return runDaemon(argc, argv);
}
