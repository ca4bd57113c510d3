#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ProgramTools.h"

// The outside programs the compound-file tests compare with. Each answers nothing when its
// program is not installed.

// Runs a shell command, returning its standard output, or nothing when it exits non-zero.
std::optional<std::string> runCommand(const std::string& command);

// support/ole_view.py over the files: one {"paths": [...], "streams": {path: hex}} per file.
std::optional<nlohmann::json> oleView(const std::vector<std::string>& paths);
