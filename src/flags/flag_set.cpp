/*
 * Declares typed flags, parses command-line arguments into them and writes the usage text. Each
 * declaring method goes through define(), which stores a Flag on the heap, and returns a reference
 * into its value; parse() later finds the Flag by name and has set() overwrite that same value. So
 * flags must be declared before parsing, and callers read results through the references they
 * hold. Errors pass through fail(), which prints the message with the usage, while the number
 * helpers above the class code return either a value or the reason as text.
 */
#include "flags/flag_set.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "flags/duration.hpp"
#include "text/ascii.hpp"

namespace vorn::flags {
namespace {

// strconv.Quote for the texts a flag shows: printable ASCII and UTF-8 as they are.
std::string quote(std::string_view s) {
  // Other control bytes become two hex digits, so byte 1 shows as \x01; bytes from 0x80 up pass
  // through, which keeps UTF-8 readable.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// Only these spellings count: "yes" or "tRUE" gives nullopt, which set() reports as a parse error.
std::optional<bool> parseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}


// Underscores only between digits or after a base prefix, as strconv allows.
bool underscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. "1_000" passes; "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (text::Lower(s[1]) == 'b' || text::Lower(s[1]) == 'o' || text::Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" is allowed.
    saw = '0';
    hex = text::Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = text::Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The digits of strconv.Parse{Int,Uint}(s, 0, 64) after any sign: 0x, 0o, 0b or a leading 0
// for octal; `limit` is the largest magnitude allowed. The error is "parse error" or
// "value out of range", as the flag package prints it.
std::variant<std::uint64_t, std::string> parseMagnitude(std::string_view orig, std::string_view s, std::uint64_t limit) {
  const std::string syntax = "parse error", range = "value out of range";
  unsigned base = 10;
  if (s.size() >= 1 && s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls to the octal case, where
    // 'x' is no digit and gives a parse error; "017" is read as octal 15.
    if (s.size() >= 3 && text::Lower(s[1]) == 'x') { base = 16; s.remove_prefix(2); }
    else if (s.size() >= 3 && text::Lower(s[1]) == 'o') { base = 8; s.remove_prefix(2); }
    else if (s.size() >= 3 && text::Lower(s[1]) == 'b') { base = 2; s.remove_prefix(2); }
    else { base = 8; s.remove_prefix(1); if (s.empty()) return std::uint64_t(0); }
  }
  if (s.empty()) return syntax;
  bool underscores = false;
  bool overflow = false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    char l = text::Lower(c);
    unsigned d;
    if (l >= '0' && l <= '9') d = unsigned(l - '0');
    else if (l >= 'a' && l <= 'z') d = unsigned(l - 'a' + 10);
    else return syntax;
    // Letters count from 10 up, so this one test refuses 'g' in hex as well as '9' in octal.
    if (d >= base) return syntax;
    // The loop goes on after an overflow because a bad character further on must still be reported
    // as a parse error, not as out of range.
    if (overflow) continue;
    // Tests n * base + d > limit without computing it. For limit 9223372036854775807 and n
    // 922337203685477580, a last digit of 7 still fits and 8 overflows.
    if (n > (limit - d) / base) { overflow = true; continue; }
    n = n * base + d;
  }
  // The check needs the text with its prefix, which s has lost by now.
  if (underscores && !underscoreOK(orig)) return syntax;
  if (overflow) return range;
  return n;
}

std::variant<std::int64_t, std::string> parseInt(std::string_view orig) {
  std::string_view s = orig;
  if (s.empty()) return std::string("parse error");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::uint64_t cutoff = std::uint64_t(1) << 63;
  // The negative side reaches one further, so -9223372036854775808 is accepted and its positive
  // twin is out of range.
  auto m = parseMagnitude(orig, s, neg ? cutoff : cutoff - 1);
  if (auto* err = std::get_if<std::string>(&m)) return *err;
  const std::uint64_t n = std::get<std::uint64_t>(m);
  // 2^63 cannot be negated as an int64, so it is mapped to INT64_MIN directly.
  if (neg) return n == cutoff ? INT64_MIN : -std::int64_t(n);
  return std::int64_t(n);
}

// strconv.ParseUint(s, 0, 64): no sign.
std::variant<std::uint64_t, std::string> parseUint(std::string_view orig) {
  if (orig.empty() || orig[0] == '+' || orig[0] == '-') return std::string("parse error");
  return parseMagnitude(orig, orig, UINT64_MAX);
}

}  // namespace

// One declared flag. The alternative held in value is chosen at declaration and settles how set()
// reads a text; set() assigns inside that alternative and never switches it, so references given
// to callers stay good. On a bad text the value is left unchanged.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::variant<std::string, bool, std::int64_t, std::chrono::nanoseconds, std::uint64_t> value;
  std::string defText;  // the default as the usage shows it

  bool isBool() const { return std::holds_alternative<bool>(value); }

  // Empty on success, else the reason.
  std::optional<std::string> set(std::string_view text) {
    if (auto* s = std::get_if<std::string>(&value)) {
      *s = std::string(text);
    } else if (auto* b = std::get_if<bool>(&value)) {
      auto v = parseBool(text);
      if (!v) return std::string("parse error");
      *b = *v;
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
      auto v = parseInt(text);
      if (auto* err = std::get_if<std::string>(&v)) return *err;
      *i = std::get<std::int64_t>(v);
    } else if (auto* u = std::get_if<std::uint64_t>(&value)) {
      auto v = parseUint(text);
      if (auto* err = std::get_if<std::string>(&v)) return *err;
      *u = std::get<std::uint64_t>(v);
    } else {
      auto v = ParseDuration(text);
      // The detailed duration error is dropped for the same short reason the other types give.
      if (!v) return std::string("parse error");
      std::get<std::chrono::nanoseconds>(value) = *v;
    }
    return std::nullopt;
  }
};

int ExitCode(Parsed p) { return p == Parsed::Failed ? 2 : 0; }

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}
// Defined here because destroying the unique_ptrs needs the complete Flag, which the header only
// declares.
FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::define(std::string_view name, std::string_view usage) {
  if (find(name)) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), int(name.size()), name.data());
    std::abort();
  }
  // A heap block per flag keeps its address when flags_ grows; callers hold references into
  // earlier flags.
  auto f = std::make_unique<Flag>();
  f->name = std::string(name);
  f->usage = std::string(usage);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// Exact, case-sensitive match by linear search; nullptr when the name is not declared.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

std::string& FlagSet::string(std::string_view name, std::string def, std::string_view usage) {
  Flag& f = define(name, usage);
  // Copied before def is moved into the value on the next line.
  f.defText = def;
  f.value = std::move(def);
  return std::get<std::string>(f.value);
}

bool& FlagSet::boolean(std::string_view name, bool def, std::string_view usage) {
  Flag& f = define(name, usage);
  f.defText = def ? "true" : "false";
  // Replaces the empty string that define() leaves in value. The reference may be taken only after
  // this, since changing the alternative destroys the old one.
  f.value = def;
  return std::get<bool>(f.value);
}

std::int64_t& FlagSet::integer(std::string_view name, std::int64_t def, std::string_view usage) {
  Flag& f = define(name, usage);
  f.defText = std::to_string(def);
  f.value = def;
  return std::get<std::int64_t>(f.value);
}

std::uint64_t& FlagSet::unsignedInteger(std::string_view name, std::uint64_t def, std::string_view usage) {
  Flag& f = define(name, usage);
  f.defText = std::to_string(def);
  f.value = def;
  return std::get<std::uint64_t>(f.value);
}

std::chrono::nanoseconds& FlagSet::duration(std::string_view name, std::chrono::nanoseconds def, std::string_view usage) {
  Flag& f = define(name, usage);
  // Formatted once here, so the usage keeps showing the default after parsing has changed the
  // value.
  f.defText = FormatDuration(def);
  f.value = def;
  return std::get<std::chrono::nanoseconds>(f.value);
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  // Pointers are sorted, not flags_ itself, so the usage leaves the declaration order alone.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A word in back quotes in the help text names the value; otherwise its type does.
    std::string help = f->usage;
    std::string word;
    auto open = help.find('`');
    auto close = open == std::string::npos ? std::string::npos : help.find('`', open + 1);
    // Needs both back quotes; a single one stays in the help as it is. "listen on `address`" gives
    // the word address and the help "listen on address".
    if (close != std::string::npos) {
      word = help.substr(open + 1, close - open - 1);
      help = help.substr(0, open) + word + help.substr(close + 1);
    } else if (std::holds_alternative<std::string>(f->value)) {
      word = "string";
    } else if (std::holds_alternative<std::int64_t>(f->value)) {
      word = "int";
    } else if (std::holds_alternative<std::uint64_t>(f->value)) {
      word = "uint";
    } else if (std::holds_alternative<std::chrono::nanoseconds>(f->value)) {
      word = "duration";
    }
    // A boolean without a quoted word shows none, as it needs no value.
    if (!word.empty()) line += " " + word;
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a help text get the same indent as the first.
    for (char c : help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // A default that is the zero of its type is not worth showing. The test reads defText, as
    // value may already hold a parsed setting; the visit serves only to pick the type.
    bool zero = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) return f->defText.empty();
          else if constexpr (std::is_same_v<T, bool>) return f->defText == "false";
          else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) return f->defText == "0";
          else return f->defText == "0s";
        },
        f->value);
    if (!zero) {
      // Quotes set a string default apart from the text around it.
      line += " (default " + (std::holds_alternative<std::string>(f->value) ? quote(f->defText) : f->defText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

Parsed FlagSet::fail(const std::string& message) {
  *out_ << message << "\n" << usage();
  out_->flush();
  return Parsed::Failed;
}

Parsed FlagSet::parse(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is an ordinary argument, often meaning standard input, and ends the flags like
    // any other word.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      ++minuses;
      if (s.size() == 2) {
        // The "--" itself is skipped and does not appear among the remaining arguments.
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Refuses "---x", "-=x" and the like before any lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    // From here i points at the argument after the flag, which may be its value.
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-a=b=c" gives a the value "b=c". "-a=" gives an empty value,
    // which still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Looked at only after find() fails, so a program may declare its own "h" or "help" flag.
      if (name == "help" || name == "h") {
        *out_ << usage();
        out_->flush();
        return Parsed::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean never takes the next argument: in "-v false" the flag becomes true and "false"
    // ends the flags.
    if (f->isBool()) {
      if (hasValue) {
        if (auto err = f->set(value)) return fail("invalid boolean value " + quote(value) + " for -" + name + ": " + *err);
      } else {
        f->set("true");
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      hasValue = true;
      // Taken whatever it looks like, so "-n -5" sets n to -5.
      value = args[i++];
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto err = f->set(value)) return fail("invalid value " + quote(value) + " for flag -" + name + ": " + *err);
  }
  // Reached only on success. After Help or Failed rest_ keeps its former content, and flags set
  // before that point keep their new values.
  rest_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return Parsed::Ok;
}

Parsed FlagSet::parse(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name.
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  return parse(args);
}

}  // namespace vorn::flags
