#pragma once

#include "foundation/CommandRunner.h"
#include "foundation/SystemRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A temporary directory removed with everything in it when the test ends.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        char pattern[] = "/tmp/vexo-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        else
            path_ = made;
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes a file (making its parent directories) and returns its full path.
    std::string write(const std::string& relative, const std::string& content) const
    {
        std::string full = *this / relative;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << content;
        return full;
    }

private:
    std::string path_;
};

inline std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points the system-file helpers at a fixture directory, and command runs at canned output,
// for the duration of a scope.
class SystemFixtureScope {
public:
    explicit SystemFixtureScope(const std::string& root, ProgramRunner runner = nullptr)
    {
        setSystemRoot(root);
        if (runner)
            setProgramRunner(std::move(runner));
    }
    ~SystemFixtureScope()
    {
        setSystemRoot("");
        setProgramRunner(nullptr);
    }
    SystemFixtureScope(const SystemFixtureScope&) = delete;
    SystemFixtureScope& operator=(const SystemFixtureScope&) = delete;
};
