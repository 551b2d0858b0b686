// The tool's commands. Each takes its parsed arguments (flags already checked, positional
// count within the command's range) and returns the exit status.
#pragma once

#include "args.h"

namespace stgtool {

// Reading (read_commands.cpp, json_tree.cpp, inspect_commands.cpp).
int RunLs(const Args& args);
int RunTree(const Args& args);
int RunTreeJson(const Args& args);
int RunCat(const Args& args);
int RunHexdump(const Args& args);  // hexdump_command.cpp
int RunProps(const Args& args);    // props_command.cpp
int RunInfo(const Args& args);
int RunCheck(const Args& args);

// Changing elements in place (edit_commands.cpp).
int RunNew(const Args& args);
int RunPut(const Args& args);
int RunMkdir(const Args& args);
int RunRm(const Args& args);
int RunMv(const Args& args);
int RunClsid(const Args& args);

// Between a compound file and a folder tree (transfer_commands.cpp).
int RunImport(const Args& args);
int RunExport(const Args& args);

// Rewriting a file without free space (compact_command.cpp).
int RunCompact(const Args& args);

}  // namespace stgtool
