/*
 * Checks the comparison's result for equal, differing, shorter and empty inputs; timing is not
 * measured.
 */
#include "crypto/constant_time.h"

#include <gtest/gtest.h>

namespace base = ::quorlin::base;
namespace crypto = ::quorlin::crypto;

namespace {

TEST(ConstantTimeEqual, ComparesContentsAndLengths) {
  const base::Bytes tag = {1, 2, 3, 4};
  EXPECT_TRUE(crypto::constant_time_equal(tag, base::Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(crypto::constant_time_equal({}, {}));
  // The last byte differs here and the first one below, so a loop skipping either end fails.
  EXPECT_FALSE(crypto::constant_time_equal(tag, base::Bytes{1, 2, 3, 5}));
  EXPECT_FALSE(crypto::constant_time_equal(tag, base::Bytes{0, 2, 3, 4}));
  EXPECT_FALSE(crypto::constant_time_equal(tag, base::Bytes{1, 2, 3}));
  EXPECT_FALSE(crypto::constant_time_equal(tag, {}));
}

}  // namespace
