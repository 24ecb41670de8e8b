// The `identity` command tree: its subcommands in help order, their arguments
// (left unbound: the parser only records what was given) and the readers that
// turn the parsed command back into one record.
#include "host/identity/cli_identity.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <iostream>

#include "host/cli.hpp"

namespace quillmere::host::identity::identity_cli {

namespace {

// A `string_view` neither converts to `std::string` implicitly nor, in older standard modes,
// concatenates with one, so help texts and field names go through this copy before they reach
// CLI11 or a message.
std::string owned(std::string_view v) { return std::string(v); }

void describe_option(CLI::Option* opt, std::string_view help) {
  // An empty help text means none was given, and the option's description is then left untouched.
  if (!help.empty()) opt->description(owned(help));
}

// `--name` given once at most; a flag takes no value.
CLI::Option* flag(CLI::App* sub, const char* name, std::string_view help = {}) {
  // No variable is bound, so the parser only counts the occurrences. `flag_of` later reads that
  // count through the same name, which therefore has to match the one used here letter for letter.
  CLI::Option* o = sub->add_flag(name);
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  describe_option(o, help);
  return o;
}
CLI::Option* json_flag(CLI::App* sub) { return flag(sub, "--json"); }

// A value that begins with a hyphen, given as a word of its own after the
// option, is taken for an option and refused (`--member-id -5`,
// `--display-name -x`); the attached form `--member-id=-5` hands it over. The
// parser would otherwise take any next word as the value.
CLI::Validator attached_hyphen_values(std::string name) {
  // A CLI11 validator reports a refusal by returning its text, and an empty string accepts the
  // value. The empty description at the end keeps this check from adding anything to the help. The
  // name is captured by value because the validator outlives this call.
  return CLI::Validator(
      [name](std::string& value) -> std::string {
        // Only values of two or more characters that start with a hyphen are suspect. A lone `-`
        // passes, as does an empty value, for which `front()` must not be called.
        if (value.size() < 2 || value.front() != '-') return {};
        // The validator is handed only the value, not how it was attached, so the words of the
        // command line are searched for the option directly followed by it. `--member-id -5` is
        // two adjacent words and matches; `--member-id=-5` is a single word and does not.
        const auto words = cli::command_line_words();
        // Written as `i + 1 < size` because `size() - 1` would wrap round to a huge unsigned
        // number for an empty list.
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
          if (words[i] == name && words[i + 1] == value)
            return "unexpected argument '" + value + "' found; pass it as " + name + "=" + value;
        // No adjacent pair was found, so the value came attached to its option and is accepted
        // with its hyphen.
        return {};
      },
      "");
}

// Declares an option taking exactly one value and refusing a second occurrence. The value stays
// text in the parser; `optional_text` and the readers built on it fetch it by `name`. `value_name`
// only changes what the help shows for the value.
CLI::Option* option(CLI::App* sub, const char* name, const char* value_name, std::string_view help = {},
                    bool required = false) {
  CLI::Option* o = sub->add_option(name);
  o->check(attached_hyphen_values(name));
  o->type_size(1)->expected(1)->option_text(value_name);
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (required) o->required();
  describe_option(o, help);
  return o;
}

// A name without leading dashes makes CLI11 treat this as a positional argument. It is always
// required, and it does not carry the hyphen check that `option` installs.
CLI::Option* positional(CLI::App* sub, const char* name, const char* value_name, std::string_view help = {}) {
  CLI::Option* o = sub->add_option(name);
  o->type_size(1)->expected(1)->required()->option_text(value_name);
  describe_option(o, help);
  return o;
}

// The value must equal `human` or `agent` exactly: no filter is given to `IsMember`, so `Human` is
// refused. This check is added to the hyphen check from `option` and does not replace it.
CLI::Option* kind_option(CLI::App* sub, std::string_view help, bool required) {
  return option(sub, "--kind", "<KIND>", help, required)->check(CLI::IsMember({"human", "agent"}));
}

// A signed 64-bit decimal: an optional sign, then digits and nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // One sign at most is removed before the digit check. For `+-5` the rest is `-5`, whose hyphen
  // is no digit, so the text is refused.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  // `from_chars` understands a leading minus but not a plus, so only the plus is dropped: `+7` is
  // parsed as `7`, while `-7` is passed whole. `front()` is valid here because an empty text has
  // already returned.
  std::string_view body = text.front() == '+' ? text.substr(1) : text;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The digit check says nothing about size, so overflow is caught here: `9223372036854775807` is
  // accepted and `9223372036854775808`, one more, gives nothing.
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

// Checks the number while parsing, so a bad one is refused by the parser itself. The option still
// stores the text; `required_i64` and `optional_i64` parse it again with the same `parse_i64`, so
// check and reading cannot disagree.
CLI::Option* i64_option(CLI::App* sub, const char* name, const char* value_name, std::string_view help,
                        bool required) {
  return option(sub, name, value_name, help, required)
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return parse_i64(v) ? std::string() : "'" + v + "' is not a signed 64-bit decimal integer";
          },
          "INT64"));
}

// The returned pointer belongs to `parent`, which owns its subcommands; callers use it to add
// arguments and must not delete it.
CLI::App* add_sub(CLI::App& parent, const char* name, std::string_view help) {
  CLI::App* sub = parent.add_subcommand(name, owned(help));
  sub->set_help_flag("-h,--help", "Print help");
  return sub;
}

// `help [COMMAND]...`: the help of the command it names (or of its parent),
// on standard output, status 0.
void add_help_sub(CLI::App& parent) {
  CLI::App* help = add_sub(parent, "help", "Print this message or the help of the given subcommand(s)");
  // Every word after `help` names a subcommand, whatever it looks like.
  help->prefix_command();
  // Raw pointers are enough for the callback below: it is stored in `help`, which `parent` owns.
  // The parent must therefore stay at the same address once this has run.
  CLI::App* owner = &parent;
  help->callback([owner, help] {
    const CLI::App* target = owner;
    // Walks one level down for each word. Under `identity`, `help oidc add` moves from `identity`
    // to `oidc` and then to `add`, whose help is printed; with no words the target stays the
    // owner.
    for (const auto& word : help->remaining()) {
      const CLI::App* next = nullptr;
      // The filter that accepts everything is needed: without a filter CLI11 returns the
      // subcommands that were parsed on this command line, not those declared.
      for (const CLI::App* c : target->get_subcommands([](const CLI::App*) { return true; }))
        if (c->get_name() == word) next = c;
      if (next == nullptr) throw CLI::ValidationError("the subcommand '" + word + "' wasn't recognized");
      target = next;
    }
    std::cout << cli::help_text(*target) << std::flush;
    // `CLI::Success` unwinds the parse with status 0. CLI11 runs a subcommand's callback before
    // its parent's, so the callback set in `IdentityArgs::define` is not reached; `from_matches`
    // has no branch for `help` and would report it as unrecognized.
    throw CLI::Success();
  });
}

// ---- reading the parsed matches ------------------------------------------------------

const CLI::Option* opt_of(const CLI::App& m, const char* name) { return m.get_option_no_throw(name); }

// Only the presence of the flag counts, not a stored value. A name the command does not declare
// reads as false rather than failing, so a misspelt name here goes unnoticed.
bool flag_of(const CLI::App& m, const char* name) {
  const CLI::Option* o = opt_of(m, name);
  return o != nullptr && o->count() > 0;
}

// Nothing means the option was not given. An option given an empty string yields an empty string
// instead, so callers can tell "leave it alone" from "set to empty".
std::optional<std::string> optional_text(const CLI::App& m, const char* name) {
  const CLI::Option* o = opt_of(m, name);
  if (o == nullptr || o->count() == 0 || o->results().empty()) return std::nullopt;
  return o->results().front();
}

// The parser already refuses a command line without a required argument. This error therefore
// mainly catches a reader asking for a name that the definition does not declare or does not mark
// as required. `field` serves only the message.
Read<std::string> required_text(const CLI::App& m, const char* name, std::string_view field) {
  auto v = optional_text(m, name);
  if (!v) return std::unexpected(MatchError{"the following required argument was not provided: " + owned(field)});
  return *v;
}

Read<std::int64_t> required_i64(const CLI::App& m, const char* name, std::string_view field) {
  auto t = required_text(m, name, field);
  if (!t) return std::unexpected(t.error());
  auto v = parse_i64(*t);
  if (!v) return std::unexpected(MatchError{"invalid value '" + *t + "' for " + owned(field)});
  return *v;
}

// An absent option and an unreadable number both give nothing. The two stay distinct only because
// options read this way are declared through `i64_option`, which refuses bad text during the
// parse; otherwise a typo would silently become the caller's default.
std::optional<std::int64_t> optional_i64(const CLI::App& m, const char* name) {
  auto t = optional_text(m, name);
  return t ? parse_i64(*t) : std::nullopt;
}

// The chosen subcommand of `m`, or the parser's missing-subcommand error.
Read<const CLI::App*> chosen(const CLI::App& m) {
  // Called without a filter, this returns the subcommands parsed from the command line, in that
  // order. The first is taken, and the pointer stays valid as long as the command tree does.
  auto subs = m.get_subcommands();
  if (subs.empty()) return std::unexpected(MatchError{"a subcommand is required but one was not provided"});
  return subs.front();
}

// The readers end with this when a subcommand exists in the tree but has no branch in their chain
// of names. A new subcommand thus needs both a definition and a branch.
MatchError unrecognized(const std::string& name) { return {"the subcommand '" + name + "' wasn't recognized"}; }

// Wraps a reader's record into the variant `V` as alternative `T`.
template <typename T, typename V, typename R>
Read<V> as(Read<R> r) {
  // A failed read passes through with its message unchanged; only the success type differs between
  // `Read<R>` and `Read<V>`.
  if (!r) return std::unexpected(r.error());
  // Naming the alternative matters because several commands share one record: `show`, `disable`
  // and `enable` all come from `read_id_args`, and only `T` tells them apart afterwards. `T` must
  // occur exactly once in `V` for this to compile.
  return V{std::in_place_type<T>, T{std::move(*r)}};
}

// ---- the records' own definitions and readers ---------------------------------------------

void define_id_json(CLI::App* sub, std::string_view id_help = {}) {
  // The names `id` and `--json` are those `read_id_args` looks up, so a command defined here is
  // read by that function.
  positional(sub, "id", "<ID>", id_help);
  json_flag(sub);
}

// Stops at the first missing required value. `owner` is passed on as given, even for the kind
// `agent`: the rule in its help text that an agent needs an owner is not decided by this reader.
Read<IdentityCreateArgs> read_create(const CLI::App& m) {
  IdentityCreateArgs a;
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  auto kind = required_text(m, "--kind", "kind");
  if (!kind) return std::unexpected(kind.error());
  a.id = *id;
  a.kind = *kind;
  a.display_name = optional_text(m, "--display-name");
  a.owner = optional_text(m, "--owner");
  a.json = flag_of(m, "--json");
  return a;
}

// No argument is required here, so this reader cannot fail. A missing `--kind` stays empty, which
// leaves the list unfiltered by kind.
Read<IdentityListArgs> read_list(const CLI::App& m) {
  return IdentityListArgs{flag_of(m, "--include-disabled"), optional_text(m, "--kind"), flag_of(m, "--json")};
}

Read<IdentitySetPersonArgs> read_set_person(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  // The fields are filled by position, so this order must follow the record's declaration. The
  // last three are all flags, and swapping two of them would still compile. `--stdin` is only
  // recorded; no input is read here.
  return IdentitySetPersonArgs{*id,
                               optional_text(m, "--display-name"),
                               optional_text(m, "--role"),
                               flag_of(m, "--stdin"),
                               flag_of(m, "--replace"),
                               flag_of(m, "--json")};
}

Read<IdentitySetOwnerArgs> read_set_owner(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  auto owner = required_text(m, "--owner", "owner");
  if (!owner) return std::unexpected(owner.error());
  return IdentitySetOwnerArgs{*id, *owner, flag_of(m, "--json")};
}

Read<IdentitySetPsaMemberArgs> read_set_psa_member(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  // The numeric id is converted here, while the identifier and the name remain optional text.
  auto member = required_i64(m, "--member-id", "member_id");
  if (!member) return std::unexpected(member.error());
  return IdentitySetPsaMemberArgs{*id, *member, optional_text(m, "--identifier"), optional_text(m, "--name"),
                                  flag_of(m, "--json")};
}

Read<IdentitySetRemoteProfileArgs> read_set_remote_profile(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  auto profile = required_text(m, "--profile", "profile");
  if (!profile) return std::unexpected(profile.error());
  return IdentitySetRemoteProfileArgs{*id, *profile, flag_of(m, "--json")};
}

Read<IdentityReassignProfileArgs> read_reassign(const CLI::App& m) {
  // This command's positional is called `profile_id`, not `id` as in the other commands, and the
  // lookup has to use that name.
  auto id = required_text(m, "profile_id", "profile_id");
  if (!id) return std::unexpected(id.error());
  auto to = required_text(m, "--to", "to");
  if (!to) return std::unexpected(to.error());
  return IdentityReassignProfileArgs{*id, *to, flag_of(m, "--json")};
}

// Shared by `oidc add` and `oidc remove`, whose records have the same issuer, subject and id
// fields. It assigns by field name rather than by position, so the two records need not have the
// same layout.
template <typename T>
Read<T> read_iss_sub(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  auto iss = required_text(m, "--iss", "iss");
  if (!iss) return std::unexpected(iss.error());
  auto sub = required_text(m, "--sub", "sub");
  if (!sub) return std::unexpected(sub.error());
  T a;
  a.id = *id;
  a.iss = *iss;
  a.sub = *sub;
  // Compiled in only when the record has a `label` member, which lets one template serve records
  // with and without it. `define_oidc` likewise declares `--label` for `add` alone.
  if constexpr (requires { a.label; }) a.label = optional_text(m, "--label");
  a.json = flag_of(m, "--json");
  return a;
}

Read<IdentityLocalTokenIssueArgs> read_token_issue(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  return IdentityLocalTokenIssueArgs{*id, flag_of(m, "--reveal"), flag_of(m, "--json")};
}

// The password stays optional, so a command without `--password` is still read successfully and
// the record shows that none was given.
Read<IdentityLocalAuthSetPasswordArgs> read_set_password(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  return IdentityLocalAuthSetPasswordArgs{*id, optional_text(m, "--password"), flag_of(m, "--temporary"),
                                          flag_of(m, "--json")};
}

Read<IdentityLocalAuthSetLoginArgs> read_set_login(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  auto email = required_text(m, "--email", "email");
  if (!email) return std::unexpected(email.error());
  return IdentityLocalAuthSetLoginArgs{*id, *email, flag_of(m, "--json")};
}

Read<IdentityAccessLogArgs> read_access_log(const CLI::App& m) {
  IdentityAccessLogArgs a;
  a.identity = optional_text(m, "--identity");
  a.event = optional_text(m, "--event");
  // The fallback takes effect here; the `default_str` in the definition only feeds the help text,
  // so the two numbers must be changed together. The maximum of 500 named in the help is not
  // applied here: `--limit=900` arrives as 900.
  a.limit = optional_i64(m, "--limit").value_or(50);
  a.offset = optional_i64(m, "--offset").value_or(0);
  a.summary = flag_of(m, "--summary");
  a.json = flag_of(m, "--json");
  return a;
}

Read<IdentityEnsureRemoteArgs> read_ensure_remote(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  return IdentityEnsureRemoteArgs{*id, optional_text(m, "--from"), flag_of(m, "--json")};
}

// ---- nested commands ------------------------------------------------------------------

CLI::App* nested(CLI::App& parent, const char* name, std::string_view help) {
  CLI::App* sub = add_sub(parent, name, help);
  // Called bare, it shows its help on standard error (status 2).
  sub->require_subcommand(1);
  // The `help` subcommand counts towards the one subcommand required above, so `oidc help`
  // satisfies that rule and reaches its callback.
  add_help_sub(*sub);
  return sub;
}

void define_oidc(CLI::App& identity) {
  CLI::App* oidc = nested(identity, "oidc", "Author OIDC subjects on an identity (remote-session allow list)");
  define_id_json(add_sub(*oidc, "list", "List OIDC subjects linked to an identity"), "Identity id");
  // `add` and `remove` take the same id, issuer and subject, so one loop declares both and
  // `read_iss_sub` can read either.
  for (auto [name, help] : {std::pair{"add", "Link an OIDC (iss, sub) to an identity"},
                            std::pair{"remove", "Unlink an OIDC (iss, sub) from an identity"}}) {
    CLI::App* sub = add_sub(*oidc, name, help);
    positional(sub, "id", "<ID>", "Identity id");
    option(sub, "--iss", "<ISS>", "Issuer URL (`https://…`)", true);
    option(sub, "--sub", "<SUB>", "Subject claim from the IdP", true);
    // The name is a `const char*`; comparing it directly with a literal would compare addresses,
    // so it is wrapped to compare the characters.
    if (std::string_view(name) == "add") option(sub, "--label", "<LABEL>", "Optional human label (e.g. Entra)");
    json_flag(sub);
  }
}

Read<IdentityOidcCommand> read_oidc(const CLI::App& m) {
  auto sub = chosen(m);
  if (!sub) return std::unexpected(sub.error());
  const std::string& name = (*sub)->get_name();
  // The listing shares the plain id record, so `as` has to name its alternative. The next two
  // readers already return the alternative's own type, which converts to the variant by itself.
  if (name == "list") return as<IdentityOidcListArgs, IdentityOidcCommand>(read_id_args(**sub));
  if (name == "add") return read_iss_sub<IdentityOidcAddArgs>(**sub);
  if (name == "remove") return read_iss_sub<IdentityOidcRemoveArgs>(**sub);
  return std::unexpected(unrecognized(name));
}

void define_local_token(CLI::App& identity) {
  CLI::App* cmd = nested(identity, "local-token",
                         "Retired static per-identity Bearer tokens: `status` and `revoke` clear what an older "
                         "install issued; sign-in is `identity local-auth` with the gateway's `auth_mode=local_oauth`");
  // Still declared although its help calls it retired, so the command parses and yields a record
  // like any other instead of failing as an unknown name.
  CLI::App* issue = add_sub(*cmd, "issue",
                            "Retired: refuses; use `identity local-auth` (the host's own OAuth sign-in) instead");
  positional(issue, "id", "<ID>", "Identity id that receives the token");
  flag(issue, "--reveal",
       "Print the full Bearer once on stdout. Without this flag only a confirmation is printed (token is still "
       "stored)");
  json_flag(issue);
  define_id_json(add_sub(*cmd, "status", "Whether a token is currently issued (presence marker only; never reveals)"));
  CLI::App* revoke = add_sub(*cmd, "revoke", "Delete the keychain secret + marker (access denied on next request)");
  positional(revoke, "id", "<ID>");
  // `--confirm` is an ordinary optional flag to the parser. Its absence is not an error here: the
  // record carries false, and the code that runs the command sees that.
  flag(revoke, "--confirm", "Confirm secret deletion");
  json_flag(revoke);
}

Read<IdentityLocalTokenCommand> read_local_token(const CLI::App& m) {
  auto sub = chosen(m);
  if (!sub) return std::unexpected(sub.error());
  const std::string& name = (*sub)->get_name();
  // `issue` needs its own reader because of `--reveal`; the other two fit the shared id and
  // id-with-confirm records.
  if (name == "issue") return as<IdentityLocalTokenIssueArgs, IdentityLocalTokenCommand>(read_token_issue(**sub));
  if (name == "status") return as<IdentityLocalTokenStatusArgs, IdentityLocalTokenCommand>(read_id_args(**sub));
  if (name == "revoke")
    return as<IdentityLocalTokenRevokeArgs, IdentityLocalTokenCommand>(read_id_confirm_args(**sub));
  return std::unexpected(unrecognized(name));
}

void define_local_auth(CLI::App& identity) {
  CLI::App* cmd = nested(identity, "local-auth",
                         "Local OAuth credentials (password + TOTP 2FA / passkey) for `auth_mode=local_oauth` "
                         "(product default for Claude/Grok)");
  CLI::App* set_password = add_sub(*cmd, "set-password",
                                   "Set or rotate the local OAuth password (min 10 chars). Use `--temporary` for "
                                   "admin/create passwords that force change on first login");
  positional(set_password, "id", "<ID>");
  // Not marked as required, in contrast to `--email` below, so its absence reaches the record as
  // an empty optional.
  option(set_password, "--password", "<PASSWORD>",
         "Password (prefer env/prompt in production; flag is for scripting/tests)");
  flag(set_password, "--temporary", "Mark as temporary: user must change password on next OAuth login before mint");
  json_flag(set_password);

  CLI::App* set_login =
      add_sub(*cmd, "set-login", "Set the OAuth login email (what the user types on the authorize page)");
  positional(set_login, "id", "<ID>");
  // The option itself is required, but its value may be the empty string, which is how the help
  // says an email is cleared. `optional_text` keeps that apart from an absent option.
  option(set_login, "--email", "<EMAIL>", "Email used as username on the OAuth login form. Empty clears", true);
  json_flag(set_login);

  define_id_json(add_sub(*cmd, "enroll-totp", "Enroll TOTP 2FA; prints base32 secret once (otpauth-compatible)"));

  CLI::App* reset = add_sub(*cmd, "reset-2fa", "Clear TOTP so the user must re-enroll 2FA on next login (admin reset)");
  positional(reset, "id", "<ID>");
  flag(reset, "--confirm", "Confirm clearing TOTP for this identity");
  json_flag(reset);

  define_id_json(add_sub(*cmd, "status", "Whether password/TOTP/passkey are enrolled (never reveals secrets)"));

  CLI::App* revoke = add_sub(*cmd, "revoke-tokens",
                             "Revoke all local-OAuth access + refresh tokens for an identity (forces re-login on every "
                             "connector)");
  positional(revoke, "id", "<ID>");
  flag(revoke, "--confirm");
  json_flag(revoke);

  // The one command in this group without an id: it acts on the whole install. It is therefore
  // read by `read_confirm_args`, since `read_id_confirm_args` would fail on the missing id.
  CLI::App* revoke_all =
      add_sub(*cmd, "revoke-all-tokens", "Revoke every local-OAuth token on this install (break-glass)");
  flag(revoke_all, "--confirm");
  json_flag(revoke_all);
}

Read<IdentityLocalAuthCommand> read_local_auth(const CLI::App& m) {
  using C = IdentityLocalAuthCommand;
  auto sub = chosen(m);
  if (!sub) return std::unexpected(sub.error());
  const CLI::App& s = **sub;
  const std::string& name = s.get_name();
  // Each branch pairs a name from `define_local_auth` with a reader that looks up just the
  // arguments declared there. Choosing a reader that asks for an undeclared flag would give false
  // without an error.
  if (name == "set-password") return as<IdentityLocalAuthSetPasswordArgs, C>(read_set_password(s));
  if (name == "set-login") return as<IdentityLocalAuthSetLoginArgs, C>(read_set_login(s));
  if (name == "enroll-totp") return as<IdentityLocalAuthEnrollTotpArgs, C>(read_id_args(s));
  if (name == "reset-2fa") return as<IdentityLocalAuthReset2faArgs, C>(read_id_confirm_args(s));
  if (name == "status") return as<IdentityLocalAuthStatusArgs, C>(read_id_args(s));
  if (name == "revoke-tokens") return as<IdentityLocalAuthRevokeTokensArgs, C>(read_id_confirm_args(s));
  if (name == "revoke-all-tokens") return as<IdentityLocalAuthRevokeAllTokensArgs, C>(read_confirm_args(s));
  return std::unexpected(unrecognized(name));
}

}  // namespace

// ---- shared readers ----------------------------------------------------------------------

Read<IdentityIdArgs> read_id_args(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  return IdentityIdArgs{*id, flag_of(m, "--json")};
}

// `--yes` is reported, not demanded: without it the read succeeds and the record carries false.
Read<IdentityDeleteArgs> read_delete_args(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  return IdentityDeleteArgs{*id, flag_of(m, "--yes"), flag_of(m, "--json")};
}

// `--display-name` is required for a rename, whereas `create` and `set-person` treat the same
// option as optional.
Read<IdentityRenameArgs> read_rename_args(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  auto name = required_text(m, "--display-name", "display_name");
  if (!name) return std::unexpected(name.error());
  return IdentityRenameArgs{*id, *name, flag_of(m, "--json")};
}

Read<IdentityConfirmArgs> read_confirm_args(const CLI::App& m) {
  return IdentityConfirmArgs{flag_of(m, "--confirm"), flag_of(m, "--json")};
}

Read<IdentityIdConfirmArgs> read_id_confirm_args(const CLI::App& m) {
  auto id = required_text(m, "id", "id");
  if (!id) return std::unexpected(id.error());
  return IdentityIdConfirmArgs{*id, flag_of(m, "--confirm"), flag_of(m, "--json")};
}

// ---- the tree ----------------------------------------------------------------------------------

void IdentityArgs::define(CLI::App& cmd, IdentityArgs& args) {
  // Unlike the groups made by `nested`, this function sets no subcommand requirement on `cmd`.
  // When none was chosen and the callback runs, `chosen` supplies the error.
  add_help_sub(cmd);

  CLI::App* create = add_sub(cmd, "create", "Create a human or agent identity");
  positional(create, "id", "<ID>", "Immutable identity id (slug: `[a-z0-9][a-z0-9-]{0,31}`)");
  kind_option(create, "`human` or `agent`", true);
  option(create, "--display-name", "<DISPLAY_NAME>");
  option(create, "--owner", "<OWNER>", "Required when `--kind agent`: existing human identity id");
  json_flag(create);

  CLI::App* list = add_sub(cmd, "list", "List identities (hides disabled unless `--include-disabled`)");
  flag(list, "--include-disabled", "Include disabled identities (default: hide them)");
  kind_option(list, "Filter by kind", false);
  json_flag(list);

  define_id_json(add_sub(cmd, "show", "Show one identity"));

  CLI::App* rename = add_sub(cmd, "rename", "Rename display name (id is immutable)");
  positional(rename, "id", "<ID>");
  option(rename, "--display-name", "<DISPLAY_NAME>", {}, true);
  json_flag(rename);

  CLI::App* set_person = add_sub(cmd, "set-person",
                                 "Set professional person dossier (`--stdin` JSON body = PersonProfile). Merges with "
                                 "existing; empty strings clear optional text fields when `--replace` is set. Used by "
                                 "the app Person tab + single-user wizard");
  positional(set_person, "id", "<ID>");
  option(set_person, "--display-name", "<DISPLAY_NAME>", "Optional display name update in the same write");
  option(set_person, "--role", "<ROLE>", "Optional role / job title string on the identity root (legacy field)");
  flag(set_person, "--stdin", "Read PersonProfile JSON from stdin (required)");
  flag(set_person, "--replace", "Replace the whole person block (default: deep-merge non-empty fields)");
  json_flag(set_person);

  define_id_json(add_sub(cmd, "disable", "Soft-disable an identity"));
  define_id_json(add_sub(cmd, "enable", "Re-enable a disabled identity"));

  CLI::App* set_owner = add_sub(cmd, "set-owner", "Set or change the human owner of an agent identity");
  positional(set_owner, "id", "<ID>", "Agent identity id");
  option(set_owner, "--owner", "<OWNER>", "Human identity id that owns this agent", true);
  json_flag(set_owner);

  CLI::App* psa = add_sub(cmd, "set-psa-member", "Link a ConnectWise PSA member to this identity (directory attribution)");
  positional(psa, "id", "<ID>", "Identity id");
  // The one required number in the tree. A negative id has to be written `--member-id=-5`, because
  // the check in `option` refuses the form with a space.
  i64_option(psa, "--member-id", "<MEMBER_ID>", "ConnectWise member numeric id", true);
  option(psa, "--identifier", "<IDENTIFIER>", "CW member identifier string, optional UI cache");
  option(psa, "--name", "<NAME>", "Display name at link time (optional UI cache)");
  json_flag(psa);

  define_id_json(add_sub(cmd, "clear-psa-member", "Clear the PSA member link on this identity"));

  CLI::App* set_remote = add_sub(cmd, "set-remote-profile",
                                 "Pin the gateway-routable instance profile for this identity. Profile must exist, be "
                                 "kind=instance, and bind this identity_id");
  positional(set_remote, "id", "<ID>", "Identity id that receives the remote pin");
  option(set_remote, "--profile", "<PROFILE>", "Instance profile id to pin (must belong to this identity)", true);
  json_flag(set_remote);

  define_id_json(add_sub(cmd, "clear-remote-profile", "Clear the gateway remote profile pin on this identity"));

  CLI::App* reassign = add_sub(cmd, "reassign-profile",
                               "Move a child instance profile to another active identity. Keychain stays "
                               "profile-scoped (same profile id; no secret moves)");
  positional(reassign, "profile_id", "<PROFILE_ID>", "Child instance profile id to rebind");
  option(reassign, "--to", "<TO>", "Target identity id (must exist and be active)", true);
  json_flag(reassign);

  CLI::App* del = add_sub(cmd, "delete", "Delete an identity TOML (does not cascade profiles)");
  positional(del, "id", "<ID>");
  flag(del, "--yes");
  json_flag(del);

  define_oidc(cmd);
  define_local_token(cmd);
  define_local_auth(cmd);

  CLI::App* log = add_sub(cmd, "access-log", "Access audit: logins, IP, user-agent, MCP use for this identity (or all)");
  option(log, "--identity", "<IDENTITY>", "Filter to one identity id. Omit for install-wide recent events");
  option(log, "--event", "<EVENT>", "Optional event kind filter (`login_ok`, `login_fail`, `mcp_access`, …)");
  // `default_str` changes only what the help shows and adds no result, so `optional_i64` still
  // sees the option as absent and `read_access_log` supplies the 50.
  i64_option(log, "--limit", "<LIMIT>", "Page size (default 50, max 500)", false)->default_str("50");
  i64_option(log, "--offset", "<OFFSET>", "Page offset", false)->default_str("0");
  flag(log, "--summary", "Print summary counters for `--identity` instead of the raw event list");
  json_flag(log);

  CLI::App* ensure = add_sub(cmd, "ensure-remote",
                             "Ensure a gateway-routable composition exists (create/pin profile, localhost, reconcile "
                             "workers)");
  positional(ensure, "id", "<ID>");
  option(ensure, "--from", "<FROM>", "Optional template id to fork (default: full / developer / first template / blank)");
  json_flag(ensure);

  // The callback keeps the address of the command and a reference to `args`, and it runs later,
  // during the parse. Both must still exist then and must not have been moved.
  CLI::App* self = &cmd;
  cmd.callback([self, &args] {
    auto r = from_matches(*self);
    if (r) {
      args.command = std::move(*r);
    } else {
      // A read failure is stored instead of thrown, so the parse itself still succeeds and
      // `args.command` keeps its earlier value. Whoever uses `args` has to look at `read_error`
      // before the command.
      args.read_error = r.error().message;
    }
  });
}

Read<IdentityCommand> IdentityArgs::from_matches(const CLI::App& identity) {
  using C = IdentityCommand;
  auto sub = chosen(identity);
  if (!sub) return std::unexpected(sub.error());
  const CLI::App& m = **sub;
  // A reference into the command tree, not a copy; it stays valid for the whole chain of
  // comparisons because the tree is not changed while reading.
  const std::string& name = m.get_name();
  if (name == "create") return as<IdentityCreateArgs, C>(read_create(m));
  if (name == "list") return as<IdentityListArgs, C>(read_list(m));
  if (name == "show") return as<IdentityShowArgs, C>(read_id_args(m));
  if (name == "rename") return as<IdentityRenameArgs, C>(read_rename_args(m));
  if (name == "set-person") return as<IdentitySetPersonArgs, C>(read_set_person(m));
  if (name == "disable") return as<IdentityDisableArgs, C>(read_id_args(m));
  if (name == "enable") return as<IdentityEnableArgs, C>(read_id_args(m));
  if (name == "set-owner") return as<IdentitySetOwnerArgs, C>(read_set_owner(m));
  if (name == "set-psa-member") return as<IdentitySetPsaMemberArgs, C>(read_set_psa_member(m));
  if (name == "clear-psa-member") return as<IdentityClearPsaMemberArgs, C>(read_id_args(m));
  if (name == "set-remote-profile") return as<IdentitySetRemoteProfileArgs, C>(read_set_remote_profile(m));
  if (name == "clear-remote-profile") return as<IdentityClearRemoteProfileArgs, C>(read_id_args(m));
  if (name == "reassign-profile") return as<IdentityReassignProfileArgs, C>(read_reassign(m));
  if (name == "delete") return as<IdentityDeleteArgs, C>(read_delete_args(m));
  // Groups are read in two levels. For `oidc add` this branch matches `oidc`, `read_oidc` matches
  // `add`, and the result is an `IdentityCommand` holding `IdentityOidcArgs`, which in turn holds
  // the `IdentityOidcAddArgs`. An inner error is returned as it is.
  if (name == "oidc") {
    auto r = read_oidc(m);
    if (!r) return std::unexpected(r.error());
    return C{IdentityOidcArgs{std::move(*r)}};
  }
  if (name == "local-token") {
    auto r = read_local_token(m);
    if (!r) return std::unexpected(r.error());
    return C{IdentityLocalTokenArgs{std::move(*r)}};
  }
  if (name == "local-auth") {
    auto r = read_local_auth(m);
    if (!r) return std::unexpected(r.error());
    // The inner variant is wrapped in the group's own record, so the outer variant has one
    // alternative for the whole group rather than one for each of its subcommands.
    return C{IdentityLocalAuthArgs{std::move(*r)}};
  }
  if (name == "access-log") return as<IdentityAccessLogArgs, C>(read_access_log(m));
  if (name == "ensure-remote") return as<IdentityEnsureRemoteArgs, C>(read_ensure_remote(m));
  return std::unexpected(unrecognized(name));
}

}  // namespace quillmere::host::cli
