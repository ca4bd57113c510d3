// The listings of the real i386 control client against a stand-in daemon that answers with
// chosen rows: every table byte for byte, the protocol filter of "connections", and how the
// client ends when the daemon fails it.
#include "e2e/support/E2eSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>

using namespace e2e;

namespace {

// Runs the real client program against a FakeDaemon and compares its output with stored texts. The
// helpers build reply records: rowsOf and connectionRecords make the rows, endRecord closes a
// list, and answering wraps the records into a responder that sends them when the expected request
// arrives. A reply has the type of its request plus one, and its state tells the client what it
// holds: 1 a row, 2 the end, 0 a list that could not be read. Rows and golden texts describe the
// same data in two places, so a change to one needs the same change in the other.
class ClientListingTest : public PrivateNamespaceTest {};

using Record = std::unique_ptr<ControlMessage>;

// The message is value-initialised, so a row sets just what its test needs. Several golden texts
// rest on those defaults, such as "(nil)" for a module without a load address and "No members in
// this group" for a group without a member count.
Record record(std::uint8_t type) {
  auto r = std::make_unique<ControlMessage>();
  r->type = type;
  return r;
}

// N is deduced from the array itself, so the bound cannot disagree with the field, and passing a
// plain pointer does not compile.
template <std::size_t N>
void put(char (&field)[N], const std::string& text) {
  // The text goes through "%s" so that a percent sign in it is copied and not read as a format.
  // Text longer than N - 1 characters is cut, and the field still ends in a null.
  std::snprintf(field, N, "%s", text.c_str());
}

// Replaces the first occurrence and no later one. A text without the marker comes back unchanged,
// which lets expectedRows apply both of its markers to each table without asking which table it
// is.
std::string replaced(std::string text, const std::string& marker, const std::string& with) {
  const size_t at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), with);
  return text;
}

// Generated expectations: each text as printf formats it.
const std::map<std::string, std::string> kEmpty = {
    {"processes",
     "PID      | PPID     | User Name        | Process Current Working Directory                | Process Execution    "
     "                            | Command Line                                    \n"
     "---------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------------\xe2"
     "\x95"
     "\xac"
     "--------------------------------------------------\xe2"
     "\x95"
     "\xac"
     "--------------------------------------------------\xe2"
     "\x95"
     "\xac"
     "--------------\n"
     "---------\xe2"
     "\x95"
     "\xa9"
     "----------\xe2"
     "\x95"
     "\xa9"
     "------------------\xe2"
     "\x95"
     "\xa9"
     "--------------------------------------------------\xe2"
     "\x95"
     "\xa9"
     "--------------------------------------------------\xe2"
     "\x95"
     "\xa9"
     "--------------\n"
     "Total : 0 \n"
     ""},
    {"users",
     "User Name                        | UID      | GID      | Full Name ( Or Comment )         | Home Directory       "
     "            | Shell                           \n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------------------------------\xe2"
     "\x95"
     "\xac"
     "----------------------------------\xe2"
     "\x95"
     "\xac"
     "-----\n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "----------\xe2"
     "\x95"
     "\xa9"
     "----------\xe2"
     "\x95"
     "\xa9"
     "----------------------------------\xe2"
     "\x95"
     "\xa9"
     "----------------------------------\xe2"
     "\x95"
     "\xa9"
     "-----\n"
     "Total : 0\n"
     ""},
    {"groups",
     "Group Name                       | GID      | Members\n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "-------\n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "----------\xe2"
     "\x95"
     "\xa9"
     "-------\n"
     "Total : 0\n"
     ""},
    {"crontabs",
     "User Name                        | Month | Day Of Month | Day OF Week | Hour | Minute | Command\n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "-------\xe2"
     "\x95"
     "\xac"
     "--------------\xe2"
     "\x95"
     "\xac"
     "-------------\xe2"
     "\x95"
     "\xac"
     "------\xe2"
     "\x95"
     "\xac"
     "--------\xe2"
     "\x95"
     "\xac"
     "---------\n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "-------\xe2"
     "\x95"
     "\xa9"
     "--------------\xe2"
     "\x95"
     "\xa9"
     "-------------\xe2"
     "\x95"
     "\xa9"
     "------\xe2"
     "\x95"
     "\xa9"
     "--------\xe2"
     "\x95"
     "\xa9"
     "---------\n"
     "Total : 0\n"
     ""},
    {"anacrons",
     "Job Identifier                   | Delay In Minutes | Delay In Days | Command\n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "------------------\xe2"
     "\x95"
     "\xac"
     "---------------\xe2"
     "\x95"
     "\xac"
     "---------\n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "------------------\xe2"
     "\x95"
     "\xa9"
     "---------------\xe2"
     "\x95"
     "\xa9"
     "---------\n"
     "Total : 0\n"
     ""},
    {"kernelModules",
     "Name                             | Size         | State           | Address              | Reference Count | "
     "Used By\n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "--------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "--------\n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "--------------\xe2"
     "\x95"
     "\xa9"
     "-----------------\xe2"
     "\x95"
     "\xa9"
     "----------------------\xe2"
     "\x95"
     "\xa9"
     "-----------------\xe2"
     "\x95"
     "\xa9"
     "--------\n"
     "Total : 0\n"
     ""},
    {"autorunList",
     "\xe2"
     "\x95"
     "\x94"
     "-----------------------------------------------------------------------------------------------------------------"
     "------------------\xe2"
     "\x95"
     "\x97"
     "\n"
     "\xe2"
     "\x95"
     "\x9a"
     "-----------------------------------------------------------------------------------------------------------------"
     "------------------\xe2"
     "\x95"
     "\x9d"
     "\n"
     "Total : 0\n"
     ""},
    {"services",
     "File Name                                                        | Description                                   "
     "                   | Execution Start                                                 \n"
     "-----------------------------------------------------------------\xe2"
     "\x95"
     "\xac"
     "------------------------------------------------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\n"
     "-----------------------------------------------------------------\xe2"
     "\x95"
     "\xa9"
     "------------------------------------------------------------------\xe2"
     "\x95"
     "\xa9"
     "----------------\n"
     "Total : 0\n"
     ""},
    {"packages",
     "Package Name                     | Architecture | Description                                                    "
     "                  | Maintainer\n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "--------------\xe2"
     "\x95"
     "\xac"
     "----------------------------------------------------------------------------------\xe2"
     "\x95"
     "\xac"
     "-----------\n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "--------------\xe2"
     "\x95"
     "\xa9"
     "----------------------------------------------------------------------------------\xe2"
     "\x95"
     "\xa9"
     "-----------\n"
     "Total : 0\n"
     ""},
    {"packages -a",
     "\n"
     "-----------------------------------------------------------------------------\n"
     "Total : 0\n"
     ""},
    {"listeningPorts",
     "Protocol   | Interface  | Listening Ip Address      | State      | PID      | UID      | Username   | Inode      "
     "| Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "-----------------------------------------------------------------------\n"
     "Total : 0\n"
     ""},
    {"connections",
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "-----------------------------------------------------------------------\n"
     "Total : 0\n"
     ""},
};

// Expected output for the rows that rowsOf builds, keyed by the client's arguments after "list".
// "packages" and "packages -a" are two renderings of the same records. @MEMBERS@ and @DEPS@ stand
// for lists of 256 names that expectedRows fills in. "connections" has no entry here, as its texts
// are in kConnectionOptions.
const std::map<std::string, std::string> kRows = {
    {"processes",
     "PID      | PPID     | User Name        | Process Current Working Directory                | Process Execution    "
     "                            | Command Line                                    \n"
     "---------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------------\xe2"
     "\x95"
     "\xac"
     "--------------------------------------------------\xe2"
     "\x95"
     "\xac"
     "--------------------------------------------------\xe2"
     "\x95"
     "\xac"
     "--------------\n"
     "42       | 1        | root             | /srv                                             | /usr/bin/worker      "
     "                            | worker --a  b c                                 \n"
     "---------\xe2"
     "\x95"
     "\xa9"
     "----------\xe2"
     "\x95"
     "\xa9"
     "------------------\xe2"
     "\x95"
     "\xa9"
     "--------------------------------------------------\xe2"
     "\x95"
     "\xa9"
     "--------------------------------------------------\xe2"
     "\x95"
     "\xa9"
     "--------------\n"
     "Total : 7 \n"
     ""},
    {"groups",
     "Group Name                       | GID      | Members\n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "-------\n"
     "staff                            | 50       | @MEMBERS@\n"
     "empty                            | 51       | No members in this group\n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "----------\xe2"
     "\x95"
     "\xa9"
     "-------\n"
     "Total : 2\n"
     ""},
    {"crontabs",
     "User Name                        | Month | Day Of Month | Day OF Week | Hour | Minute | Command\n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "-------\xe2"
     "\x95"
     "\xac"
     "--------------\xe2"
     "\x95"
     "\xac"
     "-------------\xe2"
     "\x95"
     "\xac"
     "------\xe2"
     "\x95"
     "\xac"
     "--------\xe2"
     "\x95"
     "\xac"
     "---------\n"
     "alice                            | 1     | *            | 7           | 5    | *      | /usr/bin/backup --now\n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "-------\xe2"
     "\x95"
     "\xa9"
     "--------------\xe2"
     "\x95"
     "\xa9"
     "-------------\xe2"
     "\x95"
     "\xa9"
     "------\xe2"
     "\x95"
     "\xa9"
     "--------\xe2"
     "\x95"
     "\xa9"
     "---------\n"
     "Total : 1\n"
     ""},
    {"anacrons",
     "Job Identifier                   | Delay In Minutes | Delay In Days | Command\n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "------------------\xe2"
     "\x95"
     "\xac"
     "---------------\xe2"
     "\x95"
     "\xac"
     "---------\n"
     "cron.daily                       | 5                | 1             | run-parts /etc/cron.daily\n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "------------------\xe2"
     "\x95"
     "\xa9"
     "---------------\xe2"
     "\x95"
     "\xa9"
     "---------\n"
     "Total : 1\n"
     ""},
    {"kernelModules",
     "Name                             | Size         | State           | Address              | Reference Count | "
     "Used By\n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "--------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "--------\n"
     "ext4                             | 1000         | Live            | 0xffffffff81000000   | 2               | "
     "jbd2 - mbcache\n"
     "loop                             | 20           | Live            | (nil)                | 0               | "
     "Used By no one\n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "--------------\xe2"
     "\x95"
     "\xa9"
     "-----------------\xe2"
     "\x95"
     "\xa9"
     "----------------------\xe2"
     "\x95"
     "\xa9"
     "-----------------\xe2"
     "\x95"
     "\xa9"
     "--------\n"
     "Total : 2\n"
     ""},
    {"autorunList",
     "\xe2"
     "\x95"
     "\x94"
     "-----------------------------------------------------------------------------------------------------------------"
     "------------------\xe2"
     "\x95"
     "\x97"
     "\n"
     "| Command : /usr/bin/agent                                                                                       "
     "                   |\n"
     "| Description : Agent                                                                                            "
     "                   |\n"
     "| filePath : /etc/xdg/autostart/agent.desktop                                                                    "
     "                 |\n"
     "| Rule : Exec=/usr/bin/agent                                                                                     "
     "                   |\n"
     "\xe2"
     "\x95"
     "\xa0"
     "-----------------------------------------------------------------------------------------------------------------"
     "------------------\xe2"
     "\x95"
     "\xa3"
     "\n"
     "\xe2"
     "\x95"
     "\x9a"
     "-----------------------------------------------------------------------------------------------------------------"
     "------------------\xe2"
     "\x95"
     "\x9d"
     "\n"
     "Total : 1\n"
     ""},
    {"services",
     "File Name                                                        | Description                                   "
     "                   | Execution Start                                                 \n"
     "-----------------------------------------------------------------\xe2"
     "\x95"
     "\xac"
     "------------------------------------------------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\n"
     "ssh.service                                                      | OpenBSD Secure Shell server                   "
     "                   | /usr/sbin/sshd -D                                               \n"
     "-----------------------------------------------------------------\xe2"
     "\x95"
     "\xa9"
     "------------------------------------------------------------------\xe2"
     "\x95"
     "\xa9"
     "----------------\n"
     "Total : 1\n"
     ""},
    {"users",
     "User Name                        | UID      | GID      | Full Name ( Or Comment )         | Home Directory       "
     "            | Shell                           \n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------------------------------\xe2"
     "\x95"
     "\xac"
     "----------------------------------\xe2"
     "\x95"
     "\xac"
     "-----\n"
     "alice                            | 1000     | 1000     | Alice                            | /home/alice          "
     "            | /bin/bash                       \n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "----------\xe2"
     "\x95"
     "\xa9"
     "----------\xe2"
     "\x95"
     "\xa9"
     "----------------------------------\xe2"
     "\x95"
     "\xa9"
     "----------------------------------\xe2"
     "\x95"
     "\xa9"
     "-----\n"
     "Total : 1\n"
     ""},
    {"packages",
     "Package Name                     | Architecture | Description                                                    "
     "                  | Maintainer\n"
     "---------------------------------\xe2"
     "\x95"
     "\xac"
     "--------------\xe2"
     "\x95"
     "\xac"
     "----------------------------------------------------------------------------------\xe2"
     "\x95"
     "\xac"
     "-----------\n"
     "bash                             | amd64        | GNU Bourne Again SHell                                         "
     "                   | Maintainer <m@example.org>\n"
     "tiny                             | all          |                                                                "
     "                   | \n"
     "---------------------------------\xe2"
     "\x95"
     "\xa9"
     "--------------\xe2"
     "\x95"
     "\xa9"
     "----------------------------------------------------------------------------------\xe2"
     "\x95"
     "\xa9"
     "-----------\n"
     "Total : 2\n"
     ""},
    {"packages -a",
     "\n"
     "Name : bash\n"
     "Description : GNU Bourne Again SHell\n"
     "Architecture : amd64\n"
     "Maintainer : Maintainer <m@example.org>\n"
     "Dependencies : \n"
     "@DEPS@\n"
     "Config Files : None\n"
     "------------------------------------------------\n"
     "Name : tiny\n"
     "Description : \n"
     "Architecture : all\n"
     "Maintainer : \n"
     "Dependencies : None\n"
     "Config Files : \n"
     "\t/etc/tiny.conf\n"
     "------------------------------------------------\n"
     "-----------------------------------------------------------------------------\n"
     "Total : 2\n"
     ""},
    {"listeningPorts",
     "Protocol   | Interface  | Listening Ip Address      | State      | PID      | UID      | Username   | Inode      "
     "| Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "tcp        | eth0       | 0.0.0.0 : 22              | LISTEN     | 100      | 0        | root       | "
     "1099511627776 | ----            |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 1\n"
     ""},
};

// Pairs an option argument with the table the client must print for the records of
// connectionRecords; a null option means that the argument is left out. A letter followed by 6
// picks the IPv6 protocol, so "-t6u6" gives tcp6 and udp6. Two plain letters do not add up: "-tu"
// gives the tcp row alone, and "-at" gives the same seven rows as "-a". The total is the number of
// rows printed, so "-t6" ends in 1.
const std::vector<std::pair<const char*, std::string>> kConnectionOptions = {
    {nullptr,
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "tcp        | eth0       | 10.0.0.1:40000            | 93.184.216.34:443         | ESTABLISHED     | 100      | 0 "
     "       | root       | 7          | ----            |\n"
     "tcp6       | eth0       | 2001:db8::1:40001         | 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff:443 | ESTABLISHED   "
     "  | 101      | 0        | root       | 8          | ----            |\n"
     "udp        | lo         | 127.0.0.1:53              | 0.0.0.0:0                 | CLOSE           | 102      | 0 "
     "       | root       | 9          | ----            |\n"
     "udp6       | lo         | ::1:53                    | :::0                      | CLOSE           | 103      | 0 "
     "       | root       | 10         | ----            |\n"
     "raw        | eth0       | 0.0.0.0:1                 | 0.0.0.0:0                 | CLOSE           | 104      | 0 "
     "       | root       | 11         | ----            |\n"
     "igmp       | eth0       | 224.0.0.1                 | ----                      | ----            | ----     | "
     "----     | ----       | ----       | 1               |\n"
     "igmp6      | eth0       | ff02::1                   | ----                      | ----            | ----     | "
     "----     | ----       | ----       | 2               |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 7\n"
     ""},
    {"-t6",
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "tcp6       | eth0       | 2001:db8::1:40001         | 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff:443 | ESTABLISHED   "
     "  | 101      | 0        | root       | 8          | ----            |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 1\n"
     ""},
    {"-t6u6",
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "tcp6       | eth0       | 2001:db8::1:40001         | 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff:443 | ESTABLISHED   "
     "  | 101      | 0        | root       | 8          | ----            |\n"
     "udp6       | lo         | ::1:53                    | :::0                      | CLOSE           | 103      | 0 "
     "       | root       | 10         | ----            |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 2\n"
     ""},
    {"-tu",
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "tcp        | eth0       | 10.0.0.1:40000            | 93.184.216.34:443         | ESTABLISHED     | 100      | 0 "
     "       | root       | 7          | ----            |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 1\n"
     ""},
    {"-i",
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "igmp       | eth0       | 224.0.0.1                 | ----                      | ----            | ----     | "
     "----     | ----       | ----       | 1               |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 1\n"
     ""},
    {"-i6",
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "igmp6      | eth0       | ff02::1                   | ----                      | ----            | ----     | "
     "----     | ----       | ----       | 2               |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 1\n"
     ""},
    {"-a",
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "tcp        | eth0       | 10.0.0.1:40000            | 93.184.216.34:443         | ESTABLISHED     | 100      | 0 "
     "       | root       | 7          | ----            |\n"
     "tcp6       | eth0       | 2001:db8::1:40001         | 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff:443 | ESTABLISHED   "
     "  | 101      | 0        | root       | 8          | ----            |\n"
     "udp        | lo         | 127.0.0.1:53              | 0.0.0.0:0                 | CLOSE           | 102      | 0 "
     "       | root       | 9          | ----            |\n"
     "udp6       | lo         | ::1:53                    | :::0                      | CLOSE           | 103      | 0 "
     "       | root       | 10         | ----            |\n"
     "raw        | eth0       | 0.0.0.0:1                 | 0.0.0.0:0                 | CLOSE           | 104      | 0 "
     "       | root       | 11         | ----            |\n"
     "igmp       | eth0       | 224.0.0.1                 | ----                      | ----            | ----     | "
     "----     | ----       | ----       | 1               |\n"
     "igmp6      | eth0       | ff02::1                   | ----                      | ----            | ----     | "
     "----     | ----       | ----       | 2               |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 7\n"
     ""},
    {"-at",
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "tcp        | eth0       | 10.0.0.1:40000            | 93.184.216.34:443         | ESTABLISHED     | 100      | 0 "
     "       | root       | 7          | ----            |\n"
     "tcp6       | eth0       | 2001:db8::1:40001         | 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff:443 | ESTABLISHED   "
     "  | 101      | 0        | root       | 8          | ----            |\n"
     "udp        | lo         | 127.0.0.1:53              | 0.0.0.0:0                 | CLOSE           | 102      | 0 "
     "       | root       | 9          | ----            |\n"
     "udp6       | lo         | ::1:53                    | :::0                      | CLOSE           | 103      | 0 "
     "       | root       | 10         | ----            |\n"
     "raw        | eth0       | 0.0.0.0:1                 | 0.0.0.0:0                 | CLOSE           | 104      | 0 "
     "       | root       | 11         | ----            |\n"
     "igmp       | eth0       | 224.0.0.1                 | ----                      | ----            | ----     | "
     "----     | ----       | ----       | 1               |\n"
     "igmp6      | eth0       | ff02::1                   | ----                      | ----            | ----     | "
     "----     | ----       | ----       | 2               |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 7\n"
     ""},
    {"-r",
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "raw        | eth0       | 0.0.0.0:1                 | 0.0.0.0:0                 | CLOSE           | 104      | 0 "
     "       | root       | 11         | ----            |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 1\n"
     ""},
    {"-ux",
     "Protocol   | Interface  | Source Address            | Destination Address       | State           | PID      | "
     "UID      | Username   | Inode      | Reference Count |\n"
     "-----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "---------------------------\xe2"
     "\x95"
     "\xac"
     "-----------------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "----------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------\xe2"
     "\x95"
     "\xac"
     "------------------\n"
     "udp        | lo         | 127.0.0.1:53              | 0.0.0.0:0                 | CLOSE           | 102      | 0 "
     "       | root       | 9          | ----            |\n"
     "-----------------------------------------------------------------------\n"
     "Total : 1\n"
     ""},
};

// Takes a key of kRows, option included, so "packages -a" finds its own text. A key that is not in
// the map makes at() throw, which fails the test.
std::string expectedRows(const std::string& listing) {
  // Gives "m0 - m1 - ... - m255": the separator comes before each name but the first. The 256
  // names match those that rowsOf stores in the group "staff".
  std::string members;
  for (int i = 0; i < 256; ++i) members += (i == 0 ? "m" : " - m") + std::to_string(i);
  // One dependency a line, each led by a tab, from dep0 to dep255, as the long package listing
  // prints them.
  std::string dependencies;
  for (int i = 0; i < 256; ++i) dependencies += "\tdep" + std::to_string(i) + "\n";
  // Both lists end in three dots because their rows claim 300 entries and carry 256. The marker
  // @DEPS@ has a newline of its own after it in kRows, so the dots' line is followed by an empty
  // line before "Config Files".
  return replaced(replaced(kRows.at(listing), "@MEMBERS@", members + "..."), "@DEPS@", dependencies + "\t...\n");
}

// What the tests need to know of a listing to play the daemon's side of it. The payload has a
// separate struct for each kind of row, so there is no common place for the state and the total,
// and mark hides where they are.
struct Listing {
  // The type of the client's request. The reply type is not stored, since it is this value plus
  // one for each listing.
  std::uint8_t request;
  // Writes the state and the total into the part of the payload that belongs to this listing.
  // Calling the mark of another listing would write into a different struct of the payload.
  std::function<void(ControlMessage&, int32_t state, int32_t total)> mark;
};

// Where each listing's rows keep their state and total.
const std::map<std::string, Listing>& listings() {
  // Built at the first call and kept until the program ends, so the references that endRecord and
  // rowsOf take into it stay valid. The keys are the names the client accepts after "list",
  // without options.
  static const std::map<std::string, Listing> all = {
      {"processes",
       {kListProcessesRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          // The processes table is the one whose total is tested with a number other than its row
          // count, so this pair must go into the process part for EveryTableWithRows to see 7.
          m.payload.process.state = s;
          m.payload.process.total = t;
        }}},
      {"users",
       {kListUsersRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          m.payload.user.state = s;
          m.payload.user.total = t;
        }}},
      {"groups",
       {kListGroupsRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          m.payload.group.state = s;
          m.payload.group.total = t;
        }}},
      {"crontabs",
       {kListCrontabsRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          m.payload.crontab.state = s;
          m.payload.crontab.total = t;
        }}},
      {"anacrons",
       {kListAnacronJobsRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          m.payload.anacron.state = s;
          m.payload.anacron.total = t;
        }}},
      {"kernelModules",
       {kListKernelModulesRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          m.payload.kernelModule.state = s;
          m.payload.kernelModule.total = t;
        }}},
      {"autorunList",
       {kListAutorunsRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          m.payload.autorun.state = s;
          m.payload.autorun.total = t;
        }}},
      {"services",
       {kListServicesRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          m.payload.service.state = s;
          m.payload.service.total = t;
        }}},
      {"packages",
       {kListPackagesRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          m.payload.package.state = s;
          m.payload.package.total = t;
        }}},
      {"listeningPorts",
       {kListListeningPortsRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          m.payload.listeningSocket.state = s;
          m.payload.listeningSocket.total = t;
        }}},
      {"connections",
       {kListConnectionsRequest,
        [](ControlMessage& m, int32_t s, int32_t t) {
          // A connections record has two parts with a state each, one for a socket and one for a
          // multicast group. Both get the same state here, so an end record says 2 in both; with
          // the group's state left at 0 it would be the unreadable answer that
          // FailedAnswersEndTheClient tests.
          m.payload.connections.connectionState = s;
          m.payload.connections.group.groupState = s;
          // The two parts share one total, which the client is expected to disregard:
          // connectionRecords sends 99 and the golden texts end in the number of rows shown.
          m.payload.connections.total = t;
        }}},
  };
  return all;
}

// Turns a key of the golden maps into the client's arguments by splitting at the first blank:
// "packages -a" becomes list, packages, -a, while "users" becomes list, users. Further blanks
// would stay inside the third argument, so a key can carry one option at most.
std::vector<std::string> argumentsOf(const std::string& key) {
  const size_t blank = key.find(' ');
  if (blank == std::string::npos) return {"list", key};
  return {"list", key.substr(0, blank), key.substr(blank + 1)};
}

// Both results of argumentsOf have at least two elements, so index 1 is there for each key. It
// drops the option, so "packages -a" leads to the request and the rows of "packages".
std::string listingOf(const std::string& key) { return argumentsOf(key)[1]; }

// Closes a list. Without such a record the client has no sign that the rows are over, so the tests
// that expect a complete table send one last.
Record endRecord(const std::string& listing, int32_t total) {
  const Listing& l = listings().at(listing);
  // The request type is widened to int for the addition and narrowed again by the parameter of
  // record, so a request type of 255 would wrap to 0.
  auto end = record(l.request + 1);
  // State 2 marks the end. The total travels in this record, and in the tables other than
  // "connections" it is the number the client prints after the rows.
  l.mark(*end, 2, total);
  return end;
}

// The rows the golden texts describe, each with state 1.
std::vector<Record> rowsOf(const std::string& listing) {
  // A listing without a branch below, such as "connections", gives an empty vector; a name that
  // listings does not know throws at the lookup.
  std::vector<Record> rows;
  const Listing& l = listings().at(listing);
  // Adds a record of the right reply type, marks it as a row and returns its payload to fill in.
  // The pointer stays good when a later call makes the vector grow, because the vector moves the
  // unique_ptrs and the messages themselves stay where they are on the heap.
  auto row = [&] {
    rows.push_back(record(l.request + 1));
    // The total is 0 in the rows on purpose of the comparison: the table must show the total of
    // the end record, so a client that took it from a row would print 0.
    l.mark(*rows.back(), 1, 0);
    return &rows.back()->payload;
  };
  if (listing == "processes") {
    // One row, yet the golden text ends in "Total : 7", the number that EveryTableWithRows puts
    // into the end record.
    auto* p = row();
    p->process.pid = 42;
    p->process.ppid = 1;
    put(p->process.userName, "root");
    // Control characters must not reach the terminal table: the newline, the vertical tab and the
    // carriage return each come out as one blank, giving "worker --a  b c" with two blanks before
    // the b. The literal is split because a hex escape takes in every hex digit that follows, so
    // an unsplit "\x0bb" would be one character.
    put(p->process.commandLine,
        "worker --a\n\x0b"
        "b\rc");
    put(p->process.workingDirectory, "/srv");
    put(p->process.executablePath, "/usr/bin/worker");
  } else if (listing == "users") {
    auto* p = row();
    put(p->user.name, "alice");
    // One assignment serves both columns, so this row would not show a client that swapped the
    // user and the group number.
    p->user.uid = p->user.gid = 1000;
    put(p->user.fullName, "Alice");
    put(p->user.homeDirectory, "/home/alice");
    put(p->user.shell, "/bin/bash");
  } else if (listing == "groups") {
    auto* p = row();
    put(p->group.name, "staff");
    p->group.gid = 50;
    // Each of the 256 names differs by its number, so a name that is skipped, repeated or out of
    // order changes the output.
    for (int i = 0; i < 256; ++i) put(p->group.members[i], "m" + std::to_string(i));
    // The count is larger than the 256 names the row carries. The client must stop at the names it
    // has and add three dots; a loop up to 300 would read past them.
    p->group.memberCount = 300;
    // From here p points at a second record, so what follows no longer touches "staff". This group
    // keeps a member count of 0, which the table shows as a sentence in place of names.
    p = row();
    put(p->group.name, "empty");
    p->group.gid = 51;
  } else if (listing == "crontabs") {
    auto* p = row();
    put(p->crontab.userName, "alice");
    // In this row -1 stands for "any" and is printed as an asterisk; the day of the month below is
    // the other field that has it.
    p->crontab.minute = -1;
    p->crontab.hour = 5;
    p->crontab.dayOfMonth = -1;
    // The golden table shows 1 in the month column for this stored 14, so the row also fixes how
    // the client treats a month beyond 12. The fields are filled in another order than the
    // columns, which start with the month and end with the minute.
    p->crontab.month = 14;
    // The value 7 is printed as it is and not turned into 0, the other common number for Sunday in
    // crontabs.
    p->crontab.dayOfWeek = 7;
    put(p->crontab.command, "/usr/bin/backup --now");
  } else if (listing == "anacrons") {
    auto* p = row();
    // This number lands in the column headed "Delay In Days", to the right of the minutes,
    // although it is stored first here. The two values differ, 1 and 5, so swapped columns would
    // show.
    p->anacron.periodDays = 1;
    p->anacron.delayMinutes = 5;
    put(p->anacron.jobIdentifier, "cron.daily");
    put(p->anacron.command, "run-parts /etc/cron.daily");
  } else if (listing == "kernelModules") {
    auto* p = row();
    put(p->kernelModule.name, "ext4");
    p->kernelModule.size = 1000;
    p->kernelModule.referenceCount = 2;
    // Two users of the module, so that the separator is tested: the golden text has "jbd2 -
    // mbcache".
    put(p->kernelModule.usedBy[0], "jbd2");
    put(p->kernelModule.usedBy[1], "mbcache");
    // The client goes by this count, and it must match the slots filled above. The module "loop"
    // below leaves it at 0 and gets "Used By no one".
    p->kernelModule.usedByCount = 2;
    put(p->kernelModule.stateText, "Live");
    // An address that needs 64 bits, while a pointer in the i386 client has 32. The table must
    // show all sixteen digits, so a client that passed the address through a pointer of its own
    // would fail here.
    p->kernelModule.loadAddress = 0xffffffff81000000ULL;
    p = row();
    // The second module leaves its address, its reference count and its users at their defaults,
    // which the table must show as "(nil)", 0 and "Used By no one".
    put(p->kernelModule.name, "loop");
    p->kernelModule.size = 20;
    put(p->kernelModule.stateText, "Live");
  } else if (listing == "autorunList") {
    // An autorun item is printed as a block of labelled lines, not as columns. The label
    // "filePath" is also what AutorunWalkBoundsTest searches for in the real listing.
    auto* p = row();
    put(p->autorun.command, "/usr/bin/agent");
    put(p->autorun.description, "Agent");
    put(p->autorun.filePath, "/etc/xdg/autostart/agent.desktop");
    put(p->autorun.rule, "Exec=/usr/bin/agent");
  } else if (listing == "services") {
    auto* p = row();
    put(p->service.fileName, "ssh.service");
    put(p->service.description, "OpenBSD Secure Shell server");
    // The command holds a blank, so the row also shows that the client prints the field whole and
    // not just its first word.
    put(p->service.executionStart, "/usr/sbin/sshd -D");
  } else if (listing == "packages") {
    // The same two packages feed the short table and the long form of "-a". Between them they
    // cover a package with dependencies and no configuration files, and one the other way round.
    auto* p = row();
    put(p->package.name, "bash");
    put(p->package.description, "GNU Bourne Again SHell");
    put(p->package.architecture, "amd64");
    put(p->package.maintainer, "Maintainer <m@example.org>");
    // These names appear in the long form alone; the short table has no column for them. Their
    // numbers let a missing or repeated one show in the comparison.
    for (int i = 0; i < 256; ++i) put(p->package.dependencies[i], "dep" + std::to_string(i));
    // As with the group's members, the count exceeds the 256 names carried, so the long form must
    // end the list with a line of three dots.
    p->package.dependencyCount = 300;
    // The description and the maintainer stay empty here. The short table still prints the padded
    // columns, and the long form prints the labels with nothing after them.
    p = row();
    put(p->package.name, "tiny");
    put(p->package.architecture, "all");
    put(p->package.configFiles[0], "/etc/tiny.conf");
    // One file with a count of 1 gives an indented line under "Config Files", where the count of 0
    // in the package before gives "None" on the label's own line.
    p->package.configFileCount = 1;
  } else if (listing == "listeningPorts") {
    auto* p = row();
    put(p->listeningSocket.protocol, "tcp");
    put(p->listeningSocket.interface, "eth0");
    // The address is sent as finished text with its port, unlike a row of "connections", where the
    // port is a number of its own that the client joins to the address.
    put(p->listeningSocket.address, "0.0.0.0 : 22");
    put(p->listeningSocket.stateText, "LISTEN");
    p->listeningSocket.pid = 100;
    put(p->listeningSocket.userName, "root");
    // 2 to the power of 40 is 1099511627776, the number in the golden table. It does not fit in 32
    // bits, so an inode cut to the i386 client's long would print as 0.
    p->listeningSocket.inode = 1ULL << 40;
  }
  return rows;
}

// One connection row per protocol and the two multicast memberships, then the end record,
// whose total the client must not use.
std::vector<Record> connectionRecords() {
  // The columns in which the test connections differ. The user name is the same for them and is
  // set in the loop, and the user number keeps its default of 0, which the tables show.
  struct C {
    const char *protocol, *interface, *source;
    int sourcePort;
    const char* destination;
    int destinationPort;
    const char* state;
    int pid;
    std::uint64_t inode;
  };
  // Each row has its own pid and inode, so the golden texts tell which rows a filter let through.
  // The long IPv6 destination makes 42 characters with ":443", more than its 25-character column,
  // and must push the rest of the line to the right without being cut. The address "::" with port
  // 0 is expected as ":::0".
  const C connections[] = {
      {"tcp", "eth0", "10.0.0.1", 40000, "93.184.216.34", 443, "ESTABLISHED", 100, 7},
      {"tcp6", "eth0", "2001:db8::1", 40001, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 443, "ESTABLISHED", 101, 8},
      {"udp", "lo", "127.0.0.1", 53, "0.0.0.0", 0, "CLOSE", 102, 9},
      {"udp6", "lo", "::1", 53, "::", 0, "CLOSE", 103, 10},
      {"raw", "eth0", "0.0.0.0", 1, "0.0.0.0", 0, "CLOSE", 104, 11},
  };
  std::vector<Record> records;
  for (const C& c : connections) {
    auto r = record(kListConnectionsRequest + 1);
    // A reference into the heap message, so the fields are set in place; moving r into the vector
    // later moves the pointer and not the message.
    ConnectionRow& row = r->payload.connections.connection;
    put(row.protocol, c.protocol);
    put(row.interface, c.interface);
    put(row.sourceAddress, c.source);
    row.sourcePort = c.sourcePort;
    put(row.destinationAddress, c.destination);
    row.destinationPort = c.destinationPort;
    put(row.stateText, c.state);
    row.pid = c.pid;
    put(row.userName, "root");
    row.inode = c.inode;
    // State 1 here makes this record a socket row. The group's state stays at 0, so the client
    // must look at the connection's state first; judging by the group's state, it would take the
    // row for a failed answer.
    r->payload.connections.connectionState = 1;
    records.push_back(std::move(r));
  }
  // The third value is the number of users of the group, shown under "Reference Count". The socket
  // columns that a group has no value for are printed as "----", and socket rows in turn have
  // "----" in the count column.
  const std::tuple<const char*, const char*, int> groups[] = {{"igmp", "224.0.0.1", 1}, {"igmp6", "ff02::1", 2}};
  for (const auto& [protocol, address, users] : groups) {
    auto r = record(kListConnectionsRequest + 1);
    MulticastGroupRow& group = r->payload.connections.group;
    put(group.protocol, protocol);
    put(group.interface, "eth0");
    put(group.groupAddress, address);
    group.users = users;
    // This state is the one that counts once the connection part says that it is over.
    group.groupState = 1;
    // State 2 in the connection part does not end the list by itself: it sends the client on to
    // the group part, where 1 means one more row. The groups must therefore come after the
    // sockets.
    r->payload.connections.connectionState = 2;
    records.push_back(std::move(r));
  }
  // Both states are 2 in this record, which is the real end. The total of 99 differs from the
  // seven rows, so a client that printed it would fail each option's comparison.
  auto end = endRecord("connections", 99);
  records.push_back(std::move(end));
  return records;
}

FakeDaemon::Responder answering(std::uint8_t request, std::vector<Record> records, std::uint8_t* all = nullptr) {
  // The records are move-only, so a lambda that held the vector directly could not be copied.
  // Behind a shared_ptr they can be shared by copies of the responder and live as long as the last
  // of them.
  auto shared = std::make_shared<std::vector<Record>>(std::move(records));
  return [request, shared, all](const ControlMessage& received, const FakeDaemon::Sender& send) {
    // A request of another type gets no answer at all, so a client that asks for the wrong listing
    // cannot pass with the right rows.
    if (received.type != request) return;
    // Stored before the first record goes out, so the value is in place by the time the client has
    // its answer and can end.
    if (all != nullptr) *all = received.payload.list.all;
    for (const Record& r : *shared) send(*r);
  };
}

// Sends nothing but an end record for each listing, which leaves the heading, the closing line and
// a total of 0. Output is compared whole, so a changed blank fails.
TEST_F(ClientListingTest, EveryTableEmpty) {
  for (const auto& [key, expected] : kEmpty) {
    SCOPED_TRACE(key);
    const std::string listing = listingOf(key);
    std::vector<Record> records;
    // Made from the listing without its option: "packages -a" sends the same request as "packages"
    // and differs in what the client prints.
    records.push_back(endRecord(listing, 0));
    // A new daemon for each key, ended with the loop's body, so the list of received types checked
    // below starts empty.
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start(answering(listings().at(listing).request, std::move(records))));
    const RunResult result = runClient(argumentsOf(key));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, expected);
    // Exactly one request is expected. The comparison of whole vectors also fails if the client
    // asks twice or sends something else first.
    EXPECT_EQ(daemon.receivedTypes(), std::vector<std::uint8_t>{listings().at(listing).request});
  }
}

// The same round trip as EveryTableEmpty, with the rows of rowsOf ahead of the end record.
TEST_F(ClientListingTest, EveryTableWithRows) {
  for (const auto& entry : kRows) {
    const std::string& key = entry.first;
    SCOPED_TRACE(key);
    const std::string listing = listingOf(key);
    std::vector<Record> records = rowsOf(listing);
    // Counted before the end record is added, so the two groups give 2 and not 3. For processes
    // the total is 7 against one row, which proves that the client prints the number it is sent
    // and does not count.
    const int32_t total = listing == "processes" ? 7 : static_cast<int32_t>(records.size());
    records.push_back(endRecord(listing, total));
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start(answering(listings().at(listing).request, std::move(records))));
    const RunResult result = runClient(argumentsOf(key));
    EXPECT_EQ(result.exitStatus, 0);
    // Looked up by key and not by listing, since the two package forms share their rows and differ
    // in their text.
    EXPECT_EQ(result.out, expectedRows(key));
  }
}

// The daemon sends the same seven rows for each option, so whatever is missing from the output was
// left out by the client. The second half covers options that are refused.
TEST_F(ClientListingTest, ConnectionsFilterByTheOptionArgument) {
  for (const auto& [option, expected] : kConnectionOptions) {
    SCOPED_TRACE(option == nullptr ? "(none)" : option);
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start(answering(kListConnectionsRequest, connectionRecords())));
    std::vector<std::string> arguments = {"list", "connections"};
    // The null entry must add no argument. An empty string would be an argument all the same and
    // test something else.
    if (option != nullptr) arguments.push_back(option);
    const RunResult result = runClient(arguments);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, expected);
  }
  // Malformed options get the usage text before any connection is tried.
  for (const char* option : {"-x", "-", "t", "-tuq"}) {
    SCOPED_TRACE(option);
    // The daemons of the loop above are gone by now, so a client that tried to connect first would
    // have a failure to report.
    const RunResult result = runClient({"list", "connections", option});
    // A status of its own for wrong usage; a daemon that fails the client gives 1, as
    // FailedAnswersEndTheClient checks.
    EXPECT_EQ(result.exitStatus, 255);
    // Searching backwards from position 0 can match at the start and nowhere else, so this asks
    // whether the output begins with the usage text.
    EXPECT_EQ(result.out.rfind("Usage:\n", 0), 0u);
    EXPECT_EQ(result.err, "");
  }
}

// Looks at the request and not at the output: the option byte that reaches the daemon. For
// packages "-a" changes the printed form alone, so the byte must stay 0 there.
TEST_F(ClientListingTest, AllOptionIsSentForUsersAndGroupsOnly) {
  // One command line with the request type it must produce and the option byte that must arrive in
  // it.
  struct Case {
    std::vector<std::string> arguments;
    std::uint8_t request;
    std::uint8_t all;
  };
  // "-xa" shows that the letter counts at any place after the dash, and "a" that the dash is
  // needed. The extra word after "-a" must do no harm, and an unknown option for processes is
  // passed over without a usage text.
  const Case cases[] = {
      {{"list", "users", "-xa"}, kListUsersRequest, 1},
      {{"list", "users", "a"}, kListUsersRequest, 0},
      {{"list", "users"}, kListUsersRequest, 0},
      {{"list", "groups", "-a", "ignored"}, kListGroupsRequest, 1},
      {{"list", "packages", "-a"}, kListPackagesRequest, 0},
      {{"list", "processes", "-zzz"}, kListProcessesRequest, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // 99 is neither of the expected values, so the check fails if no matching request came in.
    // Declared before the daemon, the variable is also destroyed after it, and the responder's
    // pointer to it stays valid.
    std::uint8_t all = 99;
    std::vector<Record> records;
    // The second argument is the listing's name in each case. An end record is enough, as the rows
    // play no part here.
    records.push_back(endRecord(c.arguments[1], 0));
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start(answering(c.request, std::move(records), &all)));
    const RunResult result = runClient(c.arguments);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(all, c.all);
  }
}

// Covers two ways in which the daemon can fail: it disappears while the client waits, or it
// answers with a record that says it could not read the list. Both must end the client with status
// 1 and a message.
TEST_F(ClientListingTest, FailedAnswersEndTheClient) {
  // The daemon goes away after the request: the heading is out already.
  {
    // Held by pointer so that it can be destroyed at a chosen moment from the other thread, while
    // the client is still waiting.
    auto daemon = std::make_unique<FakeDaemon>();
    // The request is taken and never answered, which keeps the client waiting until the daemon is
    // destroyed.
    ASSERT_TRUE(daemon->start([](const ControlMessage&, const FakeDaemon::Sender&) {}));
    // runClient keeps this thread until the client has ended, so a second one has to end the
    // daemon. It waits for the request first; without that the daemon could be gone before the
    // client connects, and the client would fail at an earlier step than the one tested.
    std::thread stop([&daemon] {
      while (daemon->receivedTypes().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      daemon.reset();
    });
    const RunResult result = runClient({"list", "processes"});
    // Joined before anything is checked and before daemon goes out of scope, since the thread uses
    // it by reference.
    stop.join();
    EXPECT_EQ(result.exitStatus, 1);
    const std::string& empty = kEmpty.at("processes");
    // The expected output is the first two lines of the empty table. The inner search finds the
    // end of the first line, the outer one the end of the second, and the last + 1 keeps that
    // newline. The closing line and the total must be absent.
    EXPECT_EQ(result.out, empty.substr(0, empty.find('\n', empty.find('\n') + 1) + 1));
    // Compared up to the colon and blank, leaving the rest of the message open, as it can differ
    // with how the connection ended.
    EXPECT_EQ(result.err.rfind("Unable to contact quorvex server (recv)!\n: ", 0), 0u) << result.err;
  }
  // A record of state 0: the daemon could not read the inventory, and nothing more comes.
  struct Case {
    const char* listing;
    // Sets the states that make a fresh record of this listing an unreadable one.
    std::function<void(ControlMessage&)> unreadable;
  };
  // Connections come twice because either of their two parts can fail. For the second part the
  // connection state has to be 2, or the client would stop at the connection part and never look
  // at the group.
  const Case cases[] = {
      {"users", [](ControlMessage& m) { m.payload.user.state = 0; }},
      {"connections", [](ControlMessage& m) { m.payload.connections.connectionState = 0; }},
      {"connections",
       [](ControlMessage& m) {
         m.payload.connections.connectionState = 2;
         m.payload.connections.group.groupState = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    std::vector<Record> records;
    // This is the one record sent, with no end record behind it. The client must therefore stop at
    // state 0 by itself; waiting for more would leave it hanging.
    records.push_back(record(listings().at(c.listing).request + 1));
    c.unreadable(*records.back());
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start(answering(listings().at(c.listing).request, std::move(records))));
    const RunResult result = runClient({"list", c.listing});
    EXPECT_EQ(result.exitStatus, 1);
    // The whole error text is compared, so the client may say nothing further, such as a complaint
    // about a lost connection.
    EXPECT_EQ(result.err, "quorvexctl: the daemon could not read the list\n");
    // A total would make the failed listing look like a complete one, so none may be printed, not
    // even 0. The heading is not checked here.
    EXPECT_EQ(result.out.find("Total"), std::string::npos);
  }
}

}  // namespace
