// Thin helpers over the system's calls: errno texts in the program's wording, whole-file reads and
// writes, directory creation and the host name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace belvane {

// The system's own description of an errno value ("No such file or directory").
std::string systemText(int err);

// The description as the program's errors show it: the first letter in lower case unless the text
// opens with an abbreviation ("no such file or directory", "RPC struct is bad").
std::string errnoText(int err);

// "<what>: <errnoText(err)>", e.g. "open /x/comms.json.tmp: permission denied".
Error sysError(const std::string& what, int err);

// Writes all of `data` to `fd`, going on after short writes and interruptions. The error is the
// errnoText of the failed write, without a prefix.
Result<void> writeAll(int fd, std::string_view data);

// Reads `fd` to its end, appending to `out`, going on after interruptions. The error is the
// errnoText of the failed read, without a prefix; what came before it stays in `out`.
Result<void> readAll(int fd, std::string& out);

// Replaces the file's content in place; a new file gets `mode`. Errors read
// "open <path>: ...", "write <path>: ..." or "close <path>: ...".
Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode);

// The whole file. Errors read "open <path>: ..." or "read <path>: ..."; a file that does not exist
// gives an error of the kind fileMissingKind().
Result<std::string> readFile(const std::string& path);
const void* fileMissingKind();

// Creates `dir` and its missing parents with `mode`; directories that exist keep theirs. The error
// names the directory that could not be made: "mkdir /x/plain: not a directory".
Result<void> makeDirs(const std::string& dir, mode_t mode);

// `path` lexically normalised ("." and ".." parts and doubled "/" resolved) without a trailing
// "/"; links are not followed.
std::string cleanFilePath(const std::filesystem::path& path);

// The computer's host name; empty when it cannot be read.
std::string systemHostName();

}  // namespace belvane
