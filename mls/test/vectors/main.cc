// mls-test-vectors DIR
//
// Runs every IETF MLS test-vector file found in DIR, prints one line per case
// and exits non-zero when any case fails or when DIR holds a vector file that
// this program cannot handle (such files are named, never skipped silently).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "runner.h"

namespace base = ::quorlin::base;

namespace mls_vectors {

namespace {
// The map is built on the first call, so a registration that runs during static initialization in
// any translation unit finds it ready, whatever order those units are initialized in.
std::map<std::string, Handler>& handlers() {
  static std::map<std::string, Handler> map;
  return map;
}
}  // namespace

// Registering the same file name twice keeps the later handler. The result is always true, which
// lets a call serve as the initializer of a variable.
bool register_handler(const std::string& file_name, Handler handler) {
  handlers()[file_name] = std::move(handler);
  return true;
}

// A missing key and a JSON null both give empty bytes. The contains test has to come first,
// because operator[] on a const object requires the key to exist.
base::Bytes hex_field(const nlohmann::json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return {};
  return base::from_hex(object[key].get<std::string>());
}

// Only the first mismatch is recorded; later ones leave the text alone, so the report names the
// earliest divergence.
void Checker::expect_bytes(const base::Bytes& actual, const base::Bytes& expected, const std::string& what) {
  if (actual != expected && first_failure_.empty()) {
    first_failure_ = what + ": got " + base::to_hex(actual) + ", want " + base::to_hex(expected);
  }
}

}  // namespace mls_vectors

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir = argv[1];
  if (!fs::is_directory(dir)) {
    std::fprintf(stderr, "not a directory: %s\n", argv[1]);
    return 2;
  }
  // Directory iteration has no fixed order; the map sorts by file name and keeps the output stable
  // between runs.
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files[entry.path().filename().string()] = entry.path();
  }
  int failed = 0, passed = 0, unhandled = 0;
  for (const auto& [name, path] : files) {
    auto it = mls_vectors::handlers().find(name);
    if (it == mls_vectors::handlers().end()) {
      std::printf("UNHANDLED %s: no handler for this vector file\n", name.c_str());
      ++unhandled;
      continue;
    }
    nlohmann::json document;
    try {
      std::ifstream in(path);
      document = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
      std::printf("FAIL %s: cannot parse JSON: %s\n", name.c_str(), e.what());
      ++failed;
      continue;
    }
    for (const auto& result : it->second(document)) {
      if (result.passed) {
        std::printf("PASS %s %s\n", name.c_str(), result.name.c_str());
        ++passed;
      } else {
        std::printf("FAIL %s %s: %s\n", name.c_str(), result.name.c_str(), result.detail.c_str());
        ++failed;
      }
    }
  }
  std::printf("%d passed, %d failed, %d files unhandled\n", passed, failed, unhandled);
  // Requiring a pass makes an empty directory fail: 0 passed, 0 failed and 0 unhandled still exits
  // with 1.
  return failed == 0 && unhandled == 0 && passed > 0 ? 0 : 1;
}
