/*
 * Keeps identity records as TOML, one file per id in a single directory, and applies the rules
 * that a record must meet on its way in and out. Reading turns text into a Node tree, and
 * read_members hands each member to a callback by its index in a field list; writing collects
 * lines in TomlOut, which holds back a failure until finish. In the store, loading parses and then
 * validates, while save, create and replace validate and then render, all through the same
 * Detail::validate. Checking an agent also loads its owner's file. Of the store's methods only
 * remove takes the directory lock itself; callers that read, change and write a record hold lock()
 * around the whole sequence.
 */
#include "host/identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <span>
#include <type_traits>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/random.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"
#include "replica/location.hpp"

namespace quillmere::host::identity {

namespace fs = std::filesystem;
using common::record::Node;
using common::record::RecordError;

namespace {

// ---- message formatting ----------------------------------------------------------------

std::string arg_text(std::string_view v) { return std::string(v); }
// A bare string literal converts equally well to this overload and to the string_view one, so such
// a call is ambiguous and does not compile. Text given to fmt therefore has to be a std::string or
// a std::string_view already.
std::string arg_text(const std::string& v) { return v; }
template <typename T>
  requires std::is_integral_v<T>
std::string arg_text(T v) {
  // Integers of every width go through to_string, so a bool would print as 1 or 0 and a char as
  // its number.
  return std::to_string(v);
}

// Replaces each `{}` of `pattern` with the next argument; `{{` and `}}` stand
// for literal braces.
template <typename... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  // The extra empty string keeps the array from having length zero when fmt is called without
  // arguments. It is never printed, because the index is checked against sizeof...(Args) and not
  // against the array's length.
  const std::string values[] = {arg_text(args)..., std::string()};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Doubled braces are looked for before the placeholder, so "{{0,31}}" comes out as "{0,31}".
    // compare clamps its length at the end of the pattern, so a single brace in last place is
    // compared as one character, matches nothing and is copied as it is.
    if (pattern.compare(i, 2, "{{") == 0 || pattern.compare(i, 2, "}}") == 0) {
      out += pattern[i];
      ++i;
    } else if (pattern.compare(i, 2, "{}") == 0) {
      // A placeholder with no argument left prints nothing, and surplus arguments are ignored.
      // Inserted values are not scanned again, so braces inside an id or a message come out
      // unchanged.
      if (next < sizeof...(Args)) out += values[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(common::trim_unicode_ws(text)); }
bool is_blank(std::string_view text) { return common::trim_unicode_ws(text).empty(); }

// stat follows links, so a link counts by its target. Any failure gives false, not only a missing
// path; list uses this to treat a directory that is not there as an empty store.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ---- strict record reading -------------------------------------------------------------

RecordError fault(std::string message, const Node& at) { return RecordError{std::move(message), at.pos}; }
// Used where no single node can be blamed, such as a required key that is absent from the root of
// the document.
RecordError fault_nopos(std::string message) { return RecordError{std::move(message), std::nullopt}; }

RecordError invalid_type(const Node& value, std::string_view expected) {
  return fault(fmt("invalid type: {}, expected {}", value.unexpected(), expected), value);
}

// Walks the members of a table in document order, refusing a non-table, an
// undeclared key and a key met twice; `on_field(index, value)` reads one value.
template <typename F>
std::expected<void, RecordError> read_members(const Node& node, const std::vector<std::string_view>& declared,
                                              std::string_view what, F&& on_field) {
  if (node.kind != Node::Kind::Table) return std::unexpected(invalid_type(node, what));
  // One flag per declared key, at the same index as the key's name.
  std::vector<bool> seen(declared.size(), false);
  for (const auto& [key, value] : node.members) {
    const auto it = std::find(declared.begin(), declared.end(), std::string_view(key));
    if (it == declared.end())
      return std::unexpected(fault(
          fmt("unknown field `{}`, expected {}", key, common::record::expected_list(declared)), value));
    // This index is all the callback learns about the key, so the order of each field list is a
    // contract with the callback that goes with it. Moving a name within a list without moving its
    // case sends the value into the wrong member, and for two text fields nothing would complain.
    const auto index = static_cast<std::size_t>(it - declared.begin());
    if (seen[index]) return std::unexpected(fault(fmt("duplicate field `{}`", key), value));
    seen[index] = true;
    // The first refusal ends the walk. Members read before it have already been stored in the
    // caller's local record, which every reader here drops by returning the error.
    if (auto r = on_field(index, value); !r) return r;
  }
  return {};
}

std::expected<std::string, RecordError> read_text(const Node& value) {
  if (value.kind != Node::Kind::String) return std::unexpected(invalid_type(value, "a string"));
  return value.s;
}

std::expected<std::vector<std::string>, RecordError> read_text_list(const Node& value) {
  if (value.kind != Node::Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  // Built aside and returned only when every item is a string; one item of another kind fails the
  // whole list, with the error placed at that item.
  std::vector<std::string> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto s = read_text(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// An integer node as a signed 128-bit-safe pair: nothing when not an integer.
struct IntValue {
  bool negative = false;
  // Unsigned so that it can hold the size of the smallest signed 64-bit value,
  // 9223372036854775808, which is one more than the largest positive one.
  std::uint64_t magnitude = 0;
  std::string text() const {
    return negative ? "-" + std::to_string(magnitude) : std::to_string(magnitude);
  }
};
// Brings the parser's two integer kinds into one form, so that the i64 and u32 range checks of the
// callers can be written once. Strings, tables and other kinds give nothing, which the callers
// report as a wrong type rather than a wrong value.
std::optional<IntValue> int_value(const Node& value) {
  if (value.kind == Node::Kind::Int) {
    // Negating the smallest 64-bit value directly would overflow. Adding one first avoids that:
    // -9223372036854775808 becomes -9223372036854775807, is negated to 9223372036854775807, and
    // the last 1 is added in unsigned arithmetic. For -5 the steps are -4, 4, 5.
    if (value.i < 0) return IntValue{true, static_cast<std::uint64_t>(-(value.i + 1)) + 1};
    return IntValue{false, static_cast<std::uint64_t>(value.i)};
  }
  if (value.kind == Node::Kind::UInt) return IntValue{false, value.u};
  return std::nullopt;
}

// An enumeration word: a string, or a table with one member naming the word
// with an empty table as its value. Other kinds: "wanted string or table".
std::expected<std::string, RecordError> read_enum_word(const Node& value, const std::vector<std::string_view>& words) {
  std::string word;
  // The node an unknown word is reported at: the string itself, or in the table form the empty
  // table that stands behind the word.
  const Node* at = &value;
  if (value.kind == Node::Kind::String) {
    word = value.s;
  } else if (value.kind == Node::Kind::Table) {
    // With this form `kind = { human = {} }` reads the same as `kind = "human"`. An empty table or
    // one with two members names no single word and is refused.
    if (value.members.size() != 1)
      return std::unexpected(fault(fmt("wanted exactly 1 element, found {} elements", value.members.size()),
                                   value));
    const auto& [key, inner] = value.members.front();
    if (inner.kind != Node::Kind::Table || !inner.members.empty())
      return std::unexpected(invalid_type(inner, "unit variant"));
    word = key;
    at = &inner;
  } else {
    return std::unexpected(fault("wanted string or table", value));
  }
  // Both forms end in this check, and from_toml relies on it: it dereferences the result of
  // parse_kind and parse_status without testing it. The word lists and those two parsers must
  // therefore accept exactly the same words.
  if (std::find(words.begin(), words.end(), std::string_view(word)) == words.end())
    return std::unexpected(
        fault(fmt("unknown variant `{}`, expected {}", word, common::record::expected_list(words)), *at));
  return word;
}

// ---- TOML text writing ---------------------------------------------------------------------

// Accumulates `key = value` lines and section headers; the first text that
// cannot be written (not UTF-8) fails the whole document.
class TomlOut {
 public:
  // When quote gives nothing it has already noted the failure, so the line is simply left out and
  // callers need not check after each call.
  void text(std::string_view key, std::string_view value) {
    if (auto q = quote(key, value)) line(key, *q);
  }
  void integer(std::string_view key, std::int64_t value) { line(key, std::to_string(value)); }
  // The shared list writer: one line for zero or one element, else one
  // element per line indented by four spaces, each followed by a comma.
  void str_list(std::string_view key, const std::vector<std::string>& items) {
    // All items are quoted before the line is put together, so a list with one bad item adds
    // nothing to the output.
    if (failure_) return;
    std::vector<std::string> quoted;
    for (const auto& item : items) {
      auto q = quote(key, item);
      if (!q) return;
      quoted.push_back(std::move(*q));
    }
    // No items give `key = []` and one item gives `key = ["a"]` on the same line. From two on, the
    // bracket opens the line, every item stands on its own line with a trailing comma, which TOML
    // permits in arrays, and the closing bracket stands alone.
    if (quoted.size() < 2) {
      line(key, quoted.empty() ? "[]" : "[" + quoted.front() + "]");
      return;
    }
    std::string v = "[\n";
    for (const auto& q : quoted) v += "    " + q + ",\n";
    v += "]";
    line(key, v);
  }
  // Every key written after this belongs to the named table until the next header, so a table's
  // own plain keys have to be written before any further header.
  void header(std::string_view name) {
    if (!failure_) out_ += fmt("\n[{}]\n", name);
  }
  void array_header(std::string_view name) {
    if (!failure_) out_ += fmt("\n[[{}]]\n", name);
  }
  // Callable only on an expiring object, because it moves the text out and leaves the writer
  // spent. This is the one place where a failure noted along the way reaches the caller.
  std::expected<std::string, std::string> finish() && {
    if (failure_) return std::unexpected(*failure_);
    return std::move(out_);
  }

 private:
  std::optional<std::string> quote(std::string_view key, std::string_view value) {
    // Once a value has failed no further one is tried, so the key named in the error is the first
    // that could not be written.
    if (failure_) return std::nullopt;
    auto q = toml_basic_string(value);
    if (!q) failure_ = fmt("the value of `{}` is not valid UTF-8", key);
    return q;
  }
  void line(std::string_view key, std::string_view rendered) {
    // The key goes out bare, without quoting, so it must be a valid bare TOML key. All keys passed
    // in are literals from this code and never text from a record.
    if (!failure_) out_ += fmt("{} = {}\n", key, rendered);
  }
  std::string out_;
  // Set once and never cleared; from then on every method leaves out_ as it stands.
  std::optional<std::string> failure_;
};

// Leaves out empty fields only. A field holding nothing but spaces is still written, although
// is_blank counts it as blank.
void write_address_lines(TomlOut& out, const PersonAddress& a) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"line1", &a.line1}, {"line2", &a.line2},         {"city", &a.city},
      {"region", &a.region}, {"postal_code", &a.postal_code}, {"country", &a.country}};
  for (const auto& [key, value] : fields)
    if (!value->empty()) out.text(key, *value);
}

// The `[person]` section family; nothing when the record is blank.
void write_person(TomlOut& out, const PersonProfile& p) {
  // A profile holding nothing but whitespace also counts as blank here, so none of it reaches the
  // file and it reads back as an empty profile.
  if (p.is_blank()) return;
  // Decides whether a `[person]` header is needed. With only an address or socials the header can
  // be left out, because `[person.address]` brings the person table into being by itself. A new
  // plain field must be added here too, or a profile with just that field and an address would
  // lose it.
  const bool has_plain = !p.primary_email.empty() || !p.emails.empty() || !p.primary_phone.empty() ||
                         !p.phones.empty() || !p.sex.empty() || !p.job_title.empty() || !p.department.empty() ||
                         !p.company.empty() || !p.timezone.empty() || !p.locale.empty() || !p.avatar_rel.empty() ||
                         !p.bio.empty();
  const bool has_nested = p.address.has_value() || !p.socials.empty();
  if (has_plain || !has_nested) {
    out.header("person");
    auto text = [&](std::string_view key, const std::string& v) {
      if (!v.empty()) out.text(key, v);
    };
    auto list = [&](std::string_view key, const std::vector<std::string>& v) {
      if (!v.empty()) out.str_list(key, v);
    };
    text("primary_email", p.primary_email);
    list("emails", p.emails);
    text("primary_phone", p.primary_phone);
    list("phones", p.phones);
    text("sex", p.sex);
    text("job_title", p.job_title);
    text("department", p.department);
    text("company", p.company);
    text("timezone", p.timezone);
    text("locale", p.locale);
    text("avatar_rel", p.avatar_rel);
    text("bio", p.bio);
  }
  // The nested tables come after the plain keys, which would otherwise be read as part of the
  // address. An address that is present but has no filled lines still gets its header, so it reads
  // back as present.
  if (p.address) {
    out.header("person.address");
    write_address_lines(out, *p.address);
  }
  for (const auto& s : p.socials) {
    // Each entry opens its own `[[person.socials]]` table, and the reader gets them back as one
    // array in the same order.
    out.array_header("person.socials");
    out.text("kind", s.kind);
    out.text("url", s.url);
    if (s.label) out.text("label", *s.label);
  }
}

// ---- field lists ------------------------------------------------------------------------------

const std::vector<std::string_view> kIdentityFields = {
    "kind",          "status",           "display_name",      "role",       "notes",      "person",
    "owner_identity_id", "psa_member",   "oidc_subjects",     "remote_profile_id", "created_at", "updated_at",
    "schema_version", "incarnation", "owner_incarnation"};
// In this list and the ones after it, the position of a name is the number its reader tests. The
// same lists are the source of the expected names in the "unknown field" message.
const std::vector<std::string_view> kOidcFields = {"iss", "sub", "label"};
const std::vector<std::string_view> kPsaFields = {"member_id", "identifier", "name"};
// Positions 1 and 3 are text lists, 8 is the address and 9 the socials; the other ten are plain
// text. PersonProfile::read depends on exactly this layout through its table of slots.
const std::vector<std::string_view> kPersonFields = {
    "primary_email", "emails", "primary_phone", "phones",   "sex",    "job_title",  "department",
    "company",       "address", "socials",      "timezone", "locale", "avatar_rel", "bio"};
const std::vector<std::string_view> kAddressFields = {"line1", "line2", "city", "region", "postal_code", "country"};
const std::vector<std::string_view> kSocialFields = {"kind", "url", "label"};
// Must stay in step with parse_kind: a word listed here that parse_kind does not know would make
// from_toml dereference an empty optional. The status words below are tied to parse_status in the
// same way.
const std::vector<std::string_view> kKindWords = {"human", "agent"};
const std::vector<std::string_view> kStatusWords = {"active", "disabled"};

std::expected<OidcSubject, RecordError> read_oidc_subject(const Node& node) {
  OidcSubject s;
  // These flags tell an absent key from an empty one. `iss = ""` passes here and is refused later
  // by validate_oidc_subject with its own message, while a missing key is a fault of the record's
  // form.
  bool has_iss = false, has_sub = false;
  auto r = read_members(node, kOidcFields, "struct OidcSubject", [&](std::size_t i, const Node& v)
                                                                      -> std::expected<void, RecordError> {
    auto text = read_text(v);
    if (!text) return std::unexpected(text.error());
    // The comma operator keeps the value and its flag in one branch without braces; the flag is
    // set only after the text was read successfully.
    if (i == 0) s.iss = std::move(*text), has_iss = true;
    else if (i == 1) s.sub = std::move(*text), has_sub = true;
    else s.label = std::move(*text);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!has_iss) return std::unexpected(fault("missing field `iss`", node));
  if (!has_sub) return std::unexpected(fault("missing field `sub`", node));
  return s;
}

std::expected<PsaMemberLink, RecordError> read_psa_member(const Node& node) {
  PsaMemberLink link;
  bool has_id = false;
  auto r = read_members(node, kPsaFields, "struct PsaMemberLink", [&](std::size_t i, const Node& v)
                                                                       -> std::expected<void, RecordError> {
    if (i == 0) {
      auto n = int_value(v);
      if (!n) return std::unexpected(invalid_type(v, "i64"));
      // The two sides have different limits: 9223372036854775807 is the largest positive
      // magnitude, and a negative one may be larger by one. A value such as 9223372036854775808
      // arrives as an unsigned node and is refused, while the same magnitude with a minus sign is
      // accepted.
      const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if ((!n->negative && n->magnitude > limit) || (n->negative && n->magnitude > limit + 1))
        return std::unexpected(fault(fmt("invalid value: integer `{}`, expected i64", n->text()), v));
      // After the range check the cast of an unsigned node cannot change its value. A signed node
      // is copied directly, so no value has to be rebuilt from sign and magnitude.
      link.member_id = v.kind == Node::Kind::Int ? v.i : static_cast<std::int64_t>(v.u);
      has_id = true;
      return {};
    }
    auto text = read_text(v);
    if (!text) return std::unexpected(text.error());
    (i == 1 ? link.identifier : link.name) = std::move(*text);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!has_id) return std::unexpected(fault("missing field `member_id`", node));
  return link;
}

}  // namespace

// ---- enumerations ------------------------------------------------------------------------------

std::string_view to_string(IdentityKind kind) { return kind == IdentityKind::human ? "human" : "agent"; }
// Anything that is not active prints as "disabled", so a third status would need its own branch
// here or it would be saved under the wrong word.
std::string_view to_string(IdentityStatus status) {
  return status == IdentityStatus::active ? "active" : "disabled";
}
// The match is exact: "Human" or " human" gives nothing. A new kind has to be added here, in
// to_string and in kKindWords together, since the file format passes through all three.
std::optional<IdentityKind> parse_kind(std::string_view word) {
  if (word == "human") return IdentityKind::human;
  if (word == "agent") return IdentityKind::agent;
  return std::nullopt;
}
std::optional<IdentityStatus> parse_status(std::string_view word) {
  if (word == "active") return IdentityStatus::active;
  if (word == "disabled") return IdentityStatus::disabled;
  return std::nullopt;
}

// ---- person record ---------------------------------------------------------------------------------

std::expected<PersonAddress, RecordError> PersonAddress::read(const Node& value) {
  PersonAddress a;
  // Pointers in the order of kAddressFields, so that the callback can store every field by index
  // without a switch.
  std::string* slots[] = {&a.line1, &a.line2, &a.city, &a.region, &a.postal_code, &a.country};
  auto r = read_members(value, kAddressFields, "struct PersonAddress", [&](std::size_t i, const Node& v)
                                                                            -> std::expected<void, RecordError> {
    auto text = read_text(v);
    if (!text) return std::unexpected(text.error());
    *slots[i] = std::move(*text);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return a;
}

// Whitespace counts as blank. The identity:: prefix is needed because inside this class the plain
// name is_blank finds this member and not the free function that tests one text.
bool PersonAddress::is_blank() const {
  return identity::is_blank(line1) && identity::is_blank(line2) && identity::is_blank(city) &&
         identity::is_blank(region) && identity::is_blank(postal_code) && identity::is_blank(country);
}

std::expected<PersonSocial, RecordError> PersonSocial::read(const Node& value) {
  PersonSocial s;
  bool has_kind = false, has_url = false;
  auto r = read_members(value, kSocialFields, "struct PersonSocial", [&](std::size_t i, const Node& v)
                                                                          -> std::expected<void, RecordError> {
    // Only the optional label may be null. A null kind or url goes on to read_text and is refused
    // as a wrong type.
    if (i == 2 && v.kind == Node::Kind::Null) return {};  // JSON null: absent label
    auto text = read_text(v);
    if (!text) return std::unexpected(text.error());
    if (i == 0) s.kind = std::move(*text), has_kind = true;
    else if (i == 1) s.url = std::move(*text), has_url = true;
    else s.label = std::move(*text);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!has_kind) return std::unexpected(fault("missing field `kind`", value));
  if (!has_url) return std::unexpected(fault("missing field `url`", value));
  return s;
}

std::expected<PersonProfile, RecordError> PersonProfile::read(const Node& value) {
  PersonProfile p;
  // One slot per entry of kPersonFields. The null entries, 1, 3, 8 and 9, mark the fields that are
  // not plain text and are handled by the branches further down.
  std::string* texts[] = {&p.primary_email, nullptr,      &p.primary_phone, nullptr,     &p.sex,
                          &p.job_title,     &p.department, &p.company,       nullptr,     nullptr,
                          &p.timezone,      &p.locale,     &p.avatar_rel,    &p.bio};
  auto r = read_members(value, kPersonFields, "struct PersonProfile", [&](std::size_t i, const Node& v)
                                                                            -> std::expected<void, RecordError> {
    if (texts[i] != nullptr) {
      auto text = read_text(v);
      if (!text) return std::unexpected(text.error());
      *texts[i] = std::move(*text);
      return {};
    }
    if (i == 1 || i == 3) {
      auto list = read_text_list(v);
      if (!list) return std::unexpected(list.error());
      (i == 1 ? p.emails : p.phones) = std::move(*list);
      return {};
    }
    if (i == 8) {
      // Leaves the address unset, which is not the same as an empty table: that one gives an
      // address that is present with all its lines empty.
      if (v.kind == Node::Kind::Null) return {};  // JSON null: absent address
      auto a = PersonAddress::read(v);
      if (!a) return std::unexpected(a.error());
      p.address = std::move(*a);
      return {};
    }
    // socials
    if (v.kind != Node::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    // Entries are appended in document order, and one bad entry fails the whole profile instead of
    // being skipped.
    for (const auto& item : v.items) {
      auto s = PersonSocial::read(item);
      if (!s) return std::unexpected(s.error());
      p.socials.push_back(std::move(*s));
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

// After parsing, JSON takes the same path as the `[person]` table of a file, so unknown keys,
// duplicate keys and wrong types are refused by the same code with the same wording.
std::expected<PersonProfile, RecordError> PersonProfile::from_json(std::string_view json_text) {
  auto node = common::record::parse_json(json_text);
  if (!node) return std::unexpected(node.error());
  return read(*node);
}

// Text fields are judged after trimming, but the lists only by whether they hold anything: emails
// with a single empty string in it makes the profile not blank. An address counts only if one of
// its lines has text.
bool PersonProfile::is_blank() const {
  return identity::is_blank(primary_email) && identity::is_blank(primary_phone) && identity::is_blank(sex) &&
         identity::is_blank(job_title) && identity::is_blank(department) && identity::is_blank(company) &&
         identity::is_blank(timezone) && identity::is_blank(locale) && identity::is_blank(avatar_rel) &&
         identity::is_blank(bio) && emails.empty() && phones.empty() && socials.empty() &&
         (!address || address->is_blank());
}

// Gives an object that PersonProfile::read accepts again: empty texts and lists are left out, and
// the key names are those of kPersonFields.
std::string PersonProfile::to_json() const {
  boost::json::object o;
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    boost::json::array a;
    for (const auto& s : v) a.emplace_back(s);
    o[key] = std::move(a);
  };
  text("primary_email", primary_email);
  list("emails", emails);
  text("primary_phone", primary_phone);
  list("phones", phones);
  text("sex", sex);
  text("job_title", job_title);
  text("department", department);
  text("company", company);
  // An address that is present is written even with no filled lines, as an empty object, so that
  // reading the text back keeps it present.
  if (address) {
    boost::json::object a;
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"line1", &address->line1},   {"line2", &address->line2},
        {"city", &address->city},     {"region", &address->region},
        {"postal_code", &address->postal_code}, {"country", &address->country}};
    for (const auto& [key, value] : fields)
      if (!value->empty()) a[key] = *value;
    o["address"] = std::move(a);
  }
  if (!socials.empty()) {
    boost::json::array arr;
    for (const auto& s : socials) {
      boost::json::object so;
      so["kind"] = s.kind;
      so["url"] = s.url;
      if (s.label) so["label"] = *s.label;
      arr.emplace_back(std::move(so));
    }
    o["socials"] = std::move(arr);
  }
  text("timezone", timezone);
  text("locale", locale);
  text("avatar_rel", avatar_rel);
  text("bio", bio);
  return boost::json::serialize(o);
}

// ---- identity record -------------------------------------------------------------------------------

std::expected<Identity, RecordError> Identity::from_toml(std::string_view text) {
  auto root = common::record::parse_toml(text);
  if (!root) return std::unexpected(root.error());
  Identity id;
  // Only kind is required. Every other absent key leaves the member at the default that Identity
  // gives it.
  bool has_kind = false;
  auto r = read_members(*root, kIdentityFields, "struct Identity", [&](std::size_t i, const Node& v)
                                                                        -> std::expected<void, RecordError> {
    // Fields with a form of their own are handled and returned from here. The remaining indexes
    // leave through default and are read as plain text by the second switch. The numbers are
    // positions in kIdentityFields.
    switch (i) {
      case 0: {
        auto w = read_enum_word(v, kKindWords);
        if (!w) return std::unexpected(w.error());
        id.kind = *parse_kind(*w);
        has_kind = true;
        return {};
      }
      case 1: {
        auto w = read_enum_word(v, kStatusWords);
        if (!w) return std::unexpected(w.error());
        id.status = *parse_status(*w);
        return {};
      }
      case 5: {
        auto p = PersonProfile::read(v);
        if (!p) return std::unexpected(p.error());
        id.person = std::move(*p);
        return {};
      }
      case 7: {
        auto link = read_psa_member(v);
        if (!link) return std::unexpected(link.error());
        id.psa_member = std::move(*link);
        return {};
      }
      case 8: {
        if (v.kind != Node::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
        for (const auto& item : v.items) {
          auto s = read_oidc_subject(item);
          if (!s) return std::unexpected(s.error());
          id.oidc_subjects.push_back(std::move(*s));
        }
        return {};
      }
      case 12: {
        auto n = int_value(v);
        if (!n) return std::unexpected(invalid_type(v, "u32"));
        // Checks only that the number fits, up to 4294967295. Whether the version is one this host
        // understands is decided later by validate, so a file declaring version 2 still parses and
        // gets the more precise error.
        if (n->negative || n->magnitude > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(fault(fmt("invalid value: integer `{}`, expected u32", n->text()), v));
        id.schema_version = static_cast<std::uint32_t>(n->magnitude);
        return {};
      }
      default: break;
    }
    // Every index not handled above must be a string. A new field that is not text needs a case in
    // the first switch, or it is refused here as a wrong type.
    auto t = read_text(v);
    if (!t) return std::unexpected(t.error());
    switch (i) {
      case 2: id.display_name = std::move(*t); break;
      case 3: id.role = std::move(*t); break;
      case 4: id.notes = std::move(*t); break;
      case 6: id.owner_identity_id = std::move(*t); break;
      // Kept exactly as written in the file; remote_profile_id() trims it for use, and validate
      // judges the trimmed form.
      case 9: id.remote_profile_id_raw = std::move(*t); break;
      case 10: id.created_at = std::move(*t); break;
      case 11: id.updated_at = std::move(*t); break;
      case 13: id.incarnation = std::move(*t); break;
      case 14: id.owner_incarnation = std::move(*t); break;
      default: break;
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!has_kind) return std::unexpected(fault_nopos("missing field `kind`"));
  return id;
}

// Renders without validating, so the store calls validate first. The error text names the first
// key whose value is not valid UTF-8.
std::expected<std::string, std::string> Identity::to_toml() const {
  TomlOut out;
  // All top-level keys are written before the first section header, since a key after a header
  // would belong to that section. A new plain field therefore goes above write_person.
  out.text("kind", to_string(kind));
  out.text("status", to_string(status));
  if (display_name) out.text("display_name", *display_name);
  if (role) out.text("role", *role);
  if (!notes.empty()) out.text("notes", notes);
  if (owner_identity_id) out.text("owner_identity_id", *owner_identity_id);
  // A blank value means no pin and is dropped, so a file holding only spaces there loses the key
  // the next time it is saved.
  if (remote_profile_id_raw && !identity::is_blank(*remote_profile_id_raw))
    out.text("remote_profile_id", *remote_profile_id_raw);
  if (created_at) out.text("created_at", *created_at);
  if (updated_at) out.text("updated_at", *updated_at);
  if (schema_version) out.integer("schema_version", *schema_version);
  if (incarnation) out.text("incarnation", *incarnation);
  if (owner_incarnation) out.text("owner_incarnation", *owner_incarnation);
  write_person(out, person);
  if (psa_member) {
    out.header("psa_member");
    out.integer("member_id", psa_member->member_id);
    if (psa_member->identifier) out.text("identifier", *psa_member->identifier);
    if (psa_member->name) out.text("name", *psa_member->name);
  }
  for (const auto& s : oidc_subjects) {
    out.array_header("oidc_subjects");
    out.text("iss", s.iss);
    out.text("sub", s.sub);
    if (s.label) out.text("label", *s.label);
  }
  // finish can be called only on an expiring writer, hence the move.
  return std::move(out).finish();
}

// The usable form of the pin: trimmed, and nothing when the raw text is absent or blank. It does
// not check the slug form; that is done by set_remote_profile and validate.
std::optional<std::string> Identity::remote_profile_id() const {
  if (!remote_profile_id_raw) return std::nullopt;
  auto t = trimmed(*remote_profile_id_raw);
  if (t.empty()) return std::nullopt;
  return t;
}

std::expected<void, IdentityError> Identity::add_oidc_subject(const OidcSubject& subject) {
  // Checked before the search so that a malformed pair is reported as malformed and not compared.
  // The check trims while the pair is stored as given, and validate refuses a stored pair with
  // spaces around it, so callers pass trimmed values if the record is to be saved.
  if (auto r = validate_oidc_subject(subject.iss, subject.sub); !r) return r;
  for (const auto& s : oidc_subjects)
    if (s.iss == subject.iss && s.sub == subject.sub)
      return std::unexpected(IdentityError::duplicate_oidc_subject(subject.iss, subject.sub));
  oidc_subjects.push_back(subject);
  return {};
}

std::expected<void, IdentityError> Identity::remove_oidc_subject(std::string_view iss, std::string_view sub) {
  // The arguments are trimmed because stored pairs carry no surrounding whitespace once validated.
  // The comparison itself is exact, including case.
  const auto t_iss = common::trim_unicode_ws(iss);
  const auto t_sub = common::trim_unicode_ws(sub);
  const auto removed = std::erase_if(oidc_subjects, [&](const OidcSubject& s) { return s.iss == t_iss && s.sub == t_sub; });
  // erase_if returns how many entries went. Zero means the list is unchanged, and that is reported
  // as an error rather than passed over.
  if (removed == 0) return std::unexpected(IdentityError::oidc_subject_not_found(t_iss, t_sub));
  return {};
}

// Absent and blank both clear the pin. On a malformed id the error is returned before anything is
// assigned, so the identity keeps its old pin. Whether such a profile exists is not looked at
// here.
std::expected<void, IdentityError> set_remote_profile(Identity& identity, std::optional<std::string_view> profile_id) {
  if (!profile_id) {
    identity.remote_profile_id_raw.reset();
    return {};
  }
  auto t = trimmed(*profile_id);
  if (t.empty()) {
    identity.remote_profile_id_raw.reset();
    return {};
  }
  if (!is_valid_slug(t)) return std::unexpected(IdentityError::invalid_remote_profile_id(t));
  identity.remote_profile_id_raw = std::move(t);
  return {};
}

IdentityReadiness readiness(const Identity& identity) {
  IdentityReadiness r;
  // Length is counted in bytes after trimming, so "A " has length 1 and is not enough, while "Al"
  // is.
  r.name_ok = identity.display_name && common::trim_unicode_ws(*identity.display_name).size() >= 2;
  const auto email = common::trim_unicode_ws(identity.person.primary_email);
  r.email_ok = email.find('@') != std::string_view::npos && email.size() >= 5 &&
               email.find(' ') == std::string_view::npos;
  r.psa_member_ok = identity.psa_member.has_value();
  const bool agent = identity.kind == IdentityKind::agent;
  // An agent needs only a name, a human also an email. psa_member_ok is reported for information
  // and has no part in ready.
  r.ready = r.name_ok && (r.email_ok || agent);
  // Lists just what keeps ready from being true, under the record's own key names. An agent
  // without an email has email_ok false but nothing about it in missing.
  if (!r.name_ok) r.missing.emplace_back("display_name");
  if (!r.email_ok && !agent) r.missing.emplace_back("primary_email");
  return r;
}

// ---- errors ----------------------------------------------------------------------------------------

std::string IdentityError::text() const {
  const std::string p = path.string();
  // Ids, owners and OIDC pairs are shown as they are, with control characters
  // escaped, so that a value can neither drive the terminal nor fake lines.
  const auto q = [](std::string_view v) { return common::escape_for_terminal(v); };
  switch (kind) {
    case Kind::InvalidSlug:
      return fmt(
          "invalid identity id {}: must match [a-z0-9][a-z0-9-]{{0,31}} (lowercase letters, digits and hyphens; "
          "1-32 chars; no leading hyphen)",
          q(id));
    case Kind::AlreadyExists: return fmt("identity {} already exists at {}", q(id), p);
    case Kind::NotFound:
      return fmt("no identity {} — create it with `{}`", q(id),
                 program_command("identity create " + shell_word(id) + " --kind human"));
    case Kind::Corrupt:
      return fmt(
          "identity file {} is not valid: {} — fix or recreate it (an identity is never assumed from a broken file)", p,
          message);
    case Kind::UnknownVersion:
      return fmt("identity file {} declares schema_version {}, but this host understands version {}", p,
                         found_version, understood_version);
    case Kind::AgentMissingOwner:
      return fmt(
          "identity {} is kind=agent but owner_identity_id is missing — pass --owner <human_id> (agents must have a "
          "human owner)",
          q(id));
    case Kind::HumanMustNotHaveOwner:
      return fmt("identity {} is kind=human but owner_identity_id is set ({}) — only agents have an owner", q(id),
                 q(owner));
    case Kind::InvalidOwner:
      // The reason text doubles as the selector for the longer message, so invalid_owner has to be
      // given the kOwnerReplaced constant itself; a reworded copy would fall through to the
      // general form below.
      if (message == kOwnerReplaced)
        return fmt("agent {} owner {} is invalid: {}; the agent is owned by nobody — give it an owner with `{}`",
                   q(id), q(owner), message,
                   program_command("identity set-owner " + shell_word(id) + " --owner <human>"));
      return fmt("agent {} owner {} is invalid: {}", q(id), q(owner), message);
    case Kind::SyncedDir:
      return fmt(
          "the identities directory {} is inside a cloud-synced folder ({}) — move <config_dir> out of {}, or set "
          "QUILLMERE_CONFIG_DIR to a local path",
          p, provider, provider);
    case Kind::InvalidOidcSubject:
      return fmt(
          "invalid OIDC subject: {} — iss must be a non-empty https:// URL; sub must be the non-empty IdP subject "
          "claim",
          message);
    case Kind::DuplicateOidcSubject:
      return fmt(
          "OIDC subject already linked: iss={} sub={} — each (iss, sub) pair may appear at most once on an identity",
          q(iss), q(sub));
    case Kind::OidcSubjectClaimed:
      return fmt(
          "OIDC subject iss={} sub={} is already linked to identity {}: each (iss, sub) pair may be bound to at most "
          "one identity install-wide (remove it there first, or pick another sub)",
          q(iss), q(sub), q(other_id));
    case Kind::OidcSubjectNotFound:
      return fmt("no OIDC subject iss={} sub={} on this identity — list with `{}`", q(iss), q(sub),
                 program_command("identity oidc list <id>"));
    case Kind::InvalidRemoteProfileId:
      return fmt(
          "invalid remote_profile_id {}: must match [a-z0-9][a-z0-9-]{{0,31}} (same rules as profile ids; lowercase "
          "letters, digits and hyphens)",
          id);
    case Kind::RemoteProfileNotFound:
      return fmt(
          "remote profile {} does not exist — create an instance with `{}` (or `{}`) first, then pin it", profile_id,
          program_command("profile fork"), program_command("profile create"));
    case Kind::RemoteProfileIsTemplate:
      return fmt(
          "remote profile {} is a template — only instance profiles can be gateway-routable remote pins (refuse "
          "templates)",
          profile_id);
    case Kind::RemoteProfileNotInstance:
      return fmt(
          "remote profile {} is not an instance (kind={}) — only instance profiles may be set as remote_profile_id",
          profile_id, profile_kind);
    case Kind::RemoteProfileIdentityMismatch:
      return fmt(
          "remote profile {} belongs to identity {}, not {} — pin only a child instance of this identity", profile_id,
          other_id, id);
    case Kind::Read: return fmt("could not read {}: {}", p, message);
    case Kind::Write: return fmt("could not write {}: {}", p, message);
    case Kind::Serialize: return fmt("could not serialize identity: {}", message);
  }
  // Reached only if kind holds a value with no case. The switch has no default label, so a
  // compiler with switch warnings turned on can point out a Kind that was added without a message.
  return {};
}

std::string_view IdentityError::class_name() const {
  switch (kind) {
    case Kind::InvalidSlug: return "invalid_slug";
    case Kind::AlreadyExists: return "already_exists";
    case Kind::NotFound: return "not_found";
    case Kind::Corrupt: return "corrupt";
    case Kind::UnknownVersion: return "unknown_version";
    case Kind::AgentMissingOwner: return "agent_missing_owner";
    case Kind::HumanMustNotHaveOwner: return "human_must_not_have_owner";
    case Kind::InvalidOwner: return "invalid_owner";
    case Kind::SyncedDir: return "synced_dir";
    case Kind::InvalidOidcSubject: return "invalid_oidc_subject";
    case Kind::DuplicateOidcSubject: return "duplicate_oidc_subject";
    case Kind::OidcSubjectClaimed: return "oidc_subject_claimed";
    case Kind::OidcSubjectNotFound: return "oidc_subject_not_found";
    case Kind::InvalidRemoteProfileId: return "invalid_remote_profile_id";
    case Kind::RemoteProfileNotFound: return "remote_profile_not_found";
    case Kind::RemoteProfileIsTemplate: return "remote_profile_is_template";
    case Kind::RemoteProfileNotInstance: return "remote_profile_not_instance";
    case Kind::RemoteProfileIdentityMismatch: return "remote_profile_identity_mismatch";
    // The three input and output kinds share one word, so callers that must tell a failed read
    // from a failed write have to look at kind instead.
    case Kind::Read:
    case Kind::Write:
    case Kind::Serialize: return "io_error";
  }
  return "io_error";
}

// Each factory sets kind and the fields that text() prints for that kind, leaving the others at
// their defaults. A message that comes to use another field needs its factory changed along with
// it.
IdentityError IdentityError::invalid_slug(std::string_view id) {
  IdentityError e;
  e.kind = Kind::InvalidSlug;
  e.id = id;
  return e;
}
IdentityError IdentityError::already_exists(std::string_view id, fs::path path) {
  IdentityError e;
  e.kind = Kind::AlreadyExists;
  e.id = id;
  e.path = std::move(path);
  return e;
}
IdentityError IdentityError::not_found(std::string_view id) {
  IdentityError e;
  e.kind = Kind::NotFound;
  e.id = id;
  return e;
}
IdentityError IdentityError::corrupt(fs::path path, std::string message) {
  IdentityError e;
  e.kind = Kind::Corrupt;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
IdentityError IdentityError::unknown_version(fs::path path, std::uint64_t found) {
  IdentityError e;
  e.kind = Kind::UnknownVersion;
  e.path = std::move(path);
  e.found_version = found;
  // Has to match the number that Detail::validate compares against; raising one without the other
  // would make the message state the wrong version.
  e.understood_version = 1;
  return e;
}
IdentityError IdentityError::agent_missing_owner(std::string_view id) {
  IdentityError e;
  e.kind = Kind::AgentMissingOwner;
  e.id = id;
  return e;
}
IdentityError IdentityError::human_must_not_have_owner(std::string_view id, std::string_view owner) {
  IdentityError e;
  e.kind = Kind::HumanMustNotHaveOwner;
  e.id = id;
  e.owner = owner;
  return e;
}
IdentityError IdentityError::invalid_owner(std::string_view agent_id, std::string_view owner,
                                           std::string_view reason) {
  IdentityError e;
  e.kind = Kind::InvalidOwner;
  e.id = agent_id;
  e.owner = owner;
  e.message = reason;
  return e;
}
IdentityError IdentityError::synced_dir(fs::path dir, std::string_view provider) {
  IdentityError e;
  e.kind = Kind::SyncedDir;
  e.path = std::move(dir);
  e.provider = provider;
  return e;
}
IdentityError IdentityError::invalid_oidc_subject(std::string reason) {
  IdentityError e;
  e.kind = Kind::InvalidOidcSubject;
  e.message = std::move(reason);
  return e;
}
IdentityError IdentityError::duplicate_oidc_subject(std::string_view iss, std::string_view sub) {
  IdentityError e;
  e.kind = Kind::DuplicateOidcSubject;
  e.iss = iss;
  e.sub = sub;
  return e;
}
// The identity that already has the pair goes into other_id, so that id is not mistaken for the
// one being changed.
IdentityError IdentityError::oidc_subject_claimed(std::string_view iss, std::string_view sub, std::string_view holder) {
  IdentityError e;
  e.kind = Kind::OidcSubjectClaimed;
  e.iss = iss;
  e.sub = sub;
  e.other_id = holder;
  return e;
}
IdentityError IdentityError::oidc_subject_not_found(std::string_view iss, std::string_view sub) {
  IdentityError e;
  e.kind = Kind::OidcSubjectNotFound;
  e.iss = iss;
  e.sub = sub;
  return e;
}
IdentityError IdentityError::invalid_remote_profile_id(std::string_view text) {
  IdentityError e;
  e.kind = Kind::InvalidRemoteProfileId;
  e.id = text;
  return e;
}
IdentityError IdentityError::remote_profile_not_found(std::string_view profile_id) {
  IdentityError e;
  e.kind = Kind::RemoteProfileNotFound;
  e.profile_id = profile_id;
  return e;
}
IdentityError IdentityError::remote_profile_is_template(std::string_view profile_id) {
  IdentityError e;
  e.kind = Kind::RemoteProfileIsTemplate;
  e.profile_id = profile_id;
  return e;
}
IdentityError IdentityError::remote_profile_not_instance(std::string_view profile_id, std::string_view kind) {
  IdentityError e;
  e.kind = Kind::RemoteProfileNotInstance;
  e.profile_id = profile_id;
  e.profile_kind = kind;
  return e;
}
// The profile's present identity comes before the one being pinned. Both are string_views, so
// swapping them compiles and merely turns the message around.
IdentityError IdentityError::remote_profile_identity_mismatch(std::string_view profile_id, std::string_view bound_to,
                                                              std::string_view this_identity) {
  IdentityError e;
  e.kind = Kind::RemoteProfileIdentityMismatch;
  e.profile_id = profile_id;
  e.other_id = bound_to;
  e.id = this_identity;
  return e;
}
// message is the text for people, code the system error for callers that branch on the cause.
// write carries the same pair.
IdentityError IdentityError::read(fs::path path, std::string message, std::error_code code) {
  IdentityError e;
  e.kind = Kind::Read;
  e.path = std::move(path);
  e.message = std::move(message);
  e.code = code;
  return e;
}
IdentityError IdentityError::write(fs::path path, std::string message, std::error_code code) {
  IdentityError e;
  e.kind = Kind::Write;
  e.path = std::move(path);
  e.message = std::move(message);
  e.code = code;
  return e;
}
IdentityError IdentityError::serialize(std::string message) {
  IdentityError e;
  e.kind = Kind::Serialize;
  e.message = std::move(message);
  return e;
}

// ---- identifiers and date stamp -----------------------------------------------------------------------

bool is_valid_slug(std::string_view id) { return common::is_valid_slug(id); }

std::string utc_today() {
  const std::uint64_t now = clock::unix_now();
  // Clamps before the cast, because an unsigned value above the signed maximum would otherwise
  // become negative and yield a date before 1970.
  const auto secs = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                        ? std::numeric_limits<std::int64_t>::max()
                        : static_cast<std::int64_t>(now);
  return clock::utc_date_from_unix(secs);
}


// ---- the store -------------------------------------------------------------------------------------------

// Loading and validation carry the owner nesting depth: the owner of an agent
// is loaded to check it, and that owner's own owner rules are not followed
// again (an owner that is an agent is refused as not human anyway), so hand
// edited files where agents own each other in a circle cannot recurse.
namespace {

// What stands at `path`, as a listing names an entry it could not read.
std::optional<std::string> entry_kind(const fs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is named as a link and not by what it points to.
  // Nothing is returned when the entry cannot be examined, and the caller then adds no remark.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "a regular file";
}

}  // namespace

// load and validate call each other. load of an agent at depth 0 validates it at depth 0, which
// loads the owner at depth 1, whose own validation then stops before the owner rules. Depth 0 is
// thus the full check, and anything higher means the record by itself.
struct IdentityStore::Detail {
  static std::expected<Identity, IdentityError> load(const IdentityStore& store, std::string_view id, int depth) {
    // Comes before the path is built: a slug has no slashes or dots, so an id such as "../x" can
    // never name a file outside the directory.
    if (!is_valid_slug(id)) return std::unexpected(IdentityError::invalid_slug(id));
    const fs::path path = store.path_of(id);
    if (auto t = common::tighten_dir_to_owner(store.dir_); !t)
      return std::unexpected(IdentityError::read(store.dir_, t.error().text(), t.error().code));
    // A link is never followed: it would show another entry's record (or a
    // file anywhere) under this id. A FIFO is not waited on.
    auto text = common::read_utf8_file(path, {.owner_only = true, .follow_links = false});
    if (!text) {
      const auto code = text.error().code;
      // Missing means both that the read failed with one of these codes and that no entry stands
      // at the path. If something does stand there, the failure stays a read error, so the user is
      // not told to create an identity under a name that is taken.
      if ((code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) &&
          !common::entry_exists(path))
        return std::unexpected(IdentityError::not_found(id));
      std::string why = text.error().text();
      // "not a regular file" says what it is not: name what it is.
      if (auto what = entry_kind(path); what && *what != "a symbolic link" && *what != "a regular file" &&
                                        *what != "a directory")
        why += " (it is " + *what + ")";
      return std::unexpected(IdentityError::read(path, std::move(why), code));
    }
    // A record that does not parse is reported as corrupt together with its path. No partly filled
    // identity is ever handed out.
    auto record = Identity::from_toml(*text);
    if (!record) return std::unexpected(IdentityError::corrupt(path, record.error().text()));
    // The file holds no id of its own, so the id that was asked for is what the checks compare and
    // what their errors name.
    if (auto v = validate(store, *record, id, depth); !v) return std::unexpected(v.error());
    return std::move(*record);
  }

  static std::expected<void, IdentityError> validate(const IdentityStore& store, const Identity& identity,
                                                     std::string_view id, int depth) {
    // A missing version is accepted like version 1. Any other number stops here, ahead of the
    // checks on subjects and owner.
    if (identity.schema_version && *identity.schema_version != 1)
      return std::unexpected(IdentityError::unknown_version(store.path_of(id), *identity.schema_version));

    for (std::size_t i = 0; i < identity.oidc_subjects.size(); ++i) {
      const auto& s = identity.oidc_subjects[i];
      if (auto r = validate_oidc_subject(s.iss, s.sub); !r) return r;
      // validate_oidc_subject trims before judging, so padding has to be caught separately.
      // add_oidc_subject and the duplicate search below compare pairs exactly, and with padding
      // allowed the same pair could appear twice.
      if (common::trim_unicode_ws(s.iss) != s.iss || common::trim_unicode_ws(s.sub) != s.sub)
        return std::unexpected(
            IdentityError::invalid_oidc_subject("iss/sub must not have leading or trailing whitespace"));
      // Each pair is compared with those before it, so every combination is tested once. Both
      // halves must be equal: the same sub under two issuers is allowed.
      for (std::size_t j = 0; j < i; ++j) {
        const auto& earlier = identity.oidc_subjects[j];
        if (earlier.iss == s.iss && earlier.sub == s.sub)
          return std::unexpected(IdentityError::duplicate_oidc_subject(s.iss, s.sub));
      }
    }

    if (identity.remote_profile_id_raw) {
      auto t = trimmed(*identity.remote_profile_id_raw);
      // Blank passes as no pin, in line with remote_profile_id(); other text must be a slug once
      // trimmed.
      if (!t.empty() && !is_valid_slug(t)) return std::unexpected(IdentityError::invalid_remote_profile_id(t));
    }

    if (identity.kind == IdentityKind::agent) {
      // Ends the recursion. If a and b are agents that name each other, loading a loads b at depth
      // 1, b returns here, and a is then refused because b is not human.
      if (depth > 0) return {};
      if (!identity.owner_identity_id || identity.owner_identity_id->empty())
        return std::unexpected(IdentityError::agent_missing_owner(id));
      const std::string& owner = *identity.owner_identity_id;
      if (!is_valid_slug(owner)) return std::unexpected(IdentityError::invalid_owner(id, owner, kOwnerNotSlug));
      // Compared before loading, so an agent that names itself gets this reason and its file is
      // not read a second time.
      if (owner == id) return std::unexpected(IdentityError::invalid_owner(id, owner, kOwnerIsSelf));
      auto loaded = load(store, owner, depth + 1);
      if (!loaded) {
        // Only a missing owner is turned into an owner problem of this agent. A corrupt or
        // unreadable owner file keeps its own error, which names the file that needs attention.
        if (loaded.error().kind == IdentityError::Kind::NotFound)
          return std::unexpected(IdentityError::invalid_owner(id, owner, kOwnerMissing));
        return std::unexpected(loaded.error());
      }
      // The stamp is compared before the kind, so if the owner's id was deleted and created again
      // as an agent, the reason given is that the owner was replaced.
      if (!identity.owned_by(owner, loaded->incarnation))
        return std::unexpected(IdentityError::invalid_owner(id, owner, kOwnerReplaced));
      if (loaded->kind != IdentityKind::human)
        return std::unexpected(IdentityError::invalid_owner(id, owner, kOwnerNotHuman));
    } else if (identity.owner_identity_id && !identity.owner_identity_id->empty()) {
      return std::unexpected(IdentityError::human_must_not_have_owner(id, *identity.owner_identity_id));
    }
    return {};
  }

  // Steps shared by save and create: id, validation, directory, text.
  static std::expected<std::string, IdentityError> prepare(const IdentityStore& store, std::string_view id,
                                                           const Identity& identity) {
    if (!is_valid_slug(id)) return std::unexpected(IdentityError::invalid_slug(id));
    // Validation runs before the directory is made and the text is rendered before anything is
    // written, so a refused record leaves no directory behind and a value that cannot be encoded
    // never touches an existing file.
    if (auto v = validate(store, identity, id, 0); !v) return std::unexpected(v.error());
    if (auto d = store.ensure_dir(); !d) return std::unexpected(d.error());
    auto text = identity.to_toml();
    if (!text) return std::unexpected(IdentityError::serialize(text.error()));
    return std::move(*text);
  }
};

std::expected<IdentityStore, IdentityError> IdentityStore::open(const fs::path& config_dir) {
  // The directory is only named here, not created; ensure_dir does that at the first write.
  // Opening a store for reading therefore works where no identity was ever made.
  fs::path dir = config_dir / "identities";
  if (auto provider = quillmere::replica::location::synced_folder_provider(dir))
    return std::unexpected(IdentityError::synced_dir(dir, *provider));
  // Anything but a directory is left as it is; listing or loading reports it.
  (void)common::tighten_dir_to_owner(dir);
  return IdentityStore(std::move(dir));
}

// Does not check the id. The methods here that open, write or delete the file test the slug first,
// directly or through Detail::prepare.
fs::path IdentityStore::path_of(std::string_view id) const { return dir_ / (std::string(id) + ".toml"); }

std::expected<std::vector<std::string>, IdentityError> IdentityStore::list() const {
  // A store that was never written to has no identities, which is an empty result and not an
  // error.
  if (!metadata_readable(dir_)) return std::vector<std::string>{};
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return std::unexpected(IdentityError::read(dir_, common::IoError::from_code(ec).text(), ec));
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = common::utf8_lossy(it->path().filename().native());
    constexpr std::string_view ext = ".toml";
    // "alice.toml" gives "alice". The size test drops a file named just ".toml", which would leave
    // an empty id, and the lock file is passed over because it has another ending.
    if (name.size() <= ext.size() || !name.ends_with(ext)) continue;
    std::string stem = name.substr(0, name.size() - ext.size());
    // Files whose stem is not a slug, such as "Bob.toml", are skipped silently, since load would
    // refuse their ids. The contents are not read, so a listed id can still fail to load.
    if (is_valid_slug(stem)) ids.push_back(std::move(stem));
  }
  // Tested again after the loop because a failed increment turns the iterator into the end
  // iterator, which stops the loop through its condition. Without this, a listing cut short would
  // look complete.
  if (ec) return std::unexpected(IdentityError::read(dir_, common::IoError::from_code(ec).text(), ec));
  // Directory order is unspecified. Sorting makes listings repeatable, and also the order in which
  // find_by_oidc_subject searches.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::expected<Identity, IdentityError> IdentityStore::load(std::string_view id) const {
  return Detail::load(*this, id, 0);
}

std::expected<Identity, IdentityError> IdentityStore::load_record(std::string_view id) const {
  // Depth 1 skips the owner rules but keeps version, OIDC and pin checks. An agent whose owner is
  // gone can be read this way, while load refuses it.
  return Detail::load(*this, id, 1);
}

bool Identity::owned_by(std::string_view owner_id, const std::optional<std::string>& owner_stamp) const {
  if (!owner_identity_id || *owner_identity_id != owner_id) return false;
  // The id alone is enough for a record that holds no stamp. With one, the owner must still carry
  // the same stamp: an agent stamped for "ab" is not owned by an identity of the same id that now
  // carries "cd".
  return !owner_incarnation || same_incarnation(owner_stamp, owner_incarnation);
}

std::string_view to_string(OwnerState state) {
  switch (state) {
    case OwnerState::owned: return "owned";
    case OwnerState::gone: return "gone";
    case OwnerState::replaced: return "replaced";
  }
  return "gone";
}

std::expected<OwnerState, IdentityError> owner_state(const IdentityStore& store, const Identity& agent) {
  // Other kinds have no owner to lose, so they count as owned and no file is read.
  if (agent.kind != IdentityKind::agent) return OwnerState::owned;
  // An absent or malformed owner id can never name a file, so the owner is gone without looking on
  // disk.
  if (!agent.owner_identity_id || !is_valid_slug(*agent.owner_identity_id)) return OwnerState::gone;
  // Only the owner's own record matters, hence load_record. To see the states gone and replaced,
  // the agent must itself come from load_record too, because load fails for such an agent.
  auto owner = store.load_record(*agent.owner_identity_id);
  if (!owner) {
    // Only a file that is really missing means gone. Other failures are passed on, so that an
    // unreadable owner file is not taken for a deleted owner.
    if (owner.error().kind == IdentityError::Kind::NotFound) return OwnerState::gone;
    return std::unexpected(owner.error());
  }
  // An owner that exists but is now an agent counts as replaced, even if the stamps agree or the
  // agent has none.
  if (!agent.owned_by(*agent.owner_identity_id, owner->incarnation) || owner->kind != IdentityKind::human)
    return OwnerState::replaced;
  return OwnerState::owned;
}

std::expected<void, IdentityError> IdentityStore::ensure_dir() const {
  std::error_code ec;
  common::create_private_dirs(dir_, ec);
  if (ec) return std::unexpected(IdentityError::write(dir_, common::IoError::from_code(ec).text(), ec));
  int rc = 0;
  do {
    // Runs also when the directory was already there, so wider permissions are brought back to
    // owner-only access before each write. The call is repeated only when a signal interrupted it.
    rc = ::chmod(dir_.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const auto e = common::last_io_error();
    return std::unexpected(IdentityError::write(dir_, e.text(), e.code));
  }
  return {};
}

std::expected<void, IdentityError> IdentityStore::save(std::string_view id, const Identity& identity) const {
  auto text = Detail::prepare(*this, id, identity);
  if (!text) return std::unexpected(text.error());
  const fs::path path = path_of(id);
  // Writes whether or not the file exists. create refuses a name already in use and replace
  // refuses a missing one; save makes neither check, so a caller for whom that matters uses one of
  // those.
  if (auto w = atomic_file::write_atomic(path, *text); !w)
    return std::unexpected(IdentityError::write(path, w.error().text(), w.error().code));
  (void)common::tighten_file_to_owner(path);
  return {};
}

std::string new_incarnation() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char raw[16];
  // The normal case: 16 random bytes become 32 hexadecimal digits.
  if (!common::fill_random(raw, sizeof raw)) {
    // No entropy source at all: a stamp still unique to this creation.
    const auto t = std::chrono::system_clock::now().time_since_epoch().count();
    // Starts with "t", which is not a hexadecimal digit, so a stamp made this way can never equal
    // a random one. Clock ticks and process id together set apart creations in different processes
    // at the same moment.
    return "t" + std::to_string(t) + "p" + std::to_string(::getpid());
  }
  std::string out;
  for (unsigned char b : raw) {
    // High half first: the byte 0xA7 gives "a" and then "7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool same_incarnation(const std::optional<std::string>& owner, const std::optional<std::string>& record) {
  // An absent stamp and an empty one are treated alike, so two unstamped records count as the same
  // incarnation, while a stamped and an unstamped one do not.
  const auto stamp = [](const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); };
  return stamp(owner) == stamp(record);
}

std::expected<void, IdentityError> IdentityStore::create(std::string_view id, const Identity& given) const {
  // Every identity created from now on is stamped: nothing left under its id
  // by an earlier one (stamped or not) is ever taken for its own.
  Identity identity = given;
  // A stamp already given is kept. The new one goes into the local copy and is not handed back, so
  // a caller that needs to know it sets one from new_incarnation() beforehand.
  if (!identity.incarnation) identity.incarnation = new_incarnation();
  // An agent is its owner's as that owner stands now.
  if (identity.kind == IdentityKind::agent && identity.owner_identity_id && !identity.owner_incarnation &&
      is_valid_slug(*identity.owner_identity_id))
    if (auto owner = load_record(*identity.owner_identity_id)) identity.owner_incarnation = owner->incarnation;
  // If the owner could not be loaded above, the stamp was left unset without an error. The
  // validation in prepare loads the owner again and reports the actual reason.
  auto text = Detail::prepare(*this, id, identity);
  if (!text) return std::unexpected(text.error());
  const fs::path path = path_of(id);
  // Unlike save, this refuses a name that is already taken, so of two creations of the same id
  // only one can succeed and there is no separate existence test before it.
  if (auto w = atomic_file::write_new_atomic(path, *text); !w) {
    if (w.error().code == std::errc::file_exists) {
      // A dangling link or a loop holds the name but is no identity.
      struct stat st {};
      // stat follows the link: if the target can be reached, the id is reported as already
      // existing; if not, the failure is reported as a read error on this path.
      if (::stat(path.c_str(), &st) != 0) {
        const auto e = common::last_io_error();
        return std::unexpected(IdentityError::read(path, e.code == std::errc::no_such_file_or_directory ? "dangling symbolic link" : e.text(), e.code));
      }
      return std::unexpected(IdentityError::already_exists(id, path));
    }
    return std::unexpected(IdentityError::write(path, w.error().text(), w.error().code));
  }
  return {};
}

std::expected<std::optional<file_lock::FileLock>, IdentityError> IdentityStore::lock() const {
  const fs::path path = dir_ / ".lock";
  auto held = file_lock::FileLock::acquire(path);
  // The lock is carried by the returned value, so the caller keeps it in a variable for as long as
  // the work lasts, as remove does.
  if (held) return std::optional<file_lock::FileLock>(std::move(*held));
  // Without a directory there is nothing to guard, so the call succeeds with no lock inside.
  // Callers test the expected for failure and must not assume that the optional holds a lock.
  if (held.error().code == std::errc::no_such_file_or_directory && !common::entry_exists(dir_))
    return std::optional<file_lock::FileLock>();
  return std::unexpected(IdentityError::write(path, held.error().text(), held.error().code));
}

std::expected<void, IdentityError> IdentityStore::replace(std::string_view id, const Identity& identity) const {
  auto text = Detail::prepare(*this, id, identity);
  if (!text) return std::unexpected(text.error());
  const fs::path path = path_of(id);
  // An update never re-creates an identity that was deleted after it was read.
  if (!common::entry_exists(path)) return std::unexpected(IdentityError::not_found(id));
  // The existence test and this write are two steps. lock(), which remove also takes, is what
  // keeps a deletion from falling between them, and the caller has to hold it.
  if (auto w = atomic_file::write_atomic(path, *text); !w)
    return std::unexpected(IdentityError::write(path, w.error().text(), w.error().code));
  (void)common::tighten_file_to_owner(path);
  return {};
}

std::expected<void, IdentityError> IdentityStore::remove(std::string_view id) const {
  if (!is_valid_slug(id)) return std::unexpected(IdentityError::invalid_slug(id));
  // Taken before the existence test, so the test and the deletion form one step for everyone who
  // uses the lock. If the directory is missing, no lock is held and the test below reports the id
  // as not found.
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  const fs::path path = path_of(id);
  if (!common::entry_exists(path)) return std::unexpected(IdentityError::not_found(id));
  // unlink removes the entry itself, so for a link the target stays. Agents owned by this identity
  // are not touched; from then on load refuses them because their owner is missing.
  if (::unlink(path.c_str()) != 0) {
    const auto e = common::last_io_error();
    return std::unexpected(IdentityError::write(path, e.text(), e.code));
  }
  return {};
}

std::expected<std::optional<std::string>, IdentityError> IdentityStore::find_by_oidc_subject(std::string_view iss,
                                                                                            std::string_view sub) const {
  const auto t_iss = common::trim_unicode_ws(iss);
  const auto t_sub = common::trim_unicode_ws(sub);
  // A blank half can belong to no valid subject, so the answer is nobody and no files are read.
  if (t_iss.empty() || t_sub.empty()) return std::optional<std::string>{};
  auto ids = list();
  if (!ids) return std::unexpected(ids.error());
  for (const auto& id : *ids) {
    auto identity = load(id);
    // A record that fails to load is passed over so that one broken file does not stop the search.
    // load applies the full check, so an agent whose owner is gone or replaced is not found by its
    // subject either.
    if (!identity) continue;
    for (const auto& s : identity->oidc_subjects)
      if (common::trim_unicode_ws(s.iss) == t_iss && common::trim_unicode_ws(s.sub) == t_sub)
        return std::optional<std::string>{id};
  }
  return std::optional<std::string>{};
}

std::expected<void, IdentityError> IdentityStore::link_oidc_subject(std::string_view id,
                                                                    const OidcSubject& subject) const {
  auto holder = find_by_oidc_subject(subject.iss, subject.sub);
  if (!holder) return std::unexpected(holder.error());
  // A pair held by this same id is let through on purpose: add_oidc_subject below then reports it
  // as a duplicate on the identity, which is the more fitting message.
  if (*holder && **holder != id)
    return std::unexpected(IdentityError::oidc_subject_claimed(subject.iss, subject.sub, **holder));
  auto identity = load(id);
  if (!identity) return std::unexpected(identity.error());
  if (auto r = identity->add_oidc_subject(subject); !r) return r;
  // Search, load and save are separate steps without a lock of their own, so the rule that a pair
  // belongs to one identity holds between processes only if callers hold lock() around this call.
  return save(id, *identity);
}

std::expected<void, IdentityError> validate_identity(const IdentityStore& store, const Identity& identity,
                                                     std::string_view id) {
  // Full depth, so an agent's owner is loaded from the store. The record itself need not be saved
  // yet: id serves for the self-ownership test and the error texts, and is not checked as a slug
  // here.
  return IdentityStore::Detail::validate(store, identity, id, 0);
}

std::expected<void, IdentityError> validate_oidc_subject(std::string_view iss, std::string_view sub) {
  // Only the trimmed forms are judged, so padding is not an error at this point; validate refuses
  // it for stored records.
  const auto t_iss = common::trim_unicode_ws(iss);
  const auto t_sub = common::trim_unicode_ws(sub);
  if (t_iss.empty()) return std::unexpected(IdentityError::invalid_oidc_subject("iss is empty"));
  if (t_sub.empty()) return std::unexpected(IdentityError::invalid_oidc_subject("sub is empty"));
  constexpr std::string_view scheme = "https://";
  // Compared case by case, so a scheme in capitals is refused like any other prefix.
  if (!t_iss.starts_with(scheme))
    return std::unexpected(IdentityError::invalid_oidc_subject(
        fmt("iss {} is not an https:// URL (http:// and bare hostnames are refused)", common::escape_for_terminal(t_iss))));
  const auto rest = t_iss.substr(scheme.size());
  // Everything up to the first slash, or all of the rest if there is none: "idp/realm" gives
  // "idp", while "/realm" gives an empty host and is refused. A port stays part of the host, and
  // beyond being non-empty and free of spaces the host is not examined.
  const auto host = rest.substr(0, rest.find('/'));
  if (host.empty() || host.find(' ') != std::string_view::npos)
    return std::unexpected(
        IdentityError::invalid_oidc_subject(fmt("iss {} has no host after https://", common::escape_for_terminal(t_iss))));
  return {};
}

}  // namespace quillmere::host::identity
