#include "monitors/ProcessRecord.h"

#include "foundation/FileHelpers.h"
#include "foundation/SystemRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

const int32_t theClockTicksPerSecond = static_cast<int32_t>(sysconf(_SC_CLK_TCK));
std::atomic<int64_t> theBootTime{0};

std::string procPath(int32_t pid, const char* leaf)
{
    return systemPath("/proc/" + std::to_string(pid) + leaf);
}

// readlink into a buffer of 2,048 bytes: a longer target is cut at 2,047.
bool readLink(const std::string& path, std::string& target, size_t capacity)
{
    std::string buffer(capacity, '\0');
    const ssize_t length = readlink(path.c_str(), buffer.data(), capacity - 1);
    if (length < 0)
        return false;
    buffer.resize(static_cast<size_t>(length));
    target = std::move(buffer);
    return true;
}

// A whole /proc file through one descriptor: these files are small, and a scan reads three of
// them for every process every second.
bool readProcFile(const std::string& path, std::string& text, size_t limit = 1u << 20)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

bool allDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

int32_t clockTicksPerSecond() { return theClockTicksPerSecond; }
int64_t bootTime() { return theBootTime.load(); }
void setBootTime(int64_t seconds) { theBootTime.store(seconds); }

int64_t readBootTime()
{
    // The kernel's own boot time first: "now minus uptime" in whole seconds moves by one
    // second depending on when it is taken, and every start time (and so every GUID key)
    // would move with it across a restart of the daemon.
    std::string stat;
    if (readSystemFile("/proc/stat", stat, 1u << 20)) {
        const size_t at = stat.find("\nbtime ");
        if (at != std::string::npos) {
            const long long value = std::strtoll(stat.c_str() + at + 7, nullptr, 10);
            if (value > 0)
                return value;
        }
    }
    std::string text;
    if (!readSystemFile("/proc/uptime", text, 4096) || text.empty())
        return 0;
    int64_t uptime = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        if (uptime > (INT64_MAX - 9) / 10)
            return 0;
        uptime = uptime * 10 + (c - '0');
    }
    return static_cast<int64_t>(std::time(nullptr)) - uptime;
}

bool processDirectoryExists(int32_t pid)
{
    return isDirectory(systemPath("/proc/" + std::to_string(pid)));
}

void readProcessExe(std::string* output, int32_t pid)
{
    if (output == nullptr)
        return;
    std::string target;
    *output = readLink(procPath(pid, "/exe"), target, 2048) ? target : "-";
}

void readProcessCwd(std::string* output, int32_t pid)
{
    if (output == nullptr)
        return;
    std::string target;
    if (readLink(procPath(pid, "/cwd"), target, 2048))
        *output = target;
}

std::string commandLineFromCmdline(const std::string& bytes)
{
    std::string text;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = bytes.size();
        text.append(bytes, start, end - start);
        text.push_back(' ');
        start = end + 1;
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

void readProcessCommandLine(std::string* output, int32_t pid)
{
    if (output == nullptr)
        return;
    std::string bytes;
    if (readProcFile(procPath(pid, "/cmdline"), bytes))
        *output = commandLineFromCmdline(bytes);
}

bool startTimeFromStatLine(const std::string& line, int32_t ticksPerSecond, int64_t boot,
                           int64_t& output)
{
    const size_t close = line.rfind(')');
    if (close == std::string::npos || ticksPerSecond <= 0)
        return false;
    // After ")" come field 3 (state) onwards, so the start time (field 22) is the 20th.
    std::istringstream fields(line.substr(close + 1));
    std::string token;
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> token))
            return false;
    if (!allDigits(token))
        return false;
    const float ticks = std::strtof(token.c_str(), nullptr);
    const float seconds = ticks / static_cast<float>(ticksPerSecond);
    output = static_cast<int64_t>(seconds) + boot;
    return true;
}

void readProcessStartTime(int64_t* output, int32_t pid)
{
    if (output == nullptr)
        return;
    std::string line;
    if (!readProcFile(procPath(pid, "/stat"), line, 4096) || line.empty())
        return;
    line.resize(std::min(line.find('\n'), line.size()));
    int64_t value = 0;
    if (startTimeFromStatLine(line, clockTicksPerSecond(), bootTime(), value))
        *output = value;
}

bool socketInodeFromLink(const std::string& link, uint64_t& inode)
{
    static const std::string prefix = "socket:[";
    if (link.size() <= prefix.size() || link.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    inode = 0;
    if (!allDigits(digits) || digits.size() > 20)
        return true;
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == 0)
        inode = value;
    return true;
}

bool readProcessSocketInodes(std::vector<uint64_t>* output, int32_t pid)
{
    if (output == nullptr)
        return false;
    output->clear();
    const std::string directory = procPath(pid, "/fd");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir)
        return false;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        std::string link;
        if (!readLink(directory + "/" + entry->d_name, link, 256))
            continue;
        uint64_t inode = 0;
        if (socketInodeFromLink(link, inode))
            output->push_back(inode);
    }
    return true;
}

bool parseProcessStatusText(const std::string& text, ProcessRecord& record)
{
    bool uidSeen = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        int number = 0;
        char name[1024];
        if (std::sscanf(line.c_str(), "PPid: %d", &number) == 1)
            record.ppid = number;
        else if (std::sscanf(line.c_str(), "Uid: %d", &number) == 1) {
            record.uid = number;
            uidSeen = true;
        }
        else if (std::sscanf(line.c_str(), "Name: %1023s", name) == 1)
            record.name = name;
    }
    return uidSeen;
}

namespace {

bool lookUpAccountName(int32_t uid, std::string& name)
{
    // The reentrant form: many threads ask for process facts at once.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    while (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_name == nullptr)
        return false;
    name = found->pw_name;
    return true;
}

}  // namespace

bool accountNameOfUid(int32_t uid, std::string& name)
{
    // A scan asks for the same few uids thousands of times a second, and each look-up reads
    // the password database afresh. Answers are kept per thread for one second, which an
    // account change can wait for.
    struct Cache {
        std::chrono::steady_clock::time_point filled;
        std::unordered_map<int32_t, std::pair<bool, std::string>> names;
    };
    thread_local Cache cache;
    const auto now = std::chrono::steady_clock::now();
    if (now - cache.filled > std::chrono::seconds(1)) {
        cache.names.clear();
        cache.filled = now;
    }
    auto found = cache.names.find(uid);
    if (found == cache.names.end()) {
        std::string looked;
        const bool known = lookUpAccountName(uid, looked);
        found = cache.names.emplace(uid, std::make_pair(known, std::move(looked))).first;
    }
    if (!found->second.first)
        return false;
    name = found->second.second;
    return true;
}

bool readProcessRecord(int32_t pid, ProcessRecord& record, bool withSockets)
{
    if (!processDirectoryExists(pid))
        return false;
    record.pid = pid;
    readProcessExe(&record.exePath, pid);
    readProcessCwd(&record.cwd, pid);
    readProcessCommandLine(&record.commandLine, pid);
    readProcessStartTime(&record.startTime, pid);
    if (withSockets)
        readProcessSocketInodes(&record.socketInodes, pid);
    std::string status;
    if (readProcFile(procPath(pid, "/status"), status, 65536)) {
        std::string account;
        if (parseProcessStatusText(status, record) && accountNameOfUid(record.uid, account))
            record.userName = account;
    }
    if (record.name == "-")
        record.name = baseName(record.exePath);
    return true;
}
