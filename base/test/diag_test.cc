// Diagnostic text of nested error values, and the Result/TRY plumbing.
#include "base/diag.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/result.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

DIAG_ENUM(CodecError, EndOfData, TrailingData);
DIAG_UNIT(NoGroup);
DIAG_WRAP(Inner, CodecError);
DIAG_WRAP(Outer, std::variant<NoGroup, Inner>);

struct Named {
  uint32_t size;
  std::string label;
  bool flag;
  friend diag::Node describe(const Named& n) {
    return diag::Node::record(
        "Named", {{"size", diag::to_node(n.size)}, {"label", diag::to_node(n.label)}, {"flag", diag::to_node(n.flag)}});
  }
};
DIAG_WRAP(HoldsNamed, Named);

struct Pair {
  int64_t a;
  uint64_t b;
  friend diag::Node describe(const Pair& p) {
    return diag::Node::tuple("Pair", {diag::to_node(p.a), diag::to_node(p.b)});
  }
};

TEST(DiagText, RulesApplyRecursively) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {diag::text(NoGroup{}), "NoGroup"},
      {diag::text(CodecError::TrailingData), "TrailingData"},
      {diag::text(Inner{CodecError::EndOfData}), "Inner(EndOfData)"},
      {diag::text(Outer{Inner{CodecError::TrailingData}}), "Outer(Inner(TrailingData))"},
      {diag::text(Outer{NoGroup{}}), "Outer(NoGroup)"},
      {diag::text(Pair{-3, 18446744073709551615ULL}), "Pair(-3, 18446744073709551615)"},
      {diag::text(Named{40, "a\"b\\c\n", true}), "Named { size: 40, label: \"a\\\"b\\\\c\\n\", flag: true }"},
      {diag::text(HoldsNamed{Named{0, "", false}}), "HoldsNamed(Named { size: 0, label: \"\", flag: false })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

using Error = std::variant<NoGroup, Inner>;

base::Result<int, CodecError> parse(bool good) {
  if (!good) return base::fail(CodecError::EndOfData);
  return 7;
}

base::Result<int, Error> wrapped(bool good) {
  int v = TRY_WRAP(parse(good), Inner);
  return v + 1;
}

base::Result<int, Error> passed_up(bool good) {
  int v = TRY(wrapped(good));
  if (v > 100) return base::fail(NoGroup{});
  return v * 2;
}

TEST(Result, TryPassesErrorsUpAndWrapsThem) {
  EXPECT_EQ(passed_up(true).value(), 16);
  auto failed = passed_up(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(diag::text(failed.error()), "Inner(EndOfData)");
}

TEST(Result, VoidResult) {
  base::Status<CodecError> ok;
  EXPECT_TRUE(ok.ok());
  base::Status<CodecError> bad = base::fail(CodecError::TrailingData);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), CodecError::TrailingData);
}

}  // namespace
