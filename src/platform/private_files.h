// Folders and files that their owner alone may read, whatever the umask: those of an account hold
// the names of all its files.
#pragma once

#include <string>

namespace platform {

// Makes the folder when it is missing, and takes from an existing one what others may do. 0 or a
// negated error number.
int make_private_folder(const std::string& path);
// Makes the file, empty, when `create` asks for it and it is missing, and takes from it what others
// may do. 0 or a negated error number; -ENOENT for a missing file that is not to be made.
int make_private_file(const std::string& path, bool create);

}  // namespace platform
