// Where tests find ../shared (IETF test vectors, media fixtures).
//
// A clone on its own has no ../shared: tests that need it are skipped with a
// message. Under CI (the CI environment variable set) a missing ../shared is a
// failure, so that no conformance test silently vanishes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

inline std::filesystem::path shared_dir() { return std::filesystem::path(QUORLIN_SOURCE_DIR).parent_path() / "shared"; }

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testing_support

// Skips the current test (or fails it under CI) when ../shared is absent.
#define REQUIRE_SHARED_DIR()                                                            \
  do {                                                                                  \
    if (!std::filesystem::exists(::testing_support::shared_dir())) {                    \
      if (std::getenv("CI") != nullptr) {                                               \
        FAIL() << "../shared is missing under CI: " << ::testing_support::shared_dir(); \
      }                                                                                 \
      GTEST_SKIP() << "../shared is not present next to the repository; skipping";      \
    }                                                                                   \
  } while (0)
