// Handing things to the desktop: showing a file in the file manager,
// opening a folder or an address, running the screenshot tool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform::opener {

// A program found on PATH.
std::optional<std::string> find_program(const std::string& name);

// Starts a program with an argument list (no shell) and does not wait;
// it is reaped when it ends.
Status start(const std::string& program, const std::vector<std::string>& args);

// Runs a program with an argument list and waits, `limit` at most (it is
// killed then, and that is the error); its exit status, -1 for a signal.
Result<int> run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit);

// The desktop's region screenshot tool: maim, else scrot.
std::optional<std::string> screenshot_tool();

// Lets the user drag out a region with that tool (-s) into `path`; true
// when the tool exited 0 and wrote the file.
bool capture_region(const std::string& path);

// Shows the item in the file manager (org.freedesktop.FileManager1
// ShowItems on the session bus), else opens its folder with xdg-open. The
// path must be absolute and canonical.
Status show_item(const std::string& path);

}  // namespace platform::opener
