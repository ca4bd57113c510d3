/*
 * Fetches inventory and network lists from the daemon and prints them as text tables on standard
 * output. runListing picks a list by name. All but the connections list then go through
 * streamRows, which sends one request, prints the heading, hands each record's row to a print
 * callback and returns the daemon's total for the closing line. listConnections runs its own loop,
 * because its records carry two kinds of row and its filter is applied here. A row is a reference
 * into the received record, so it is printed before the next read. Text fields pass through
 * boundedText into a local copy first.
 */
#include "ctl/ListCommands.h"

#include "ctl/ControlClient.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace {

// A row of a listing that the daemon could not read its inventory for: nothing more comes, so
// waiting would hang the client for ever.
[[noreturn]] void unreadableList() {
  // Rows already printed may still sit in stdout's buffer. Flushing first keeps them ahead of the
  // error text when both streams go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "quorvexctl: the daemon could not read the list\n");
  std::exit(1);
}

// Draws a rule of dashes with a joint between runs, none before the first or after the last. A run
// is the column's printf width plus its padding: one space for the first column, two for a middle
// one. So "%-8s | %-8s | %-16s" takes 9, 10 and 18, which puts each joint under a "|". Change a
// column's width and its run has to change too, in both the heading and the closing rule.
void separator(std::initializer_list<int> runs, const char* joint) {
  bool first = true;
  for (const int run : runs) {
    if (!first) std::fputs(joint, stdout);
    first = false;
    for (int i = 0; i < run; ++i) std::putchar('-');
  }
  std::putchar('\n');
}

void dashes(int count) {
  for (int i = 0; i < count; ++i) std::putchar('-');
  std::putchar('\n');
}

// A boxed line: the corner, 131 "-" and the other corner.
void boxLine(const char* left, const char* right) {
  // The corners are multi-byte UTF-8 strings, hence fputs and not putchar. With them the line is
  // 133 columns wide, which the Command row of listAutoruns matches: 12 characters of label, 119
  // of text and 2 of border.
  std::fputs(left, stdout);
  for (int i = 0; i < 131; ++i) std::putchar('-');
  std::fputs(right, stdout);
  std::putchar('\n');
}

// One joint for the rule under a heading, one for the rule that closes the table. They are strings
// because each character takes three bytes in UTF-8.
constexpr const char* kHeadJoint = "\u256c";   // ╬
constexpr const char* kCloseJoint = "\u2569";  // ╩

// The request, then the stream: `row` for each record until the end record, whose total is
// returned. A record the daemon marks unreadable ends the client.
template <typename Row, typename Print>
int32_t streamRows(ControlCommand type, uint8_t all, void (*heading)(), Row ControlMessage::Payload::*member,
                   Print print) {
  // Row is deduced from the member pointer, so one loop serves each payload type that has a state
  // and a total. The heading is a plain function pointer, so only a lambda that captures nothing
  // can be passed for it.
  auto request = newControlRequest(type);
  request->payload.list.all = all;
  // Sending comes before the heading: a failed send ends the process, and no heading is then left
  // standing without a table.
  sendStreamRequest(*request);
  heading();
  for (;;) {
    // The whole record has to be read, since a row reaches far past the progress fields that
    // readStreamRecord is meant for.
    const ControlMessage& reply = readWholeStreamRecord();
    const Row& row = reply.payload.*member;
    // State 2 is the end record: it carries the total and no row, so it must be caught before
    // printing. State 0 means the list could not be read. Any other state is printed as a row.
    if (row.state == 2) return row.total;
    if (row.state == 0) unreadableList();
    print(row);
  }
}

// Name lists of groups and modules: the first 256 names at most, joined by " - ".
template <std::size_t N>
void nameList(const char (&names)[kListMaxNames][N], int32_t count, const char* none) {
  if (count <= 0) {
    std::fputs(none, stdout);
    return;
  }
  char copy[N];
  // The count can be larger than the array, so the loop is capped at the array's size. A count of
  // 300 prints the 256 stored names and then "...", while a count of exactly 256 prints no dots.
  const int32_t shown = count < kListMaxNames ? count : kListMaxNames;
  // One copy buffer is enough here, because each name is printed before the next one overwrites
  // it.
  for (int32_t i = 0; i < shown; ++i) std::printf(i == 0 ? "%s" : " - %s", boundedText(names[i], copy));
  if (count > kListMaxNames) std::fputs("...", stdout);
}

// The detailed package form's lists: one entry a line after a newline, or "None".
template <std::size_t N>
void entryList(const char (&entries)[kListMaxNames][N], int32_t count, bool newlineAfterNone) {
  // The flag lets the caller settle the spacing after "None". Dependencies pass false because the
  // next label begins with its own newline; config files pass true so that the dashes after them
  // start on a new line.
  if (count <= 0) {
    std::fputs(newlineAfterNone ? "None\n" : "None", stdout);
    return;
  }
  std::putchar('\n');
  char copy[N];
  const int32_t shown = count < kListMaxNames ? count : kListMaxNames;
  for (int32_t i = 0; i < shown; ++i) std::printf("\t%s\n", boundedText(entries[i], copy));
  if (count > kListMaxNames) std::fputs("\t...\n", stdout);
}

// A crontab time field: "*" for any, else the value's remainder on its range.
std::string timeField(int32_t value, int32_t range) {
  // The ranges passed in are one above the largest value to keep, so month 12 with range 13 stays
  // 12. A minute of 75 with range 60 would print as 15. Only -1 means "any"; 0 is an ordinary
  // value and prints as "0".
  if (value == -1) return "*";
  return std::to_string(value % range);
}

// The daemon's platform prints a 64-bit address as "%p" does there: "0x" and hex digits,
// "(nil)" for 0. This client is 32-bit, where "%p" would take half the value.
std::string pointerText(uint64_t address) {
  if (address == 0) return "(nil)";
  // The longest result is "0x", 16 hex digits and the terminator, 19 bytes in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, address);
  return text;
}

using Field = char[kListTextSize];

}  // namespace

bool allOption(const char* option) {
  // The test for "-" comes before the search, so an empty argument never has option + 1 looked at.
  // The search takes an "a" at any place: "-a", "-la" and "--all" all match.
  return option != nullptr && option[0] == '-' && std::strchr(option + 1, 'a') != nullptr;
}

// Turns letters into protocol names for listConnections. An empty result together with true means
// no filter, which is what both a missing argument and "a" give. On false the vector may hold the
// names parsed so far, so the caller must not use it.
bool parseConnectionsOption(const char* option, std::vector<std::string>& protocols) {
  protocols.clear();
  if (option == nullptr) return true;
  if (option[0] != '-' || option[1] == '\0') return false;
  for (const char* at = option + 1; *at != '\0'; ++at) {
    const char* name = nullptr;
    switch (*at) {
      case 't':
        name = "tcp";
        break;
      case 'u':
        name = "udp";
        break;
      case 'r':
        name = "raw";
        break;
      case 'i':
        name = "igmp";
        break;
      case 'a':
        // Names gathered before the "a" are dropped, and whatever follows it is not looked at:
        // "-t6a" lists everything.
        protocols.clear();
        return true;
      default:
        return false;
    }
    std::string protocol = name;
    // The character after a letter belongs to it, whatever it is.
    if (at[1] != '\0') {
      // Only a "6" changes the name; another character is skipped. So "-t6u" gives tcp6 and udp,
      // "-t4t6" gives tcp and tcp6, and "-tu" gives tcp alone. The check for the terminator above
      // matters: stepping onto it here would make the loop's own increment run past the end of the
      // string.
      if (at[1] == '6') protocol += '6';
      ++at;
    }
    protocols.push_back(protocol);
  }
  return true;
}

std::string formatEndpoint(const char* address, int32_t port) {
  char text[256];
  // An address too long for the buffer is cut, and the port is lost with it. IPv6 addresses get no
  // brackets, so "::1" with port 53 prints as ":::53".
  std::snprintf(text, sizeof text, "%s:%d", address, port);
  return text;
}

// Prints the process table. The rows and the total both come from the daemon; nothing is counted
// or filtered here.
void listProcesses() {
  const int32_t total = streamRows(
      kListProcessesRequest, 0,
      [] {
        std::printf("%-8s | %-8s | %-16s | %-48s | %-48s | %-48s\n", "PID", "PPID", "User Name",
                    "Process Current Working Directory", "Process Execution", "Command Line");
        separator({9, 10, 18, 50, 50, 14}, kHeadJoint);
      },
      &ControlMessage::Payload::process,
      [](const ProcessRow& row) {
        // Each field of one printf needs its own buffer: the arguments are all evaluated before
        // anything is printed, so a shared buffer would show the same text in each column.
        Field user, command, directory, executable;
        boundedText(row.commandLine, command);
        // Line feed, vertical tab, form feed and carriage return become spaces, so that a command
        // line with line breaks stays on one table line. This works on the copy, as the row is
        // const, and the terminator is 0 and so left alone.
        for (char& c : command)
          if (c >= 10 && c <= 13) c = ' ';
        std::printf("%-8d | %-8d | %-16s | %-48s | %-48s | %-48s\n", row.pid, row.ppid, boundedText(row.userName, user),
                    boundedText(row.workingDirectory, directory), boundedText(row.executablePath, executable), command);
      });
  separator({9, 10, 18, 50, 50, 14}, kCloseJoint);
  std::printf("Total : %d \n", total);
}

// The flag only travels in the request; which users it adds is up to the daemon, and each row
// received is printed.
void listUsers(bool all) {
  const int32_t total = streamRows(
      kListUsersRequest, all ? 1 : 0,
      [] {
        std::printf("%-32s | %-8s | %-8s | %-32s | %-32s | %-32s\n", "User Name", "UID", "GID",
                    "Full Name ( Or Comment )", "Home Directory", "Shell");
        separator({33, 10, 10, 34, 34, 5}, kHeadJoint);
      },
      &ControlMessage::Payload::user,
      [](const UserRow& row) {
        Field name, fullName, home, shell;
        std::printf("%-32s | %-8d | %-8d | %-32s | %-32s | %-32s\n", boundedText(row.name, name), row.uid, row.gid,
                    boundedText(row.fullName, fullName), boundedText(row.homeDirectory, home),
                    boundedText(row.shell, shell));
      });
  separator({33, 10, 10, 34, 34, 5}, kCloseJoint);
  std::printf("Total : %d\n", total);
}

void listGroups(bool all) {
  const int32_t total = streamRows(
      kListGroupsRequest, all ? 1 : 0,
      [] {
        std::printf("%-32s | %-8s | Members\n", "Group Name", "GID");
        separator({33, 10, 7}, kHeadJoint);
      },
      &ControlMessage::Payload::group,
      [](const GroupRow& row) {
        Field name;
        std::printf("%-32s | %-8d | ", boundedText(row.name, name), row.gid);
        // The member names go last on the line because their length varies and no column could
        // hold them.
        nameList(row.members, row.memberCount, "No members in this group");
        std::putchar('\n');
      });
  separator({33, 10, 7}, kCloseJoint);
  std::printf("Total : %d\n", total);
}

void listCrontabs() {
  // Heading and rows share one format, so their columns can't drift apart. It is static so that
  // both lambdas can use it without a capture, which would stop the heading from converting to a
  // function pointer.
  static constexpr const char* kFormat = "%-32s | %-5s | %-12s | %-11s | %-4s | %-6s | %s\n";
  const int32_t total = streamRows(
      kListCrontabsRequest, 0,
      [] {
        std::printf(kFormat, "User Name", "Month", "Day Of Month", "Day OF Week", "Hour", "Minute", "Command");
        separator({33, 7, 14, 13, 6, 8, 9}, kHeadJoint);
      },
      &ControlMessage::Payload::crontab,
      [](const CrontabRow& row) {
        Field user, command;
        // The strings returned by timeField are temporaries that live until the end of this printf
        // call, so their c_str() pointers stay valid while it prints.
        std::printf(kFormat, boundedText(row.userName, user), timeField(row.month, 13).c_str(),
                    timeField(row.dayOfMonth, 32).c_str(), timeField(row.dayOfWeek, 8).c_str(),
                    timeField(row.hour, 24).c_str(), timeField(row.minute, 60).c_str(),
                    boundedText(row.command, command));
      });
  separator({33, 7, 14, 13, 6, 8, 9}, kCloseJoint);
  std::printf("Total : %d\n", total);
}

void listAnacronJobs() {
  const int32_t total = streamRows(
      kListAnacronJobsRequest, 0,
      [] {
        std::printf("%-32s | %-16s | %-13s | %s\n", "Job Identifier", "Delay In Minutes", "Delay In Days", "Command");
        separator({33, 18, 15, 9}, kHeadJoint);
      },
      &ControlMessage::Payload::anacron,
      [](const AnacronRow& row) {
        Field job, command;
        std::printf("%-32s | %-16d | %-13d | %s\n", boundedText(row.jobIdentifier, job), row.delayMinutes,
                    row.periodDays, boundedText(row.command, command));
      });
  separator({33, 18, 15, 9}, kCloseJoint);
  std::printf("Total : %d\n", total);
}

void listKernelModules() {
  const int32_t total = streamRows(
      kListKernelModulesRequest, 0,
      [] {
        std::printf("%-32s | %-12s | %-15s | %-20s | %-15s | Used By\n", "Name", "Size", "State", "Address",
                    "Reference Count");
        separator({33, 14, 17, 22, 17, 8}, kHeadJoint);
      },
      &ControlMessage::Payload::kernelModule,
      [](const KernelModuleRow& row) {
        Field name, state;
        // The address goes through pointerText because it is 64 bits wide whatever the client's
        // own pointer size.
        std::printf("%-32s | %-12d | %-15s | %-20s | %-15d | ", boundedText(row.name, name), row.size,
                    boundedText(row.stateText, state), pointerText(row.loadAddress).c_str(), row.referenceCount);
        nameList(row.usedBy, row.usedByCount, "Used By no one");
        std::putchar('\n');
      });
  separator({33, 14, 17, 22, 17, 8}, kCloseJoint);
  std::printf("Total : %d\n", total);
}

void listAutoruns() {
  const int32_t total = streamRows(
      kListAutorunsRequest, 0, [] { boxLine("\u2554", "\u2557"); }, &ControlMessage::Payload::autorun,
      [](const AutorunRow& row) {
        Field command, description, path, rule;
        std::printf("| Command : %-119s |\n", boundedText(row.command, command));
        std::printf("| Description : %-115s |\n", boundedText(row.description, description));
        std::printf("| filePath : %-117s|\n", boundedText(row.filePath, path));
        std::printf("| Rule : %-122s |\n", boundedText(row.rule, rule));
        boxLine("\u2560", "\u2563");
      });
  boxLine("\u255a", "\u255d");
  std::printf("Total : %d\n", total);
}

void listServices() {
  const int32_t total = streamRows(
      kListServicesRequest, 0,
      [] {
        std::printf("%-64s | %-64s | %-64s\n", "File Name", "Description", "Execution Start");
        separator({65, 66, 17}, kHeadJoint);
      },
      &ControlMessage::Payload::service,
      [](const ServiceRow& row) {
        Field file, description, start;
        std::printf("%-64s | %-64s | %-64s\n", boundedText(row.fileName, file),
                    boundedText(row.description, description), boundedText(row.executionStart, start));
      });
  separator({65, 66, 16}, kCloseJoint);
  std::printf("Total : %d\n", total);
}

// Both forms send the same request; the flag stays in the client and only chooses the layout. The
// detailed form prints one block per package with its lists, the other one table line without
// them.
void listPackages(bool detail) {
  if (detail) {
    const int32_t total = streamRows(
        kListPackagesRequest, 0, [] { std::putchar('\n'); }, &ControlMessage::Payload::package,
        [](const PackageRow& row) {
          // One buffer can serve these four fields because each is printed by its own call before
          // the next is copied.
          Field text;
          std::printf("Name : %s\n", boundedText(row.name, text));
          std::printf("Description : %s\n", boundedText(row.description, text));
          std::printf("Architecture : %s\n", boundedText(row.architecture, text));
          std::printf("Maintainer : %s\n", boundedText(row.maintainer, text));
          std::fputs("Dependencies : ", stdout);
          entryList(row.dependencies, row.dependencyCount, false);
          std::fputs("\nConfig Files : ", stdout);
          entryList(row.configFiles, row.configFileCount, true);
          dashes(48);
        });
    dashes(77);
    std::printf("Total : %d\n", total);
    return;
  }
  const int32_t total = streamRows(
      kListPackagesRequest, 0,
      [] {
        std::printf("%-32s | %-12s | %-80s | %s\n", "Package Name", "Architecture", "Description", "Maintainer");
        separator({33, 14, 82, 11}, kHeadJoint);
      },
      &ControlMessage::Payload::package,
      [](const PackageRow& row) {
        Field name, architecture, description, maintainer;
        std::printf("%-32s | %-12s | %-80s  | %s", boundedText(row.name, name),
                    boundedText(row.architecture, architecture), boundedText(row.description, description),
                    boundedText(row.maintainer, maintainer));
        std::putchar('\n');
      });
  separator({33, 14, 82, 11}, kCloseJoint);
  std::printf("Total : %d\n", total);
}

void listListeningPorts() {
  const int32_t total = streamRows(
      kListListeningPortsRequest, 0,
      [] {
        std::printf("%-10s | %-10s | %-25s | %-10s | %-8s | %-8s | %-10s | %-10s | %-10s |\n", "Protocol", "Interface",
                    "Listening Ip Address", "State", "PID", "UID", "Username", "Inode", "Reference Count");
        separator({11, 12, 27, 12, 10, 10, 12, 12, 18}, kHeadJoint);
      },
      &ControlMessage::Payload::listeningSocket,
      [](const ListeningSocketRow& row) {
        // The copies take their sizes from the row's own fields, since boundedText accepts only a
        // copy of exactly the field's size.
        char protocol[sizeof row.protocol], interface[sizeof row.interface], address[sizeof row.address],
            state[sizeof row.stateText], user[sizeof row.userName];
        std::printf("%-10s | %-10s | %-25s | %-10s | %-8d | %-8d | %-10s | %-10" PRIu64 " | %-15s |\n",
                    boundedText(row.protocol, protocol), boundedText(row.interface, interface),
                    boundedText(row.address, address), boundedText(row.stateText, state), row.pid, row.uid,
                    boundedText(row.userName, user), row.inode, "----");
      });
  dashes(71);
  std::printf("Total : %d\n", total);
}

// Prints connections and multicast groups in one table. The protocol filter isn't part of the
// request: the daemon sends everything and the client drops what doesn't pass. The total is
// therefore counted here and covers only the printed rows.
void listConnections(const std::vector<std::string>& protocols) {
  auto request = newControlRequest(kListConnectionsRequest);
  sendStreamRequest(*request);
  std::printf("%-10s | %-10s | %-25s | %-25s | %-15s | %-8s | %-8s | %-10s | %-10s | %-10s |\n", "Protocol",
              "Interface", "Source Address", "Destination Address", "State", "PID", "UID", "Username", "Inode",
              "Reference Count");
  separator({11, 12, 27, 27, 17, 10, 10, 12, 12, 18}, kHeadJoint);
  // Names are compared whole, so "tcp" does not let "tcp6" through. An empty list lets everything
  // pass.
  auto passes = [&](const char* protocol) {
    if (protocols.empty()) return true;
    for (const std::string& wanted : protocols)
      if (wanted == protocol) return true;
    return false;
  };
  int32_t printed = 0;
  for (;;) {
    const ControlMessage& reply = readWholeStreamRecord();
    const ConnectionsReply& record = reply.payload.connections;
    // A record has one state for connections and one for groups, and the stream ends only when
    // both are 2. With connections at 2 and groups still at another nonzero value, reading goes
    // on.
    if (record.connectionState == 2 && record.group.groupState == 2) break;
    // A group state of 0 counts as a failure only once the connections have ended; before that it
    // is ignored.
    if (record.connectionState == 0 || (record.connectionState == 2 && record.group.groupState == 0)) unreadableList();
    char groupProtocol[sizeof record.group.protocol];
    boundedText(record.group.protocol, groupProtocol);
    // The group's protocol text decides which half of the record is printed: "igmp" or "igmp6"
    // selects the group, anything else the connection.
    if (std::strcmp(groupProtocol, "igmp") == 0 || std::strcmp(groupProtocol, "igmp6") == 0) {
      if (!passes(groupProtocol)) continue;
      const MulticastGroupRow& group = record.group;
      char interface[sizeof group.interface], address[sizeof group.groupAddress];
      // A group has no peer, state, process or user, so those columns get "----". Its user count
      // fills the last column, which connection rows leave as "----".
      std::printf("%-10s | %-10s | %-25s | %-25s | %-15s | %-8s | %-8s | %-10s | %-10s | %-15d |\n", groupProtocol,
                  boundedText(group.interface, interface), boundedText(group.groupAddress, address), "----", "----",
                  "----", "----", "----", "----", group.users);
    } else {
      const ConnectionRow& row = record.connection;
      char protocol[sizeof row.protocol], interface[sizeof row.interface], source[sizeof row.sourceAddress],
          destination[sizeof row.destinationAddress], state[sizeof row.stateText], user[sizeof row.userName];
      boundedText(row.protocol, protocol);
      if (!passes(protocol)) continue;
      std::printf("%-10s | %-10s | %-25s | %-25s | %-15s | %-8d | %-8d | %-10s | %-10" PRIu64 " | %-15s |\n", protocol,
                  boundedText(row.interface, interface),
                  formatEndpoint(boundedText(row.sourceAddress, source), row.sourcePort).c_str(),
                  formatEndpoint(boundedText(row.destinationAddress, destination), row.destinationPort).c_str(),
                  boundedText(row.stateText, state), row.pid, row.uid, boundedText(row.userName, user), row.inode,
                  "----");
    }
    ++printed;
  }
  dashes(71);
  std::printf("Total : %d\n", printed);
}

int runListing(const char* subcommand, const char* option) {
  // A string_view makes the comparisons below compare text and not pointers. A name that matches
  // none of them falls through to 0 without output, so the caller has to check the name first.
  const std::string_view name = subcommand;
  if (name == "connections") {
    std::vector<std::string> protocols;
    // The option is parsed before anything is sent, so a wrong one costs no exchange with the
    // daemon.
    if (!parseConnectionsOption(option, protocols)) {
      printUsage();
      return -1;
    }
    listConnections(protocols);
  } else if (name == "processes") {
    listProcesses();
  } else if (name == "users") {
    listUsers(allOption(option));
  } else if (name == "groups") {
    listGroups(allOption(option));
  } else if (name == "crontabs") {
    listCrontabs();
  } else if (name == "anacrons") {
    listAnacronJobs();
  } else if (name == "kernelModules") {
    listKernelModules();
  } else if (name == "autorunList") {
    listAutoruns();
  } else if (name == "services") {
    listServices();
  } else if (name == "packages") {
    listPackages(allOption(option));
  } else if (name == "listeningPorts") {
    listListeningPorts();
  }
  return 0;
}
