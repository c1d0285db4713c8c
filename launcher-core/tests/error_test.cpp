/*
 * Checks CoreError's message and debug text. Messages place each field into its template
 * unchanged, so braces, quotes and newlines appear as given, and an empty field leaves just the
 * prefix. Debug text quotes each field and escapes quotes, backslashes and newlines inside it. An
 * error built from an errno carries the system's wording and the number.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(CoreErrorTest, MessagesFillTemplatesVerbatim) {
  struct Case {
    CoreError error;
    std::string message;
  };
  const Case cases[] = {
      {CoreError::lock_error(""), "lock error: "},
      {CoreError::lock_error("it's {held}\n"), "lock error: it's {held}\n"},
      {CoreError::verification_mismatch("op-1", "client.jar", "aa", "bb"),
       "verification mismatch for 'client.jar' in 'op-1': expected aa, found bb"},
      {CoreError::staging_cleanup_after_mismatch("op", "art", "e", "f", "c"),
       "transaction cleanup failed after verification mismatch for 'art' in 'op': expected e, "
       "found f; cleanup error: c"},
      {CoreError::not_implemented("install_update", "install engine", "later"),
       "command 'install_update' not implemented (owned by install engine): later"},
      {CoreError::invalid_argument("staff", "m"), "invalid argument for 'staff': m"},
      {CoreError::owner_supervised("e", "1.2"),
       "supervised target already serves 'e' (1.2); bootstrap exits"},
      {CoreError::unresolved_termination("inst-1", "gone"),
       "launch teardown unresolved for instance 'inst-1': gone; live record and protection "
       "retained"},
      {CoreError::io("x"), "io error: x"},
      {CoreError::serialization("y"), "serialization error: y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(CoreErrorTest, DebugTextEscapesFieldTexts) {
  EXPECT_EQ(CoreError::dev_command_refused("dev.x", "say \"no\"\\\n").debug(),
            R"(DevCommandRefused { command: "dev.x", reason: "say \"no\"\\\n" })");
  EXPECT_EQ(CoreError::io("a\"b").debug(), R"(Io("a\"b"))");
}

// The expected text relies on ENOENT being 2 and on the platform's wording for it.
TEST(CoreErrorTest, SystemErrorsCarryTheirCode) {
  EXPECT_EQ(CoreError::from_errno(ENOENT).message(),
            "io error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace launcher
