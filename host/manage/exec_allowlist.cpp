// The argument vectors the manage plane may run: one row per command shape,
// written in a small pattern language, and one matcher that walks the rows.
//
// A row is a head (the command words and positional values) and a rule for
// the rest of the vector:
//   Exact{...}     the rest is exactly one of the given sequences;
//   Tokens{f, r}   each remaining argument is a flag of `f` or the value after
//                  a value-taking flag of `f`; the flags of `r` must occur;
//   Contains{r}    the flags of `r` occur somewhere; nothing else is checked;
//   Any            nothing after the head is checked.
// Elements of a pattern are separated by blanks:
//   word           that literal argument (case-sensitive);
//   a|b            one of the literals;
//   <v>            non-empty, not starting with "-";   <v?>  empty or <v>;
//   <any>          any argument;    <target>  not starting with "--";
//   <slug> <port> <short-port> <digits> <posint> <device> <email> <display>
//   <json> <bool> <url> <field> <v-noslash>: the value kinds below.
// In a Tokens list a flag followed by an element takes that element as value.
// Extra conditions that the pattern cannot say are plain predicates.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "host/manage/exec.hpp"

namespace quillmere::host::manage::exec {

namespace {

using Args = std::vector<std::string>;
using Check = bool (*)(std::string_view);

// ---- value kinds ---------------------------------------------------------------------------------

bool is_v(std::string_view a) { return !a.empty() && a.front() != '-'; }
// Lets a row such as "--set <v?>" take an empty string as the value while still refusing one that
// starts with a dash.
bool is_opt_v(std::string_view a) { return a.empty() || is_v(a); }
bool is_any(std::string_view) { return true; }
// Only a double dash is refused, so an empty argument and "-x" both count as targets.
bool is_target(std::string_view a) { return !a.starts_with("--"); }
// The test for empty is needed because all_of holds on an empty range. Signs and non-ASCII digits
// are refused.
bool all_digits(std::string_view a) {
  return !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_digits(std::string_view a) { return all_digits(a); }
bool is_posint(std::string_view a) { return all_digits(a) && a != "0"; }
// One leading plus is dropped before the digits are checked, so "+8080" is 8080 and "++1" fails.
// Ten digits at most keep the number small enough to compare after strtol, and base 10 reads
// "0080" as 80.
bool is_port(std::string_view a) {
  if (a.starts_with('+')) a.remove_prefix(1);
  if (!all_digits(a) || a.size() > 10) return false;
  const long v = std::strtol(std::string(a).c_str(), nullptr, 10);
  return v >= 1 && v <= 65535;
}
// Looks at the length of the text and not at its number, and takes no plus sign, unlike is_port.
bool is_short_port(std::string_view a) { return all_digits(a) && a.size() <= 5; }
bool is_slug(std::string_view a) {
  if (a.empty() || a.size() > 64) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character has a narrower set than the rest, so a slug cannot begin with a dash and
  // be taken for a flag: "a-b_1" passes, "-a" and "A" do not.
  if (!lower_digit(a.front())) return false;
  return std::all_of(a.begin() + 1, a.end(), [&](char c) { return lower_digit(c) || c == '_' || c == '-'; });
}
bool is_device(std::string_view a) {
  // The minimum of 5 asks for at least one character after the four-byte prefix; the maximum of 64
  // includes the prefix.
  if (!a.starts_with("dev_") || a.size() < 5 || a.size() > 64) return false;
  return std::all_of(a.begin() + 4, a.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The code points of a valid UTF-8 text; nothing when it is not valid.
std::optional<std::u32string> code_points(std::string_view a) {
  // The decoding below reads continuation bytes without a bounds test and picks the length from
  // the lead byte alone, so it depends on this check being done first.
  if (!common::is_valid_utf8(a)) return std::nullopt;
  std::u32string out;
  for (std::size_t i = 0; i < a.size();) {
    const unsigned char c = static_cast<unsigned char>(a[i]);
    // The lead byte gives the length and its low bits start the code point; each continuation byte
    // adds six more. For the bytes C3 A9, n is 2, cp starts as 3, and (3 << 6) | 0x29 gives 0xE9.
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(a[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}
// Covers the characters below the blank, DEL at 127, and the range 128 to 159, which are single
// code points but two bytes in UTF-8. That is why callers test decoded text.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }
// Lengths count code points, not bytes. The shape is loose: no blanks or control characters, and
// an "@" at some position.
bool is_email(std::string_view a) {
  auto cps = code_points(a);
  if (!cps || cps->size() < 5 || cps->size() > 254) return false;
  for (char32_t c : *cps)
    if (c <= 32 || (c >= 127 && c <= 159) || common::is_unicode_ws(c)) return false;
  // Searching the bytes is enough, since in valid UTF-8 an ASCII byte never occurs inside a longer
  // character.
  return a.find('@') != std::string_view::npos;
}
// Blanks and a leading dash are accepted, unlike <v>, so a value such as "-my pass" fits. Only the
// length in code points and control characters are limited.
bool is_display(std::string_view a) {
  auto cps = code_points(a);
  if (!cps || cps->empty() || cps->size() > 256) return false;
  return std::none_of(cps->begin(), cps->end(), is_control);
}
// Tests the outline only: braces at both ends after trimming, at most 4096 bytes, valid UTF-8. The
// JSON itself is not parsed, so "{x}" passes here.
bool is_json_object(std::string_view a) {
  const std::string_view t = common::trim_unicode_ws(a);
  if (!t.starts_with('{') || !t.ends_with('}') || t.size() > 4096) return false;
  auto cps = code_points(t);
  if (!cps) return false;
  // Tab and newline may stand between JSON tokens; other control characters, carriage return among
  // them, are refused inside the braces.
  return std::none_of(cps->begin(), cps->end(),
                      [](char32_t c) { return c != '\t' && c != '\n' && is_control(c); });
}
// Case-sensitive, and a different set from the one rpc_env_present reads: "yes" is no boolean word
// here.
bool is_bool_word(std::string_view a) {
  return a == "0" || a == "1" || a == "on" || a == "off" || a == "true" || a == "false";
}
// Only the lower-case scheme and the absence of blanks are tested; host and path are left open.
bool is_base_url(std::string_view a) {
  return (a.starts_with("http://") || a.starts_with("https://")) && a.find(' ') == std::string_view::npos;
}
bool is_overlay_field(std::string_view a) {
  if (a == "mode" || a == "provider" || a == "remote_write" || a == "allow_desktop_for_intense") return true;
  // The prefix is 8 bytes long, so the colon must come after it: "actions.a:b" leaves "a:b" and
  // passes, "actions.ab" does not.
  return a.starts_with("actions.") && a.substr(8).find(':') != std::string_view::npos &&
         a.find(' ') == std::string_view::npos;
}
bool is_v_noslash(std::string_view a) {
  return is_v(a) && a.find('/') == std::string_view::npos && a.find('\\') == std::string_view::npos;
}

struct NamedKind {
  std::string_view name;
  Check check;
};
// parse looks a token up by its full spelling, angle brackets included. A new kind needs its entry
// here before a row uses it, or building the table aborts the process.
constexpr NamedKind kKinds[] = {
    {"<v>", is_v},         {"<v?>", is_opt_v},         {"<any>", is_any},       {"<target>", is_target},
    {"<slug>", is_slug},   {"<port>", is_port},        {"<short-port>", is_short_port},
    {"<digits>", is_digits}, {"<posint>", is_posint},  {"<device>", is_device}, {"<email>", is_email},
    {"<display>", is_display}, {"<json>", is_json_object}, {"<bool>", is_bool_word}, {"<url>", is_base_url},
    {"<field>", is_overlay_field}, {"<v-noslash>", is_v_noslash},
};

// ---- patterns ------------------------------------------------------------------------------------

struct Elem {
  std::vector<std::string> words;  // literals (one or more alternatives)
  // parse fills either this or words, never both; matches asks this one first.
  Check check = nullptr;           // a value kind instead
  bool is_value() const { return check != nullptr; }
  bool matches(std::string_view a) const {
    if (check) return check(a);
    return std::find(words.begin(), words.end(), a) != words.end();
  }
};

// Turns "approve|deny <any>" into two elements: one with the words approve and deny, one with the
// check is_any. An empty pattern gives an empty sequence, which match_seq accepts only for an
// empty rest; the form "" relies on that.
std::vector<Elem> parse(std::string_view pattern) {
  std::vector<Elem> out;
  for (std::size_t i = 0; i < pattern.size();) {
    // Skipping blanks one at a time means that a run of them adds no empty element.
    if (pattern[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = pattern.find(' ', i);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view tok = pattern.substr(i, end - i);
    i = end;
    Elem e;
    // A token that starts with "<" is looked up whole, so a kind cannot be joined to a literal
    // with "|".
    if (tok.starts_with('<')) {
      for (const auto& k : kKinds)
        if (k.name == tok) e.check = k.check;
      if (!e.check) std::abort();  // a pattern names an unknown kind
    } else {
      // For "a|b", bar is 1 and "a" is stored, then s is 2, no bar is found, and "b" is stored as
      // the last word.
      for (std::size_t s = 0;;) {
        const std::size_t bar = tok.find('|', s);
        e.words.emplace_back(tok.substr(s, bar == std::string_view::npos ? std::string_view::npos : bar - s));
        if (bar == std::string_view::npos) break;
        s = bar + 1;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool match_seq(const std::vector<Elem>& seq, std::span<const std::string> args) {
  // Equal lengths are required, so an argument left over after a form refuses the vector just as a
  // missing one does.
  if (seq.size() != args.size()) return false;
  for (std::size_t i = 0; i < seq.size(); ++i)
    if (!seq[i].matches(args[i])) return false;
  return true;
}

// A predicate over the rest of the vector (after the head).
using Extra = std::function<bool(std::span<const std::string>)>;

// This type and the three after it carry the pattern text into Row, and their types select the
// constructor. Row parses the text at once and keeps no view of it.
struct Exact {
  std::vector<std::string_view> forms;
};
struct Tokens {
  std::string_view flags;
  std::string_view required;
};
struct Contains {
  std::string_view required;
};
struct AnyRest {};

// One command shape in parsed form. The constructors do the parsing, so matching a vector only
// compares. Which of forms, flags and required are filled follows from kind.
struct Row {
  std::vector<Elem> head;
  enum class Kind { exact, tokens, contains, any } kind;
  std::vector<std::vector<Elem>> forms;  // exact
  // tokens: each accepted argument, with the value that follows it when it takes one
  std::vector<std::pair<Elem, std::optional<Elem>>> flags;
  std::vector<std::string> required;      // tokens, contains
  // Runs last, on the arguments after the head, and can only narrow what the rule accepted. An
  // empty function adds no condition.
  Extra extra;

  Row(std::string_view h, Exact e, Extra x = {}) : head(parse(h)), kind(Kind::exact), extra(std::move(x)) {
    for (auto f : e.forms) forms.push_back(parse(f));
  }
  Row(std::string_view h, Tokens t, Extra x = {}) : head(parse(h)), kind(Kind::tokens), extra(std::move(x)) {
    // An element right after a flag ("--x") that is not itself a flag is that flag's value.
    for (auto& e : parse(t.flags)) {
      // True when the last entry is a single "--" word that has no value yet. In "--mode
      // off|propose --json", "off|propose" becomes the value of "--mode", while "--json" starts an
      // entry of its own.
      const bool after_flag = !flags.empty() && flags.back().first.words.size() == 1 &&
                              flags.back().first.words.front().starts_with("--") && !flags.back().second;
      // Must be worked out before e is moved from below.
      const bool is_flag = !e.is_value() && e.words.front().starts_with("--");
      if (after_flag && !is_flag) flags.back().second = std::move(e);
      else flags.emplace_back(std::move(e), std::nullopt);
    }
    // Takes the first word of each element, so a required list can hold only plain literals:
    // alternatives would be dropped and a value kind has no words.
    for (const auto& e : parse(t.required)) required.push_back(e.words.front());
  }
  Row(std::string_view h, Contains c, Extra x = {}) : head(parse(h)), kind(Kind::contains), extra(std::move(x)) {
    for (const auto& e : parse(c.required)) required.push_back(e.words.front());
  }
  Row(std::string_view h, AnyRest, Extra x = {}) : head(parse(h)), kind(Kind::any), extra(std::move(x)) {}

  bool rest_matches(std::span<const std::string> rest) const {
    switch (kind) {
      case Kind::exact:
        // One fitting form is enough; within a form the order of the arguments is fixed.
        if (std::none_of(forms.begin(), forms.end(), [&](const auto& f) { return match_seq(f, rest); }))
          return false;
        break;
      case Kind::tokens:
        for (std::size_t i = 0; i < rest.size(); ++i) {
          // Flags may come in any order and more than once, since nothing records which were seen.
          // The first entry that matches decides whether a value follows.
          const auto f = std::find_if(flags.begin(), flags.end(), [&](const auto& fl) { return fl.first.matches(rest[i]); });
          if (f == flags.end()) return false;
          if (f->second) {
            // A value-taking flag at the end of the vector is refused, as is a value of the wrong
            // kind.
            if (i + 1 >= rest.size() || !f->second->matches(rest[i + 1])) return false;
            // Steps over the value so that it is not judged as a flag. For "--profile p1 --json",
            // i goes from 0 to 1 here and the loop moves on to 2.
            ++i;
          }
        }
        // A Tokens row has passed its flag check by now and still needs the presence check it
        // shares with Contains.
        [[fallthrough]];
      case Kind::contains:
        // Asks for presence only; position and number of occurrences do not matter.
        for (const auto& r : required)
          if (std::find(rest.begin(), rest.end(), r) == rest.end()) return false;
        break;
      case Kind::any: break;
    }
    return !extra || extra(rest);
  }

  bool matches(const Args& args) const {
    // Guards both the indexing below and the subspan call, which needs an offset within the
    // vector.
    if (args.size() < head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
      if (!head[i].matches(args[i])) return false;
    // The rest is a view into args, so no strings are copied. Index 0 in a rule or an extra
    // condition is the first argument after the head.
    return rest_matches(std::span<const std::string>(args).subspan(head.size()));
  }
};

// ---- extra conditions ----------------------------------------------------------------------------

// Every occurrence of `flag` is followed by an argument of the kind.
Extra followed(std::string_view flag, Check kind) {
  // A vector without the flag passes, so this never makes a flag mandatory. The lambda keeps only
  // a view of the flag's name, which must outlive the row; the callers pass string literals.
  return [flag, kind](std::span<const std::string> rest) {
    for (std::size_t i = 0; i < rest.size(); ++i)
      if (rest[i] == flag && (i + 1 >= rest.size() || !kind(rest[i + 1]))) return false;
    return true;
  };
}
// Both arguments must hold a function, because calling an empty std::function throws.
Extra both(Extra a, Extra b) {
  return [a, b](std::span<const std::string> rest) { return a(rest) && b(rest); };
}
bool present(std::span<const std::string> rest, std::string_view word) {
  return std::find(rest.begin(), rest.end(), word) != rest.end();
}

// "--mode" or "--off", or "--allow-desktop-for-intense" with a boolean word.
bool edit_changes_something(std::span<const std::string> rest) {
  if (present(rest, "--mode") || present(rest, "--off")) return true;
  // Stops one short of the end, so the flag without a value after it does not count as a change.
  for (std::size_t i = 0; i + 1 < rest.size(); ++i)
    if (rest[i] == "--allow-desktop-for-intense" && is_bool_word(rest[i + 1])) return true;
  return false;
}

// "--include-owned-agents" only after "--identity".
bool owned_after_identity(std::span<const std::string> rest) {
  // One pass from left to right makes this a rule of order: "--identity x --include-owned-agents"
  // passes, the reverse order fails, and a vector with neither flag passes.
  bool identity = false;
  for (const auto& a : rest) {
    if (a == "--identity") identity = true;
    if (a == "--include-owned-agents" && !identity) return false;
  }
  return true;
}

// With the auth mode "oidc" an issuer is required.
bool oidc_has_issuer(std::span<const std::string> rest) {
  // Other modes, or no mode, need no issuer. Only the presence of "--issuer" is tested here; the
  // Tokens rule of the row checks its value.
  for (std::size_t i = 0; i + 1 < rest.size(); ++i)
    if (rest[i] == "--auth-mode" && rest[i + 1] == "oidc") return present(rest, "--issuer");
  return true;
}

// ---- the tables ----------------------------------------------------------------------------------

const std::vector<Row>& exec_table() {
  // Built on the first call and kept for the life of the program; the language makes this
  // initialisation happen once even with several threads. A pattern with an unknown kind therefore
  // aborts at the first lookup and not at program start.
  static const std::vector<Row> rows = [] {
    const Extra profile_v = followed("--profile", is_v);
    std::vector<Row> t;
    // manage and the approval family
    t.emplace_back("manage status", Exact{{"", "--json"}});
    t.emplace_back("approval status", AnyRest{});
    t.emplace_back("approval actions|requests", Exact{{"--json"}});
    // Contains leaves further arguments unchecked, so the two conditions carry the rest:
    // "--profile" needs a value, and the edit must name a change. "approval edit --confirm --json"
    // alone is refused.
    t.emplace_back("approval edit", Contains{"--confirm --json"}, both(profile_v, edit_changes_something));
    // The alternatives after "--provider" are its value, so "--json --provider cli_confirm" passes
    // and a provider outside the four is refused.
    t.emplace_back("approval test",
                   Tokens{"--json --profile <v> --provider os_biometric|cli_confirm|app_dialog|mobile_app "
                          "--timeout-secs <digits>",
                          "--json --provider"});
    // both joins two conditions, so three need nesting. The pin may be empty, whereas the base URL
    // must have an http or https scheme.
    t.emplace_back("approval pair", Contains{"--json --profile --base-url"},
                   both(profile_v, both(followed("--base-url", is_base_url), followed("--spki-pin", is_opt_v))));
    t.emplace_back("approval rate", Contains{"--json --client --plugin --action"});
    t.emplace_back("approval quiet arm", Contains{"--json --profile --minutes"});
    t.emplace_back("approval quiet clear|list", Contains{"--json"});
    t.emplace_back("approval overlay show", Tokens{"--json --profile <v>", "--json --profile"});
    t.emplace_back("approval overlay clear",
                   Tokens{"--json --confirm --profile <v> --field <field>", "--json --confirm --profile"});
    t.emplace_back("approval devices list", Tokens{"--json --profile <v>", "--json"});
    t.emplace_back("approval devices revoke", Tokens{"--json --device <device>", "--json --device"});
    // No flag is required, but "--profile" must have a value if it occurs.
    t.emplace_back("approval override list", AnyRest{}, profile_v);
    // The target belongs to the head, so it must come directly after "clear"; a flag such as
    // "--json" in that place fails <target>.
    t.emplace_back("approval override clear <target>", Contains{"--confirm --json"}, profile_v);
    t.emplace_back("approval override set <target>", Contains{"--confirm --json --gated"}, profile_v);
    t.emplace_back("approval remote-write show", Tokens{"--json --profile <v>", "--json"});
    t.emplace_back("approval remote-write set",
                   Tokens{"--json --confirm --profile <v> --mode off|propose", "--json --confirm --mode"});
    t.emplace_back("approval learned-policy list", Contains{"--json"});
    t.emplace_back("approval learned-policy revoke <v>", Contains{"--json"});
    t.emplace_back("approval learned-policy remember", Contains{"--json --identity --plugin --action"});
    t.emplace_back("approvals", AnyRest{});
    // The head still needs one argument after the command word, though <any> accepts an empty one.
    t.emplace_back("approve|deny <any>", AnyRest{});
    // profiles
    t.emplace_back("profile list|unset-default", Exact{{"--json"}});
    t.emplace_back("profile show|drift|resync|set-default <v>", Exact{{"--json"}});
    t.emplace_back("profile delete <v>", Exact{{"--yes --json"}});
    t.emplace_back("profile rename <v>", Exact{{"--display-name <v> --json"}});
    t.emplace_back("profile localhost <v>", Exact{{"--on --json", "--off --json"}});
    t.emplace_back("profile plugins <v>", Exact{{"--set <v?> --json"}});
    t.emplace_back("profile tools <v>", Exact{{"--plugin <v> --set <v?> --json", "--plugin <v> --clear --json"}});
    // Exact forms fix the order, so with both options "--display-name" comes before "--plugins".
    // "--plugins|--display-name <v>" stands for either option alone.
    t.emplace_back("profile create <v>",
                   Exact{{"--json", "--localhost --json", "--plugins|--display-name <v> --json",
                          "--plugins|--display-name <v> --localhost --json", "--display-name <v> --plugins <v> --json",
                          "--display-name <v> --plugins <v> --localhost --json"}});
    t.emplace_back("profile template create <v>",
                   Exact{{"--json", "--plugins|--display-name <v> --json", "--display-name <v> --plugins <v> --json"}});
    t.emplace_back("profile fork", Exact{{"--from <v> --id <v> --identity <v> --json",
                                          "--from <v> --id <v> --identity <v> --display-name <v> --json"}});
    // identities
    t.emplace_back("identity list", Exact{{"--include-disabled --json"}});
    t.emplace_back("identity show|enable|disable|clear-psa-member <v>", Exact{{"--json"}});
    t.emplace_back("identity delete <v>", Exact{{"--yes --json"}});
    t.emplace_back("identity rename <v>", Exact{{"--display-name <v> --json"}});
    t.emplace_back("identity reassign-profile <v>", Exact{{"--to <v> --json"}});
    // "--owner" occurs only in forms with "--kind agent", so a human identity with an owner
    // matches none.
    t.emplace_back("identity create <v>",
                   Exact{{"--kind human|agent --json", "--kind human|agent --display-name <v> --json",
                          "--kind agent --owner <v> --json", "--kind agent --display-name <v> --owner <v> --json"}});
    t.emplace_back("identity set-psa-member <v>",
                   Exact{{"--member-id <posint> --json", "--member-id <posint> --name|--identifier <v> --json",
                          "--member-id <posint> --identifier <v> --name <v> --json"}});
    t.emplace_back("identity ensure-remote <v>", Exact{{"--json", "--from <v> --json"}});
    t.emplace_back("identity oidc list <v>", Exact{{"--json"}});
    t.emplace_back("identity oidc add <any>",
                   Exact{{"--iss <any> --sub <v> --json", "--iss <any> --sub <v> --label <v> --json"}});
    t.emplace_back("identity oidc remove <any>", Exact{{"--iss <any> --sub <v> --json"}});
    t.emplace_back("identity local-auth status|enroll-totp <v>", Exact{{"--json"}});
    t.emplace_back("identity local-auth reset-2fa <v>", Exact{{"--confirm --json"}});
    t.emplace_back("identity local-auth set-login <v>", Exact{{"--email <email> --json"}});
    // <display> lets the password contain blanks or start with a dash. move_password recognises
    // this same shape by its three command words and takes the password out of the child's vector.
    t.emplace_back("identity local-auth set-password <v>",
                   Exact{{"--password <display> --json", "--password <display> --temporary --json"}});
    t.emplace_back("identity local-token status <v>", Exact{{"--json"}});
    t.emplace_back("identity local-token issue <v>", Exact{{"--json", "--reveal --json"}});
    t.emplace_back("identity local-token revoke <v>", Exact{{"--confirm --json"}});
    t.emplace_back("identity access-log",
                   Tokens{"--json --summary --event <v> --identity <v> --limit <digits> --offset <digits>", "--json"});
    // plugins
    t.emplace_back("plugin list", AnyRest{});
    // Without "--from-registry" the source can be any argument, which is the shape
    // is_sideload_shape reports; the next row asks for a slug when the registry is named.
    t.emplace_back("plugin install <any>", Exact{{"--json"}});
    t.emplace_back("plugin install <slug>", Exact{{"--from-registry --json"}});
    t.emplace_back("plugin enable|remove|disable <any>", AnyRest{});
    t.emplace_back("plugin rollback <any> <any>", AnyRest{});
    t.emplace_back("plugin config get|list|schema", AnyRest{});
    t.emplace_back("plugin action psa_lite psa_member_query", Exact{{"--profile <v> --args-json <json> --json"}});
    t.emplace_back("plugin action psa team_member_query", Exact{{"--profile <v> --args-json <json> --json"}});
    // settings, catalog, setup, diagnostics, clients, services
    t.emplace_back("settings list|get|set", AnyRest{});
    t.emplace_back("catalog", Exact{{"", "--json"}});
    // Two rows keep the uses apart: a vector with both "--status" and "--mark-complete" has a flag
    // unknown to each row and matches neither.
    t.emplace_back("setup", Tokens{"setup --json --status", "--json --status"});
    t.emplace_back("setup", Tokens{"setup --json --mark-complete --app-version <v>", "--json --mark-complete"});
    t.emplace_back("doctor", Exact{{"--json", "--profile <v> --json"}});
    t.emplace_back("demo status|enable|disable|reset", Exact{{"--json"}});
    t.emplace_back("connect|disconnect",
                   Exact{{"--snippet|--list --json", "--snippet|--list --profile <v> --json", "<v> --yes --json",
                          "<v> --name|--profile <v> --yes --json"}});
    // This head also fits "stats tools" and the other subcommands, but their second word is no
    // flag of this list, so they are left to their own rows.
    t.emplace_back("stats", Tokens{"--utc --json --identity <v> --include-owned-agents", "--json"},
                   owned_after_identity);
    t.emplace_back("stats tools", Exact{{"--json", "--identity <v> --json",
                                         "--identity <v> --include-owned-agents --json"}});
    t.emplace_back("stats calls",
                   Tokens{"--json --gated --errors-only --include-owned-agents --id <v> --tool <v> --since <v> "
                          "--until <v> --limit <v> --plugin <v> --offset <v> --session <v> --identity <v> "
                          "--error-class <v>",
                          "--json"});
    t.emplace_back("stats sessions",
                   Tokens{"--json --include-owned-agents --limit <v> --offset <v> --identity <v>", "--json"});
    // The only accepted form is the full reset, flags in this order; confirm_texts gives it the
    // convenience tier.
    t.emplace_back("stats reset", Exact{{"--all --confirm --json"}});
    t.emplace_back("replica status", Exact{{"--json"}});
    t.emplace_back("replica purge", Exact{{"--plugin <v> --yes --json", "--all --yes --json"}});
    t.emplace_back("replica config get", Exact{{"--json"}});
    // One row serves three verbs, yet only "enable" has a confirmation text in confirm_texts.
    t.emplace_back("replica config enable|disable|clear-ttl", Exact{{"--json", "--plugin <v> --json"}});
    t.emplace_back("replica config set-ttl", Exact{{"--ttl <v> --json", "--ttl <v> --plugin <v> --json"}});
    t.emplace_back("transport http|gateway status", Exact{{"--json"}});
    t.emplace_back("transport http enable", Exact{{"--confirm --json", "--port <port> --confirm --json"}});
    t.emplace_back("transport http disable", Exact{{"--confirm --json"}});
    t.emplace_back("transport http token show", Exact{{"--reveal --json"}});
    t.emplace_back("transport http token regenerate", Exact{{"--confirm --json"}});
    // The extra condition ties two flags together, which the list cannot express: "--auth-mode
    // oidc" needs "--issuer", while "bundled" and "local_oauth" pass without it.
    t.emplace_back("transport gateway enable",
                   Tokens{"--confirm --json --audience <v> --issuer <v> --auth-mode oidc|bundled|local_oauth "
                          "--port <short-port>",
                          "--confirm --json --audience"},
                   oidc_has_issuer);
    t.emplace_back("transport gateway reconcile", Exact{{"--confirm --json"}});
    return t;
  }();
  return rows;
}

// Kept apart from exec_table, so a shape listed here is not thereby permitted for a run without
// standard input, nor the other way round.
const std::vector<Row>& stdin_table() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> t;
    // Exact forms have a fixed order, so "--force" with "--merge" is written out in both orders.
    t.emplace_back("plugin config set <v>",
                   Exact{{"--profile <v> --json", "--profile <v> --force --json", "--profile <v> --merge --json",
                          "--profile <v> --force --merge --json", "--profile <v> --merge --force --json"}});
    // "--stdin" is required, and the role and display name may hold neither kind of slash.
    t.emplace_back("identity set-person <v>",
                   Tokens{"--stdin --json --replace --role <v-noslash> --display-name <v-noslash>", "--stdin --json"});
    return t;
  }();
  return rows;
}

// One matching row permits the vector, so the order of rows does not affect the answer. The length
// bounds follow the shortest and longest words in the tables, such as "deny" and "disconnect"; a
// new command word outside them would be refused before its row is tried.
bool walk(const std::vector<Row>& rows, const Args& args) {
  // The command word is 4 to 10 bytes long.
  if (args.empty() || args[0].size() < 4 || args[0].size() > 10) return false;
  return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.matches(args); });
}

// A bare "manage" counts as other than status; the size test also keeps args[1] in range.
bool manage_other_than_status(const Args& args) {
  return !args.empty() && args[0] == "manage" && (args.size() == 1 || args[1] != "status");
}

}  // namespace

bool argv_allowed(const Args& args) { return walk(exec_table(), args); }

bool stdin_argv_allowed(const Args& args) {
  // Comes before the table, so a "manage" command other than status stays refused here even if a
  // row for it were added.
  if (manage_other_than_status(args)) return false;
  return walk(stdin_table(), args);
}

bool is_sideload_shape(const Args& args) {
  // The fourth argument must be "--json" and the third is not examined. Further arguments are
  // allowed, but "--from-registry" at any position makes the answer false.
  if (args.size() < 4 || args[0] != "plugin" || args[1] != "install" || args[3] != "--json") return false;
  return std::find(args.begin(), args.end(), "--from-registry") == args.end();
}

}  // namespace quillmere::host::manage::exec
