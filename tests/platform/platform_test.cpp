#include <gmock/gmock.h>

#include <filesystem>

#include "platform/attributes.h"
#include "platform/data_folder.h"
#include "support/files.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

TEST(Attributes, AnyNameIsStoredAndListedAsItWasGiven) {
  const TempFolder folder;
  const std::string file = folder / "file";
  write_file(file, "");
  char buffer[64];

  ASSERT_EQ(platform::set_attribute(file, "com.example.tag", "abcd", 4, 0, XATTR_CREATE), 0);
  EXPECT_EQ(platform::set_attribute(file, "com.example.tag", "x", 1, 0, XATTR_CREATE), -EEXIST);
  EXPECT_EQ(platform::set_attribute(file, "com.example.tag", "XYZ", 3, 3, XATTR_NOSECURITY), 0);
  EXPECT_EQ(platform::get_attribute(file, "com.example.tag", nullptr, 0, 0, 0), 6);
  EXPECT_EQ(platform::get_attribute(file, "com.example.tag", buffer, 5, 0, 0), -ERANGE);
  ASSERT_EQ(platform::get_attribute(file, "com.example.tag", buffer, 5, 1, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "bcXYZ");

  EXPECT_EQ(platform::set_attribute(file, "system.posix_acl_access", "x", 1, 0, 0), -ENOTSUP);
  EXPECT_EQ(platform::get_attribute(file, "security.selinux", buffer, 64, 0, 0), -ENOTSUP);

  timespec time{};
  EXPECT_EQ(platform::set_flags(file, 2), 0);
  EXPECT_EQ(platform::set_extended_time(file, ExtendedTime::BACKUP, {7, 8}), 0);
  EXPECT_EQ(platform::get_extended_time(file, ExtendedTime::BACKUP, &time), 0);
  EXPECT_EQ(time.tv_sec, 7);
  EXPECT_EQ(platform::get_extended_time(file, ExtendedTime::CREATION, &time), -ENOATTR);
  EXPECT_EQ(time.tv_sec, 0);

  ASSERT_EQ(platform::list_attributes(file, buffer, sizeof buffer, XATTR_NOFOLLOW), 16);
  EXPECT_EQ(std::string(buffer, 16), "com.example.tag\0"s);
  EXPECT_EQ(platform::remove_attribute(file, "com.example.tag", 0), 0);
  EXPECT_EQ(platform::remove_attribute(file, "com.example.tag", 0), -ENOATTR);
}

TEST(DataFolder, NoLinkLeadsOutOfIt) {
  const TempFolder account, outside;
  write_file(outside / "file", "secret");
  const DataFolder data(account / "data");
  fs::create_directory_symlink(outside.path(), account / "data/folder");
  fs::create_symlink(outside / "file", account / "data/file");

  struct statvfs figures;
  EXPECT_EQ(data.statvfs("/", &figures), 0);
  EXPECT_EQ(data.statvfs("/folder/file", &figures), -ENOTDIR);
  EXPECT_EQ(data.statvfs("/../data", &figures), -EACCES);
  EXPECT_EQ(data.statvfs("/missing/deeper", &figures), -ENOENT);
  EXPECT_EQ(data.exchange("/file", "/folder/file"), -ENOTDIR);
  EXPECT_EQ(data.set_flags("/file", 1), -EPERM);
  EXPECT_EQ(read_tree(outside.path()), (Tree{{"/file", "secret"}}));

  ASSERT_EQ(data.exchange("/file", "/folder"), 0);
  char text[256];
  ASSERT_EQ(data.readlink("/file", text, sizeof text), 0);
  EXPECT_EQ(text, outside.path());
  ASSERT_EQ(data.readlink("/file", text, 3), 0);
  EXPECT_EQ(text, outside.path().substr(0, 2));
}
