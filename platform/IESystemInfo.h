// Questions asked of the operating system.
#pragma once

#include <cstdint>
#include <string>

// Total physical memory in bytes, or 0 when the system cannot tell.
std::int64_t IETotalPhysicalMemory();

// The system's folder for temporary files ($TMPDIR, else /tmp), without a
// trailing "/".
std::string IESystemTempFolder();

// A new temporary file Folder/Prefix-XXXXXXXX.tmp, created exclusively
// (never following or reusing a name) with mode 0600, whose name is removed
// at once: the descriptor keeps the data and the kernel frees it when the
// descriptor closes, whatever ends the process. Answers the read-write
// descriptor, or -1; Name (when given) receives the name it had.
int IECreateTempFile(const std::string& Folder, const std::string& Prefix, std::string* Name = nullptr);
