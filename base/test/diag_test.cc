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
// The comma in the variant type would split an ordinary macro argument; DIAG_WRAP takes the type
// as variadic arguments and so keeps it whole. The variant adds no text of its own, only its
// active alternative is written.
DIAG_WRAP(Outer, std::variant<NoGroup, Inner>);

struct Named {
  uint32_t size;
  std::string label;
  bool flag;
  DIAG_RECORD(Named, size, label, flag)
};
DIAG_WRAP(HoldsNamed, Named);

// One signed and one unsigned field, so both integer branches of to_node are taken. The macro adds
// only functions, which leaves the struct an aggregate that braces can fill.
struct Pair {
  int64_t a;
  uint64_t b;
  DIAG_TUPLE(Pair, a, b)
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

// On failure TRY_WRAP returns Inner{EndOfData} from here, before `v` is set. CodecError is not
// itself an alternative of Error, so it needs Inner to carry it.
base::Result<int, Error> wrapped(bool good) {
  int v = TRY_WRAP(parse(good), Inner);
  return v + 1;
}

// The error type is already that of wrapped(), so plain TRY hands it on unchanged.
base::Result<int, Error> passed_up(bool good) {
  int v = TRY(wrapped(good));
  if (v > 100) return base::fail(NoGroup{});
  return v * 2;
}

TEST(Result, TryPassesErrorsUpAndWrapsThem) {
  // parse gives 7, wrapped adds 1 and passed_up doubles it: 16.
  EXPECT_EQ(passed_up(true).value(), 16);
  auto failed = passed_up(false);
  // Must stop the test here if it does not hold: error() on a successful Result aborts the whole
  // program.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(diag::text(failed.error()), "Inner(EndOfData)");
}

// A default-built Status holds no error, and that alone makes it a success.
TEST(Result, VoidResult) {
  base::Status<CodecError> ok;
  EXPECT_TRUE(ok.has_value());
  base::Status<CodecError> bad = base::fail(CodecError::TrailingData);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), CodecError::TrailingData);
}

// Translates for TRY_MAP: TrailingData turns into NoGroup, and other errors stay readable inside
// Inner.
Error renamed(CodecError error) {
  if (error == CodecError::TrailingData) return NoGroup{};
  return Inner{error};
}

base::Result<int, CodecError> trailing_data() { return base::fail(CodecError::TrailingData); }

// With `good` false, the return inside TRY_MAP leaves the function before the outer return
// receives a value. `trailing` makes parse fail, whose error is EndOfData, so the result is
// Inner(EndOfData) and not NoGroup.
base::Result<int, Error> mapped(bool good, bool trailing) {
  if (!good) return TRY_MAP(trailing_data(), renamed);
  int v = TRY_MAP(parse(!trailing), renamed);
  return v + 2;
}

TEST(Result, TryMapRenamesTheError) {
  EXPECT_EQ(mapped(true, false).value(), 9);
  auto trailing = mapped(false, false);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(diag::text(trailing.error()), "NoGroup");
  auto ended = mapped(true, true);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(diag::text(ended.error()), "Inner(EndOfData)");
}

base::Status<CodecError> checked(bool good) {
  if (!good) return base::fail(CodecError::EndOfData);
  return {};
}

base::Status<Error> checked_whole(bool good) {
  if (!good) return base::fail(NoGroup{});
  return {};
}

// The statement forms, one per macro; `steps` counts how far each got.
base::Status<Error> statements(int fail_at, int& steps) {
  // Reset on entry, so that a caller can reuse one counter across calls.
  steps = 0;
  TRY_VOID(checked_whole(fail_at != 1));
  ++steps;
  // The value 7 of a successful parse is dropped; only its error would matter.
  TRY_WRAP_VOID(parse(fail_at != 2), Inner);
  ++steps;
  TRY_MAP_VOID(checked(fail_at != 3), renamed);
  ++steps;
  if (fail_at == 4)
    TRY_VOID(checked_whole(false));
  else
    ++steps;  // the else belongs to the caller's if, not the macro's
  return {};
}

// A failure at form n returns before the increment that follows it, leaving `steps` at n - 1. With
// 0 no form fails, and the final else brings the count to 4.
TEST(Result, StatementFormsReturnOnFailureOnly) {
  int steps = 0;
  EXPECT_TRUE(statements(0, steps).has_value());
  EXPECT_EQ(steps, 4);
  base::Status<Error> first = statements(1, steps);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(diag::text(first.error()), "NoGroup");
  base::Status<Error> second = statements(2, steps);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(diag::text(second.error()), "Inner(EndOfData)");
  base::Status<Error> third = statements(3, steps);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(diag::text(third.error()), "Inner(EndOfData)");
  base::Status<Error> fourth = statements(4, steps);
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(steps, 3);
}

TEST(Result, ExpectedShapedMembers) {
  base::Result<std::string, CodecError> text = std::string("abc");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(static_cast<bool>(text));
  EXPECT_EQ(text->size(), 3u);
  EXPECT_EQ(*text, "abc");
  EXPECT_EQ(text.value_or("zz"), "abc");
  base::Result<std::string, CodecError> none = base::fail(CodecError::EndOfData);
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.value_or("zz"), "zz");
  // The rvalue overload moves the value out only on success. Here it returns the fallback and
  // leaves the error untouched, which is why the next line can still read it.
  EXPECT_EQ(std::move(none).value_or(std::string("yy")), "yy");
  EXPECT_EQ(none.error(), CodecError::EndOfData);
}

}  // namespace
