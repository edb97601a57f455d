#include "platform/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/descriptor.h"

bool platform::append_durably(const std::string& path, std::string_view text) {
  const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  const Descriptor folder(
      ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_CLOEXEC));
  return file && folder && ::write(file.get(), text.data(), text.size()) == std::ssize(text) &&
         ::fsync(file.get()) == 0 && ::fsync(folder.get()) == 0;
}
