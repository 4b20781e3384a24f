// Tests of the name checks: the character classes of identifiers and file
// names, and the field check's look-up in the dictionary.
#include "dictionary/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "platform/console.h"
#include "testing/dictionary_test_util.h"

namespace {

using dictionary_test::Capture;

TEST(NamesTest, IdentifiersAndFileNames) {
  struct {
    const char* name;
    std::int16_t identifier;
    std::int16_t file_name;
  } const cases[] = {
      {"", 0, 0},
      {"CUSTNO", 1, 1},
      {"custNo9", 1, 1},
      {"1ST_PART", 1, 1},
      {"_", 1, 1},
      {"___", 1, 1},
      {"A_VERY_LONG_NAME_THAT_NO_CALLER_WOULD_ACCEPT_BUT_THE_CHECK_DOES", 1, 1},
      {"CUST.NDX", 0, 1},
      {".", 0, 1},
      {".NDX", 0, 1},
      {"CUST.", 0, 1},
      {"A.B.C", 0, 0},
      {"..", 0, 0},
      {"CUST-NO", 0, 0},
      {"CUST NO", 0, 0},
      {" CUST", 0, 0},
      {"CUST\t", 0, 0},
      {"CUST$", 0, 0},
      {"CUST/NDX", 0, 0},
      {"CUST\\NDX", 0, 0},
      {"\xe9T\xe9", 0, 0},  // Latin-1 letters are not letters here
      {"N\x80", 0, 0},
      {"A\xff.B", 0, 0},
      {"\xc3\xa9", 0, 0},  // nor is UTF-8
      {"@", 0, 0},
      {"[", 0, 0},  // the bytes next to the letter and digit ranges
      {"`", 0, 0},
      {"{", 0, 0},
      {"/", 0, 0},
      {":", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_identifier(c.name), c.identifier) << "identifier \"" << c.name << '"';
    // The length of a name that passes, odd and even lengths both, else 0.
    EXPECT_EQ(identifier_length(c.name), c.identifier != 0 ? std::strlen(c.name) : 0)
        << "identifier length \"" << c.name << '"';
    EXPECT_EQ(verify_file_name(c.name), c.file_name) << "file name \"" << c.name << '"';
    // The 16-byte look: the name in a buffer whose bytes after the NUL are
    // identifier characters, then blanks, which must not change the answer.
    for (char fill : {'A', ' ', '\0'}) {
      char buf[80];
      std::memset(buf, fill, sizeof buf);
      std::memcpy(buf, c.name, std::strlen(c.name) + 1);
      EXPECT_EQ(identifier_length_in_16(buf), identifier_length(c.name))
          << "16-byte look \"" << c.name << "\" fill " << static_cast<int>(fill);
    }
  }
}

// Every byte from 1 to 255, alone, between letters and beside a dot: only
// the 63 identifier characters pass, and a dot only in a file name.
TEST(NamesTest, EveryByteAloneAndInsideAName) {
  const std::string kIdentifierChars =
      "_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool ident = kIdentifierChars.find(c) != std::string::npos;
    const std::int16_t id = ident ? 1 : 0;
    const std::int16_t file = (ident || c == '.') ? 1 : 0;
    const std::string alone(1, c);
    const std::string inside = std::string("A") + c + "B";
    const std::string dotted = std::string("A.") + c;
    const std::string third = std::string("AB") + c;
    EXPECT_EQ(verify_identifier(alone.c_str()), id) << "byte " << b;
    EXPECT_EQ(verify_identifier(inside.c_str()), id) << "byte " << b;
    EXPECT_EQ(verify_identifier(third.c_str()), id) << "byte " << b;
    EXPECT_EQ(identifier_length(alone.c_str()), ident ? 1u : 0u) << "byte " << b;
    EXPECT_EQ(identifier_length(inside.c_str()), ident ? 3u : 0u) << "byte " << b;
    EXPECT_EQ(identifier_length(third.c_str()), ident ? 3u : 0u) << "byte " << b;
    // The byte at each place of a 15-character name, the last the 16-byte
    // look takes whole, and of a 16-character one, which goes the scan's way.
    for (std::size_t len : {std::size_t{15}, std::size_t{16}}) {
      for (std::size_t at = 0; at < len; ++at) {
        char buf[32];
        std::memset(buf, 'Z', sizeof buf);
        buf[at] = c;
        buf[len] = '\0';
        EXPECT_EQ(identifier_length_in_16(buf), ident ? len : 0u)
            << "byte " << b << " at " << at << " of " << len;
      }
    }
    EXPECT_EQ(verify_file_name(alone.c_str()), file) << "byte " << b;
    EXPECT_EQ(verify_file_name(inside.c_str()), file) << "byte " << b;
    EXPECT_EQ(verify_file_name(dotted.c_str()), id) << "byte " << b;
  }
}

TEST(NamesTest, TraceLinesAtLevelFour) {
  struct {
    int level;
    std::int16_t (*check)(const char*);
    const char* out;
  } const cases[] = {
      {4, verify_identifier, "verify_identifier(A-B)\n"},
      {4, verify_file_name, "verify_file_name(A-B)\n"},
      // The identifier check fails, so the dictionary is not consulted.
      {5, verify_field, "verify_field(A-B)\nverify_identifier(A-B)\n"},
      {3, verify_identifier, ""},
      {3, verify_field, ""},
  };
  for (const auto& c : cases) {
    trace = static_cast<std::int16_t>(c.level);
    Capture cap;
    EXPECT_EQ(c.check("A-B"), 0);
    cap.stop();
    trace = 0;
    EXPECT_EQ(cap.out(), c.out) << "level " << c.level;
    EXPECT_EQ(cap.err(), "");
  }
  // The length-giving check traces as verify_identifier, at the same level.
  for (int level : {3, 4}) {
    trace = static_cast<std::int16_t>(level);
    Capture cap;
    EXPECT_EQ(identifier_length("A-B"), 0u);
    EXPECT_EQ(identifier_length("AB"), 2u);
    cap.stop();
    trace = 0;
    EXPECT_EQ(cap.out(), level == 4 ? "verify_identifier(A-B)\nverify_identifier(AB)\n" : "")
        << "level " << level;
    EXPECT_EQ(cap.err(), "");
  }
}

using VerifyFieldTest = dictionary_test::DictionaryFixture;

TEST_F(VerifyFieldTest, LooksTheFieldUpInTheDictionary) {
  {
    Capture quiet;
    ASSERT_EQ(open_dbase("TMP"), 1);
    init_dbf_fields();
  }
  ASSERT_EQ(write_def_dbf("CUSTOMERNO", 'N', 6, 0, nullptr, 3), 1);
  ASSERT_EQ(write_def_dbf("_", 'C', 1, 0, nullptr, 4), 1);
  ASSERT_EQ(write_def_dbf("CUST.NO", 'C', 1, 0, nullptr, 5), 1);
  ASSERT_EQ(write_def_dbf("CUSTOMERN", 'C', 1, 0, nullptr, 6), 1);

  struct {
    const char* name;
    std::int16_t valid;
  } const cases[] = {
      {"CUSTOMERNO", 1},
      {"CUSTOMERNO_AND_MORE", 1},  // compared over the field's ten characters
      {"_", 1},
      {"CUSTOMER", 0},
      {"customerno", 0},
      {"CUST.NO", 0},  // recorded, but not an identifier
      {"", 0},
      // One character more than a recorded name is another name.
      {"CUSTOMERN", 1},
      {"CUSTOMERNX", 0},
      {"_X", 0},
  };
  for (const auto& c : cases) {
    Capture cap;
    EXPECT_EQ(verify_field(c.name), c.valid) << '"' << c.name << '"';
    // The length-giving check: the whole name's length, a cut one's too.
    EXPECT_EQ(defined_field_length(c.name), c.valid != 0 ? std::strlen(c.name) : 0u)
        << '"' << c.name << '"';
    cap.stop();
    EXPECT_EQ(cap.out() + cap.err(), "") << '"' << c.name << '"';
  }

  trace = 5;
  for (const auto check : {+[](const char* name) { return verify_field(name) != 0; },
                           +[](const char* name) { return defined_field_length(name) == 10; }}) {
    Capture cap;
    EXPECT_TRUE(check("CUSTOMERNO"));
    cap.stop();
    EXPECT_EQ(cap.out(),
              "verify_field(CUSTOMERNO)\nverify_identifier(CUSTOMERNO)\n"
              "search_def_dbf(CUSTOMERNO)\n");
  }
}

TEST_F(VerifyFieldTest, FailsWhileTheDictionaryIsNotOpen) {
  struct {
    const char* name;
    const char* err;
  } const cases[] = {
      {"CUSTNO", "__FDEF.NDX has not been opened!\n"},
      {"", ""},  // no look-up for a name that is not an identifier
      {"CUST-NO", ""},
  };
  for (const auto& c : cases) {
    for (const auto check : {+[](const char* name) { return verify_field(name) == 0; },
                             +[](const char* name) { return defined_field_length(name) == 0; }}) {
      Capture cap;
      EXPECT_TRUE(check(c.name)) << '"' << c.name << '"';
      cap.stop();
      EXPECT_EQ(cap.err(), c.err) << '"' << c.name << '"';
    }
  }
}

}  // namespace
