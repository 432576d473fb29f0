#pragma once
// Starting this program again in place of the running process (the shell's restart).

#include <filesystem>
#include <string>

namespace webshell {

// The program file this process was started from, read as the program loads: once an update
// has renamed a new program over it, /proc/self/exe names the replaced, deleted file instead.
const std::filesystem::path& launched_program();

// Replaces this process by launched_program() with this process's arguments. Returns only when
// that fails, with the reason.
std::string relaunch();

}  // namespace webshell
