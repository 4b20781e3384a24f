// Tests of the path forms: join_path against the formatted print it
// stands for, at every fit and cut.
#include "platform/path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

TEST(JoinPath, AsTheFormattedPrintGivesIt) {
  struct Case {
    const char* dir;
    const char* name;
  };
  const Case cases[] = {{"TMP", "__FDEF"}, {"", "x"}, {"d", ""}, {"", ""}, {"a/b", "CUSTOMER.DBF"}};
  for (const Case& c : cases) {
    const std::size_t whole = std::strlen(c.dir) + 1 + std::strlen(c.name);
    // "TMP" and "__FDEF" make 10 characters, so sizes 0 to 10 must report a cut and 11 and 12 a
    // fit.
    for (std::size_t size = 0; size <= whole + 2; ++size) {
      char want[64], got[64];
      // The filler shows any byte written past the terminator, since all 64 bytes are compared
      // below. At size 0 both buffers must stay all '@'.
      std::memset(want, '@', sizeof want);
      std::memset(got, '@', sizeof got);
      std::snprintf(want, size, "%s/%s", c.dir, c.name);
      EXPECT_EQ(join_path(got, size, c.dir, c.name), whole < size)
          << c.dir << " " << c.name << " in " << size;
      EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want))
          << c.dir << " " << c.name << " in " << size;
    }
  }
}
