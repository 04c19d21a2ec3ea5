// The variable-length vector prefix at each size boundary.
#include "base/vector_prefix.h"

#include <gtest/gtest.h>

namespace base = ::quorlin::base;

namespace {

// A refused length returns size 0 and so yields an empty vector, distinct from length 0, whose
// prefix is a single zero byte.
base::Bytes prefix_of(size_t length) {
  uint8_t prefix[base::kMaxVectorPrefixSize] = {};
  const size_t size = base::vector_prefix(length, prefix);
  return base::Bytes(prefix, prefix + size);
}

// The pairs 63/64 and 16383/16384 are the last length of one prefix size and the first of the
// next.
TEST(VectorPrefix, ShortestFormAtEachBoundary) {
  EXPECT_EQ(prefix_of(0), base::Bytes({0x00}));
  EXPECT_EQ(prefix_of(63), base::Bytes({0x3f}));
  EXPECT_EQ(prefix_of(64), base::Bytes({0x40, 0x40}));
  EXPECT_EQ(prefix_of(16383), base::Bytes({0x7f, 0xff}));
  EXPECT_EQ(prefix_of(16384), base::Bytes({0x80, 0x00, 0x40, 0x00}));
  EXPECT_EQ(prefix_of(base::kMaxVectorLength), base::Bytes({0xbf, 0xff, 0xff, 0xff}));
  EXPECT_TRUE(prefix_of(base::kMaxVectorLength + 1).empty());
}

TEST(VectorPrefix, AppendWritesPrefixThenContent) {
  base::Bytes out = {0xaa};
  // 70 exceeds 63, so the prefix takes two bytes, 0x40 and 70; the 0xaa already in `out` must
  // survive in front.
  const base::Bytes content(70, 0x11);
  ASSERT_TRUE(base::append_vector(out, content));
  ASSERT_EQ(out.size(), 1u + 2u + 70u);
  EXPECT_EQ(out[0], 0xaa);
  EXPECT_EQ(out[1], 0x40);
  EXPECT_EQ(out[2], 70);
  EXPECT_EQ(base::Bytes(out.begin() + 3, out.end()), content);
}

}  // namespace
