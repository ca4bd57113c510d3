#pragma once

// The two readers of lines in autostart files. The files sit in folders that users can write
// (a home's autostart folder) and their lines have any length, so both are single forward
// passes: no backtracking, no recursion, no copy of the line.

#include <string_view>
#include <vector>

// The command of a udev rule line: the text between the first double quote at or after the
// line's first "RUN+=" and the next double quote, without the blanks and tabs around it. Empty
// when the line has no "RUN+=", no such pair of quotes or only blanks and tabs between them.
// Comment lines are not told apart: a "RUN+=" in one counts like any other.
std::string_view udevRunCommand(std::string_view line);

// The absolute paths of at least two components that a line names, left to right, each search
// going on where the previous path ended: a "/", then runs of bytes other than "/", NUL and
// white space (" \t\n\v\f\r") joined by single "/". A path stops before "//", before a
// trailing "/" and before any other byte outside those runs. Every piece views the line.
std::vector<std::string_view> pathReferences(std::string_view line);
