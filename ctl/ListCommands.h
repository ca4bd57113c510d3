// The inventory and network listings: one request, then the daemon's stream of row records
// printed as fixed-width tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs the listing `subcommand` (already known to be one) with the command line's option
// argument (null when absent). The result is the process's exit status as for
// runControlClient: 0 after a completed listing, -1 after the usage text.
int runListing(const char* subcommand, const char* option);

void listProcesses();
void listUsers(bool all);
void listGroups(bool all);
void listCrontabs();
void listAnacronJobs();
void listKernelModules();
void listAutoruns();
void listServices();
void listPackages(bool detail);
void listListeningPorts();
void listConnections(const std::vector<std::string>& protocols);

// The "all" option of users, groups and packages: an argument starting with "-" with an "a"
// somewhere after it.
bool allOption(const char* option);
// The protocol filter of "connections"; false for an argument the usage text must answer.
bool parseConnectionsOption(const char* option, std::vector<std::string>& protocols);
// "%s:%d" of an endpoint, as the connection rows print it.
std::string formatEndpoint(const char* address, std::int32_t port);
