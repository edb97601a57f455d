#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/descriptor.h"

namespace {

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

}  // namespace

int platform::make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) return -errno;
  const Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return -errno;
  return result_of(::fchmod(folder.get(), FOLDER_MODE));
}

int platform::make_private_file(const std::string& path, bool create) {
  const Descriptor file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), FILE_MODE));
  if (!file) return -errno;
  return result_of(::fchmod(file.get(), FILE_MODE));
}
