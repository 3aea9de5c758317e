// PathForms: the two ways the storage kit turns a caller's path into the
// one it keeps. Both take any text (an empty path is B_BAD_VALUE) and leave
// *out untouched on failure.
#pragma once

#include <kit/support/SupportDefs.h>

#include <string>

// `path` with every link, "." and ".." followed to the real file
// (realpath(3)): B_OK, or realpath's errno (ENOENT for a missing file).
status_t ResolvePath(const char* path, std::string* out);

// `path` made absolute against the current directory, without touching the
// file system beyond getcwd(3), trailing slashes dropped ("/" stays "/"):
// B_OK, or getcwd's errno.
status_t AbsolutePath(const char* path, std::string* out);
