// Reading para.txt and real_data.txt from streams.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver.h"
#include "unit_support.h"

using unit::IntMatrix;
using unit::TextFile;

namespace {

// ---- real_data.txt -------------------------------------------------------

const char *const five_pools =
    "0.25\t0.50\t0.10\n"
    "0.30\t0.45\t0.15\n"
    "0.29\t0.55\t0.20\n"
    "0.35\t0.40\t0.05\n"
    "0.20\t0.60\t0.12\n";

// Each count is 2 * 100 * value with the fraction cut off: 0.25 gives 50, while 0.29 gives 57
// because the product falls just below 58.
const int five_pool_counts[5][3] = {
    {50, 100, 20}, {60, 90, 30}, {57, 110, 40}, {70, 80, 10}, {40, 120, 24}};

// What one call of read_pool_values left behind: its error text, the counts it stored, and a
// status of 1 when there was a text and 0 when there was none.
struct pool_read {
  int status;
  std::string out;
  IntMatrix counts;
};

// Reads N x L values from text held in memory. The counts start at -1, which no accepted frequency
// can give, so an entry that was not stored stands out. An error is turned into text here, so
// callers can check refusals and successes the same way.
pool_read read_pools(const std::string &text, int N, int L, int n) {
  IntMatrix counts(N, L, -1);
  TextFile file(text);
  std::string out = unit::error_of([&] { read_pool_values(file.get(), counts, N, L, n); });
  return {out.empty() ? 0 : 1, out, counts};
}

// name also becomes the last part of the test's name, so it must be unique within the suite and
// made of letters, digits and underscores.
struct layout_case {
  const char *name;
  const char *text;
};

// googletest uses this operator to print the parameter, so a failure shows the layout's name
// rather than the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const layout_case &c) { return os << c.name; }

class FivePoolLayouts : public ::testing::TestWithParam<layout_case> {};

// The layouts differ only in how the numbers are written and separated, so a single table of
// counts serves them all.
TEST_P(FivePoolLayouts, GiveTheTruncatedCounts) {
  pool_read r = read_pools(GetParam().text, 5, 3, 100);
  // Stops here on a refusal, since the counts would then be partly or wholly the -1 they started
  // with.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  for (int k = 0; k < 5; k++)
    for (int l = 0; l < 3; l++)
      EXPECT_EQ(r.counts[k][l], five_pool_counts[k][l]) << "pool " << k << " locus " << l;
}

// Each text spells the same fifteen numbers. In ExtraValuesIgnored a sixteenth number and a word
// follow them, so the test passes only if reading stops after 5 x 3 values and what comes later is
// not even checked.
INSTANTIATE_TEST_SUITE_P(
    RealData, FivePoolLayouts,
    ::testing::Values(
        layout_case{"Tabs", five_pools},
        layout_case{"CarriageReturns",
                    "0.25\t0.50\t0.10\r\n0.30\t0.45\t0.15\r\n0.29\t0.55\t0.20\r\n"
                    "0.35\t0.40\t0.05\r\n0.20\t0.60\t0.12\r\n"},
        layout_case{"OneLine",
                    "0.25 0.50 0.10 0.30 0.45 0.15 0.29 0.55 0.20 0.35 0.40 0.05 0.20 0.60 0.12"},
        layout_case{"ExponentsAndSigns",
                    "2.5e-1\t+0.50\t1E-1\n0.30\t.45\t0.15\n+2.9e-1\t0.55\t0.20\n"
                    "0.35\t0.40\t5.0E-02\n0.20\t0.60\t0.12\n"},
        layout_case{"ExtraValuesIgnored", "0.25 0.50 0.10 0.30 0.45 0.15 0.29 0.55 0.20 0.35 "
                                          "0.40 0.05 0.20 0.60 0.12 0.99 junk"}),
    [](const ::testing::TestParamInfo<layout_case> &info) { return info.param.name; });

TEST(RealData, CountsAreTruncatedNotRounded) {
  struct truncation_case {
    const char *value;
    int n;
    int count;
  };
  // The cut comes after doubling: 0.29 with n = 100 is just below 58 and gives 57. Rounding would
  // give 58, and cutting 100 * 0.29 to 28 before doubling would give 56. In the last case 200 *
  // 0.0049 = 0.98 becomes 0.
  const truncation_case cases[] = {
      {"0.29", 100, 57},  // 100 * 0.29 lies just below 29
      {"0.57", 50, 56},
      {"1", 100, 200},
      {"0", 100, 0},
      {"0.0049", 100, 0},
  };
  for (const truncation_case &c : cases) {
    pool_read r = read_pools(c.value, 1, 1, c.n);
    ASSERT_EQ(r.status, 0) << c.value << ": " << r.out;
    EXPECT_EQ(r.counts[0][0], c.count) << c.value << " with n=" << c.n;
  }
}

TEST(RealData, RefusesWhatIsNotAFrequencyAndTooFewValues) {
  // Where a third value is given, the two before it are good, so the refusal must come from the
  // last one. strtod accepts the hexadecimal form, inf and nan, so a successful conversion alone
  // is not enough to take a value.
  const char *const refused[] = {
      "0.25 0.50 NA",       // a word
      "0.25 0.50 0x1p-2",   // hexadecimal form
      "0.25 0.50 inf",      // words for infinity and not-a-number
      "0.25 0.50 nan",
      "0.25 0.50 1e",       // exponent without digits
      "0.25 0.50 .",        // no digit at all
      "0.25 0.50 1.5",      // above 1
      "0.25 0.50 -0.1",     // below 0
      "0.25 0.50",          // fewer values than pools x loci
      "",
  };
  for (const char *text : refused) {
    // One pool of three loci is asked for. The line feed makes the empty case a file holding only
    // whitespace.
    pool_read r = read_pools(std::string(text) + "\n", 1, 3, 100);
    EXPECT_EQ(r.status, 1) << "'" << text << "'";
    EXPECT_NE(r.out, "") << "'" << text << "' refused without a message";
  }
}

// A value is all of its characters: a NUL byte inside does not end it, and
// one longer than any number anyone writes is refused without reading on.
TEST(RealData, ValuesAreTakenWhole) {
  // "0." and the final 5 take three characters, which with 4093 zeros makes 4096, the longest
  // value still accepted.
  const std::string longest = "0." + std::string(4093, '0') + "5";  // 4096 characters
  struct whole_case {
    std::string value;
    int status;
    const char *message;  // a part of the line, when refused
  };
  // The explicit length 5 keeps the NUL in the string; building it from the literal alone would
  // stop there and leave a valid number. In the message the NUL appears as a question mark. The
  // last case has the same numeric value as the one before it and is refused for its 4097th
  // character alone.
  const whole_case cases[] = {
      {std::string("0.2\0" "9", 5), 1, "'0.2?9' is not a number"},
      {std::string("0.25\0", 5), 1, "'0.25?' is not a number"},
      {longest, 0, ""},
      {longest + "0", 1, "is not a number (longer than 4096 characters)"},
  };
  for (const whole_case &c : cases) {
    pool_read r = read_pools(c.value + " 0.5\n", 1, 2, 100);
    EXPECT_EQ(r.status, c.status) << c.value.size() << " characters: " << r.out;
    // An accepted value has an empty message, which find locates at position 0, so this check has
    // force only for refusals.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

TEST(RealData, ReadErrorIsReportedNotTakenForTheEnd) {
  std::FILE *directory = std::fopen("/", "r");  // opens, then fails every read
  ASSERT_NE(directory, nullptr);
  IntMatrix counts(1, 3, -1);
  std::string out = unit::error_of([&] { read_pool_values(directory, counts, 1, 3, 100); });
  std::fclose(directory);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the text
  // after the colon open.
  EXPECT_EQ(out.rfind("real_data.txt cannot be read after 0 of the 3 values: ", 0), 0u) << out;
}

// ---- para.txt ------------------------------------------------------------

const int defaults[3] = {210, 16, 4};

// One text of para.txt and what should come of it. Both arrays are in the order pool size, pool
// number, loci, the same as in defaults.
struct parameter_case {
  const char *name;
  const char *text;
  int read[3];   // which fields were matched
  int value[3];  // their values (checked only when read)
};

std::ostream &operator<<(std::ostream &os, const parameter_case &c) { return os << c.name; }

class ParameterFiles : public ::testing::TestWithParam<parameter_case> {};

// Checks the same text at two levels: first the raw fields, where an unmatched one is merely
// marked unread, then read_parameters, which puts the default in its place.
TEST_P(ParameterFiles, ReadTheMatchedFieldsOnly) {
  const parameter_case &c = GetParam();
  {
    TextFile file(c.text);
    parameter_field fields[3];
    read_parameter_fields(file.get(), fields);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(fields[i].read, c.read[i]) << "field " << i;
      // A field that was not matched at all must not be marked out of range either.
      EXPECT_EQ(fields[i].out_of_range, 0) << "field " << i;
      if (c.read[i]) {
        EXPECT_EQ(fields[i].value, c.value[i]) << "field " << i;
      }
    }
  }
  // The first stream has already been read, so the text is opened again. release gives up
  // ownership because read_parameters closes the stream; a plain get would leave it to be closed
  // twice.
  TextFile file(c.text);
  int params[3] = {-1, -1, -1};
  parameter_field read_fields[3];
  read_parameters(file.release(), read_fields, params[0], params[1], params[2]);  // closes it
  // The values start at -1, so a parameter that was neither read nor given its default is noticed.
  // A number that was read is kept even when it makes no sense as a size, such as the -5 of
  // SignedNumbers.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(params[i], c.read[i] ? c.value[i] : defaults[i]) << "parameter " << i;
}

// The three patterns are tried in turn on one stream, and each starts where the last one stopped.
// With the loci line first, two patterns fail on its 'l' without consuming it and the third reads
// 3. With 20.5 the first takes 20 and leaves ".5", on which the other two fail. A leading blank
// stops all three, as no pattern begins with whitespace.
INSTANTIATE_TEST_SUITE_P(
    Para, ParameterFiles,
    ::testing::Values(
        parameter_case{"Valid", "pool size    >>100\npool number  >>5\nloci         >>3\n",
                       {1, 1, 1}, {100, 5, 3}},
        parameter_case{"NoBlanksBeforeTheSigns", "pool size>>100\npool number>>5\nloci>>3\n",
                       {1, 1, 1}, {100, 5, 3}},
        parameter_case{"MoreBlanksTabsAndBlankLines",
                       "pool size \t      >>   100\n\n\n  pool number\t>>\t5\nloci >> 3",
                       {1, 1, 1}, {100, 5, 3}},
        parameter_case{"CarriageReturns", "pool size    >>100\r\npool number  >>5\r\nloci >>3\r\n",
                       {1, 1, 1}, {100, 5, 3}},
        parameter_case{"SignedNumbers", "pool size    >>+100\npool number  >>-5\nloci >>3\n",
                       {1, 1, 1}, {100, -5, 3}},
        parameter_case{"OnlyTheFirstLine", "pool size    >>100\n", {1, 0, 0}, {100, 0, 0}},
        parameter_case{"PartialSecondLabel", "pool size    >>100\npool num", {1, 0, 0},
                       {100, 0, 0}},
        parameter_case{"LeadingBlank", " pool size    >>100\npool number  >>5\nloci >>3\n",
                       {0, 0, 0}, {0, 0, 0}},
        parameter_case{"LeadingLineFeed", "\npool size    >>100\npool number  >>5\nloci >>3\n",
                       {0, 0, 0}, {0, 0, 0}},
        parameter_case{"ByteOrderMark",
                       "\xEF\xBB\xBFpool size    >>100\npool number  >>5\nloci >>3\n",
                       {0, 0, 0}, {0, 0, 0}},
        parameter_case{"CapitalLetter", "Pool size    >>100\npool number  >>5\nloci >>3\n",
                       {0, 0, 0}, {0, 0, 0}},
        parameter_case{"LociLineFirst", "loci         >>3\npool size    >>100\npool number  >>5\n",
                       {0, 0, 1}, {0, 0, 3}},
        parameter_case{"FractionalPoolSize", "pool size    >>20.5\npool number  >>5\nloci >>3\n",
                       {1, 0, 0}, {20, 0, 0}},
        parameter_case{"NoNumber", "pool size    >>many\npool number  >>5\nloci >>3\n",
                       {0, 0, 0}, {0, 0, 0}}),
    [](const ::testing::TestParamInfo<parameter_case> &info) { return info.param.name; });

TEST(ParameterFields, DigitsBeyondThirtyTwoBitsAreMarkedNotWrapped) {
  struct range_case {
    const char *digits;
    int out_of_range;
    int value;  // checked only when in range
  };
  // The first two are the limits of a 32-bit int and the next two lie one beyond them. The least
  // value is written as a difference because 2147483648 does not itself fit an int.
  const range_case cases[] = {
      {"2147483647", 0, 2147483647},
      {"-2147483648", 0, -2147483647 - 1},
      {"2147483648", 1, 0},
      {"-2147483649", 1, 0},
      {"4294967396", 1, 0},  // would wrap to 100
      {"99999999999999999999999", 1, 0},
      {"-1234567890123456789012345678901234567890", 1, 0},  // longer than the text kept
  };
  for (const range_case &c : cases) {
    TextFile file(std::string("pool size    >>") + c.digits + "\npool number  >>5\nloci >>3\n");
    parameter_field fields[3];
    read_parameter_fields(file.get(), fields);
    EXPECT_EQ(fields[0].read, 1) << c.digits;
    EXPECT_EQ(fields[0].out_of_range, c.out_of_range) << c.digits;
    // what was kept is the start of the number, and its whole length is known
    EXPECT_EQ(std::string(c.digits).rfind(fields[0].text, 0), 0u) << c.digits;
    // length counts the sign too and goes on past the text that is kept: the last case has 40
    // digits and a minus, so 41.
    EXPECT_EQ(fields[0].length, static_cast<long long>(std::strlen(c.digits))) << c.digits;
    if (!c.out_of_range) {
      EXPECT_EQ(fields[0].value, c.value) << c.digits;
    }
    // the whole run of digits is consumed, so the next fields still read
    EXPECT_EQ(fields[1].read, 1) << c.digits;
    EXPECT_EQ(fields[1].value, 5) << c.digits;
    EXPECT_EQ(fields[2].value, 3) << c.digits;
  }
}

TEST(ParameterFields, MismatchLeavesTheDifferingCharacterUnread) {
  TextFile file("ab  xy7");
  parameter_field field = {};
  // The blank in the pattern matches both blanks of the text, then 'q' meets 'x' and matching ends
  // before any number.
  EXPECT_EQ(match_pattern_int(file.get(), "ab q%d", field), 0);
  EXPECT_EQ(field.read, 0);
  EXPECT_EQ(std::getc(file.get()), 'x');  // "ab" and the blanks stay consumed
}

TEST(ParameterFields, FullMatchReadsTheNumberAndSwallowsTrailingWhitespace) {
  TextFile file("size>> \t 42 \n\n next");
  parameter_field field = {};
  // A blank in the pattern also matches no whitespace at all, as before ">>" here. %d skips the
  // blanks and the tab ahead of 42, and the final line feed takes every kind of whitespace up to
  // the next word.
  EXPECT_EQ(match_pattern_int(file.get(), "size >>%d\n", field), 1);
  EXPECT_EQ(field.read, 1);
  EXPECT_EQ(field.value, 42);
  EXPECT_EQ(std::getc(file.get()), 'n');
}

}  // namespace
