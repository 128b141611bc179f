/*
 * Tests a command-line parser that follows the conventions of Go's flag package. Declaring a flag
 * on a `FlagSet` returns a reference to its value, and `parse` later writes through it, so tests
 * declare first, parse next and then read the references. Errors and help text go to the stream
 * given to `setOutput`, and `ExitCode` turns the outcome into the process status. The tables cover
 * spellings, error messages, number formats and the usage text.
 */
#include "flags/flag_set.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vorn::flags {
namespace {

using namespace std::chrono_literals;

// The dashboard server's flags, as the entry point declares them.
struct Dashboard {
  // Must stay ahead of the references below: members are initialised in the order they are
  // declared, and each reference binds to a value that `set` hands out.
  FlagSet set{"korvel-vorn"};
  std::ostringstream out;
  bool& preview = set.boolean("preview", false, "Enable labelled demonstration content");
  std::string& lan = set.string("lan", "", "LAN API listen address");
  std::string& lanHost = set.string("lan-host", "", "LAN hostname or IP to advertise in pairing QR codes");
  std::string& pairingState = set.string("pairing-state", "/var/lib/korvel-vorn", "Private pairing state directory");
  std::string& listen = set.string("listen", "127.0.0.1:8787", "Loopback HTTP address");
  // Collects messages in `out`, so the tests can compare them in full.
  Dashboard() { set.setOutput(out); }
  Parsed parse(std::vector<std::string> args) { return set.parse(args); }
};

// Flags are listed by name, not in the order of declaration. Empty and false defaults are left
// out, text defaults are quoted, and a boolean shows no type.
const char* const DashboardUsage =
    "Usage of korvel-vorn:\n"
    "  -lan string\n"
    "    \tLAN API listen address\n"
    "  -lan-host string\n"
    "    \tLAN hostname or IP to advertise in pairing QR codes\n"
    "  -listen string\n"
    "    \tLoopback HTTP address (default \"127.0.0.1:8787\")\n"
    "  -pairing-state string\n"
    "    \tPrivate pairing state directory (default \"/var/lib/korvel-vorn\")\n"
    "  -preview\n"
    "    \tEnable labelled demonstration content\n";

TEST(Flags, AcceptsGoSpellings) {
  // A boolean takes a value only after "=", so in `-preview false` the word "false" is the first
  // argument left over. The value starts after the first "=", which makes `-listen=a=b` set "a=b".
  // "--" is dropped when it ends the flags, while a lone "-" ends them and is kept.
  struct Case {
    std::vector<std::string> args;
    bool preview;
    std::string lan, listen;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "", "127.0.0.1:8787", {}},
      {{"-preview"}, true, "", "127.0.0.1:8787", {}},
      {{"--preview"}, true, "", "127.0.0.1:8787", {}},
      {{"-preview=false"}, false, "", "127.0.0.1:8787", {}},
      {{"-preview=T", "-lan=0.0.0.0:8443"}, true, "0.0.0.0:8443", "127.0.0.1:8787", {}},
      {{"--lan", "0.0.0.0:8443", "-listen", "[::1]:8787"}, false, "0.0.0.0:8443", "[::1]:8787", {}},
      {{"-lan="}, false, "", "127.0.0.1:8787", {}},
      {{"-lan", "-preview"}, false, "-preview", "127.0.0.1:8787", {}},  // a text flag takes the next word
      {{"-listen=a=b"}, false, "", "a=b", {}},
      // The first non-flag word ends the flags; so does "--".
      {{"record-camera", "-preview"}, false, "", "127.0.0.1:8787", {"record-camera", "-preview"}},
      {{"-preview", "ssh", "extra"}, true, "", "127.0.0.1:8787", {"ssh", "extra"}},
      {{"--", "-preview"}, false, "", "127.0.0.1:8787", {"-preview"}},
      {{"-", "-preview"}, false, "", "127.0.0.1:8787", {"-", "-preview"}},
      {{"-preview", "false"}, true, "", "127.0.0.1:8787", {"false"}},
  };
  // A fresh set for each case, since values from an earlier parse would otherwise remain.
  for (const auto& c : cases) {
    Dashboard d;
    ASSERT_EQ(d.parse(c.args), Parsed::Ok) << ::testing::PrintToString(c.args) << d.out.str();
    EXPECT_EQ(d.preview, c.preview) << ::testing::PrintToString(c.args);
    EXPECT_EQ(d.lan, c.lan) << ::testing::PrintToString(c.args);
    EXPECT_EQ(d.listen, c.listen) << ::testing::PrintToString(c.args);
    EXPECT_EQ(d.set.args(), c.rest) << ::testing::PrintToString(c.args);
    // A successful parse prints nothing.
    EXPECT_EQ(d.out.str(), "");
  }
}

TEST(Flags, ErrorsPrintMessageAndUsageForExitTwo) {
  // Messages name the flag with one dash and without its value, however it was typed:
  // `--unknown=1` is reported as `-unknown`.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--unknown=1"}, "flag provided but not defined: -unknown"},
      {{"-preview=maybe"}, "invalid boolean value \"maybe\" for -preview: parse error"},
      {{"-lan"}, "flag needs an argument: -lan"},
      {{"---lan"}, "bad flag syntax: ---lan"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Dashboard d;
    Parsed p = d.parse(c.args);
    EXPECT_EQ(p, Parsed::Failed) << c.message;
    EXPECT_EQ(ExitCode(p), 2);
    // The message comes first and the whole usage text follows, with nothing else in the output.
    EXPECT_EQ(d.out.str(), c.message + "\n" + DashboardUsage);
  }
}

TEST(Flags, HelpPrintsUsageForExitZero) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    Dashboard d;
    // Parsing stops at the help flag, so the undefined `-x` behind it causes no error. Neither "h"
    // nor "help" is declared in this set.
    Parsed p = d.parse({h, "-x"});
    EXPECT_EQ(p, Parsed::Help) << h;
    EXPECT_EQ(ExitCode(p), 0);
    EXPECT_EQ(d.out.str(), DashboardUsage);
  }
  EXPECT_EQ(ExitCode(Parsed::Ok), 0);
}

TEST(Flags, IntegersAndDurations) {
  // The prefix picks the base: 0x1F is 31, 0b101 is 5, and both 0o17 and a bare leading zero mean
  // octal. That is why 010 gives 8 and 08 is a parse error. A duration needs a unit unless it is
  // zero, so `-wait=0` passes and `-wait=10` does not. In failing cases the `n` and `wait` columns
  // are not compared.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::int64_t n;
    std::chrono::nanoseconds wait;
    std::string message;
  } cases[] = {
      {{"-n", "42"}, true, 42, 5s, ""},
      {{"-n=-7"}, true, -7, 5s, ""},
      {{"-n=0x1F"}, true, 31, 5s, ""},
      {{"-n=010"}, true, 8, 5s, ""},
      {{"-n=0b101"}, true, 5, 5s, ""},
      {{"-n=0o17"}, true, 15, 5s, ""},
      {{"-n=1_000"}, true, 1000, 5s, ""},
      {{"-n=-9223372036854775808"}, true, INT64_MIN, 5s, ""},
      {{"-n=9223372036854775808"}, false, 0, 5s, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=12abc"}, false, 0, 5s, "invalid value \"12abc\" for flag -n: parse error"},
      {{"-n=1__0"}, false, 0, 5s, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n=08"}, false, 0, 5s, "invalid value \"08\" for flag -n: parse error"},
      {{"-n="}, false, 0, 5s, "invalid value \"\" for flag -n: parse error"},
      {{"-wait=1m30s"}, true, 3, 90s, ""},
      {{"-wait", "250ms"}, true, 3, 250ms, ""},
      {{"-wait=0"}, true, 3, 0s, ""},
      {{"-wait=10"}, false, 3, 5s, "invalid value \"10\" for flag -wait: parse error"},
  };
  for (const auto& c : cases) {
    FlagSet set("tool");
    std::ostringstream out;
    set.setOutput(out);
    // Holds the default 3 unless the case sets `-n`, which is what the `-wait` cases check.
    auto& n = set.integer("n", 3, "a `count`");
    auto& wait = set.duration("wait", 5s, "how long");
    Parsed p = set.parse(c.args);
    ASSERT_EQ(p == Parsed::Ok, c.ok) << c.args[0] << out.str();
    if (c.ok) {
      EXPECT_EQ(n, c.n) << c.args[0];
      EXPECT_EQ(wait, c.wait) << c.args[0];
    } else {
      // The usage text follows the message, so only the first line is compared.
      EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.message);
    }
  }
}

TEST(Flags, UnsignedIntegers) {
  // An empty second element means the argument must be accepted. The largest value is 2^64 - 1;
  // one more is out of range, while either sign is a parse error.
  const std::pair<const char*, const char*> cases[] = {
      {"-u=18446744073709551615", ""},
      {"-u=0x10", ""},
      {"-u=18446744073709551616", "invalid value \"18446744073709551616\" for flag -u: value out of range"},
      {"-u=-1", "invalid value \"-1\" for flag -u: parse error"},
      {"-u=+1", "invalid value \"+1\" for flag -u: parse error"},
  };
  for (const auto& [arg, message] : cases) {
    FlagSet set("tool");
    std::ostringstream out;
    set.setOutput(out);
    auto& u = set.unsignedInteger("u", 0, "a number");
    const std::vector<std::string> args = {arg};
    const Parsed p = set.parse(args);
    // `*message == 0` tests for the empty string, so success is expected exactly when no message
    // is given.
    ASSERT_EQ(p == Parsed::Ok, *message == 0) << arg << out.str();
    // Both accepted arguments are above zero, which separates them from the default of 0.
    if (*message) EXPECT_EQ(out.str().substr(0, out.str().find('\n')), message);
    else EXPECT_GT(u, 0u);
    EXPECT_NE(set.usage().find("-u uint"), std::string::npos);
  }
}

TEST(Flags, UsageNamesTypesAndDefaultsLikeGo) {
  FlagSet set("tool");
  // The word in backquotes replaces the type name after the flag and loses its quotes in the text.
  // A line break in the description continues with the same indent.
  set.integer("n", 3, "a `count`\nsecond line");
  // A zero default is not printed, unlike the 3 above.
  set.integer("zero", 0, "no default shown");
  set.duration("wait", 1500ms, "how long");
  // A one-letter flag without a type fits before the tab, so its description stays on the same
  // line. A true default is shown.
  set.boolean("v", true, "verbose");
  // The default is printed as an escaped literal, so its quotes and tab can be seen.
  set.string("q", "say \"hi\"\t", "quoted");
  EXPECT_EQ(set.usage(),
            "Usage of tool:\n"
            "  -n count\n"
            "    \ta count\n"
            "    \tsecond line (default 3)\n"
            "  -q string\n"
            "    \tquoted (default \"say \\\"hi\\\"\\t\")\n"
            "  -v\tverbose (default true)\n"
            "  -wait duration\n"
            "    \thow long (default 1.5s)\n"
            "  -zero int\n"
            "    \tno default shown\n");
}

}  // namespace
}  // namespace vorn::flags
