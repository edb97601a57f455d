#include "http/media_types.h"

#include <gtest/gtest.h>

TEST(MediaTypes, OnlyTheExactTextFromTheLastDotCounts) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "application/pdf"},
      {".pdf", "application/pdf"},
      {"archive.tar.gz", "application/x-gzip"},
      {"/photos.2019/IMG.png", "image/png"},
      {"/photos.png/IMG", ""},
      {"report.PDF", ""},
      {"report.pdf~", ""},
      {"notes.", ""},
      {"README", ""},
      {"archive.7z", ""},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(media_type_of(name), type) << name;
}

// A key written twice would silently lose one of its rows.
TEST(MediaTypes, TableIsComplete) { EXPECT_EQ(mime_types_by_extension.size(), 817u); }
