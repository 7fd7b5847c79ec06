// Small file helpers with errors in the file system's own words
// ("open /path: no such file or directory").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/error.h"
#include "platform/log/logger.h"

namespace platform {

// Reads the whole file. Follows symbolic links.
Result<std::string> ReadWholeFile(const std::string& path);

// Opens (creating with `mode` less the umask) for reading and writing in
// append mode, close-on-exec.
Result<std::shared_ptr<FileHandle>> OpenAppend(const std::string& path, mode_t mode);

// Replaces the file's content in one step: a new file in the same folder is
// written, synced and renamed over the old one, so a crash or a full disk
// never leaves a truncated or mixed file. A new file gets `mode` less the
// umask; an existing file keeps its mode and owner.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Names of every entry of a folder but "." and "..", in byte order.
Result<std::vector<std::string>> ListFolderSorted(const std::string& dir);

}  // namespace platform
