/*
 * Builds the CLI11 command tree for `approval` and the options of `approvals`, `approve` and
 * `deny`. Nothing is executed here: options are bound straight to fields of the argument structs,
 * and small callbacks record which subcommand was parsed, so the caller defines the tree, parses,
 * and then reads the structs. The bindings are references, so the structs must stay in place and
 * outlive the parse. Most option values are stored as plain text without a check of their meaning.
 */
#include "host/approval/cli/approval_args.hpp"

#include <CLI/CLI.hpp>

namespace quillmere::host::approval::cli {

namespace {

using Sub = ApprovalCommand::Sub;

// CLI11 takes its names and help as std::string, and a string_view does not convert to one
// implicitly.
std::string s(std::string_view v) { return std::string(v); }

// Each subcommand gets its help flag set again, so that all those made here show the same short
// text instead of the one CLI11 supplies. The returned pointer belongs to the parent, so callers
// must not delete it.
CLI::App* sub(CLI::App& parent, std::string_view word, std::string_view help) {
  CLI::App* cmd = parent.add_subcommand(s(word), s(help));
  cmd->set_help_flag("-h,--help", "Print help");
  return cmd;
}

// A subcommand that selects `which` when it is parsed.
CLI::App* choose(CLI::App& parent, std::string_view word, std::string_view help, ApprovalCommand& args, Sub which) {
  CLI::App* cmd = sub(parent, word, help);
  // Runs only if this subcommand was really parsed, so defining all of them leaves args.sub
  // untouched. The lambda holds args by reference and which by value: args has to live until
  // parsing is over, while the enumerator is safely copied.
  cmd->callback([&args, which] { args.sub = which; });
  return cmd;
}

// Without a help argument the flag gets the shared JSON text; an empty one leaves it without a
// description, as for grants, pair and devices. The flag belongs to the command it is added to, so
// the groups with nested commands define it on each leaf that uses it.
void json_flag(CLI::App& cmd, bool& out, std::string_view help = host::cli::kJsonHelp) {
  auto* opt = cmd.add_flag("--json", out);
  if (!help.empty()) opt->description(s(help));
}

// The field stays empty unless the option is given, which lets later code tell "not given" from an
// empty value. The value word replaces the type text CLI11 would print in the help. The option is
// returned so that a caller can attach further rules, as the hazard command does with excludes.
CLI::Option* opt_text(CLI::App& cmd, std::string_view name, std::optional<std::string>& out, std::string_view value,
                      std::string_view help) {
  return cmd.add_option(s(name), out, s(help))->option_text(s(value));
}

// The help texts below are split over adjacent literals, which the compiler joins with nothing
// between them. A piece that breaks between two words therefore needs its own trailing space, or
// the words run together in the output.
constexpr std::string_view kStatusHelp =
    "Show the resolved approval policy state and whether the sentinel is set. With `--profile`, show **effective** "
    "posture for that instance profile (global defaults + sparse overlay)";
constexpr std::string_view kConfigureHelp =
    "Record that approval is configured — sets the keychain sentinel so a later deleted/sync-mangled `approval.toml` "
    "fails closed instead of reopening to wide-open. Requires a present `approval.toml`; the Quillmere app calls this "
    "right after writing your policy. A `state = \"off\"` policy clears it instead";
constexpr std::string_view kResetHelp =
    "Clear the sentinel — the explicit reset ceremony. Afterwards an absent `approval.toml` returns to the wide-open "
    "default (state U) instead of failing closed. Use to repair a \"policy file missing\" lockout you accept";
constexpr std::string_view kEditHelp =
    "Write the approval policy AND couple the sentinel in one guarded ceremony — the write side of the user-owned "
    "security boundary (never via any MCP tool). Choose exactly one target posture: `--mode "
    "<strict|write_and_intense|intense_only>` (state C, with an optional `--provider "
    "<cli_confirm|app_dialog|os_biometric>`), `--off` (state X), or `--unconfigure` (state U). INTENSE dispatches "
    "require the security-tier provider (`os_biometric`); `cli_confirm`/`app_dialog` are convenience-only. Refuses to "
    "clobber a policy changed since it was read (compare-and-swap), and classifies the change as tighten (free) or "
    "loosen (the security-sensitive direction). A loosen ALWAYS asks for the security-tier `os_biometric` ceremony "
    "first. If that ceremony cannot run (no usable helper), a loosen that keeps approval on with the `cli_confirm` or "
    "`app_dialog` provider named by `--provider` (the recovery from a lost biometric method; install-wide it needs "
    "`--mode` too) is applied with a warning; every other loosen is REFUSED, never silently applied";
constexpr std::string_view kHazardHelp =
    "Inspect or clear the **hazard latch**. After a WRITE/INTENSE action is cancelled with an UNKNOWN outcome (it may "
    "have applied vendor-side), a retry is blocked until an operator verifies the vendor state and clears the latch "
    "here — the out-of-band clear ceremony (never reachable from any MCP tool)";
constexpr std::string_view kOverrideHelp =
    "Manage **per-action gating overrides**: tighten a normally-free action or loosen a normally-gated one, per "
    "`\"<plugin>:<action>\"` key (legacy parity). Requires state C. Tightening is free; loosening completes the "
    "security-tier confirm ceremony (`--confirm`, fail-closed without the biometric helper). Never reachable from any "
    "MCP tool";
constexpr std::string_view kActionsHelp =
    "**Enumerate every installed action** with its manifest description, risk class, and default + effective gating "
    "— the read-only browse catalog for the Quillmere app's \"Per-action overrides\" tab (so the operator can search "
    "all actions before adding an override). Pure enumeration: reads the signed manifests "
    "(name/description/risk_class, never fabricated) + the resolved approval policy, mutates NOTHING. FORBIDDEN "
    "actions are never listed (never exposed). Rows are sorted by plugin then action";
constexpr std::string_view kRequestsHelp =
    "**List the approval requests the AI has made** — the PENDING queue (awaiting a human decision) and the HISTORY "
    "of past requests (the gated calls) — each with a neophyte-readable one-line summary of what the AI asked to do, "
    "plus the request's parameters (secrets redacted) for a detail view. This is the feed for the Quillmere app's "
    "Approvals screen. Read-only: reads the spool, the local call journal, and the installed manifests; mutates "
    "NOTHING and never surfaces a secret. History = the GATED calls only (the ones that required a human decision), "
    "newest first";
constexpr std::string_view kTestHelp =
    "**Smoke-test one approval provider** without changing policy — runs a clearly-labeled one-shot ceremony (`SMOKE "
    "TEST — not a real action`) so the operator can verify Touch ID / Quillmere UI / terminal confirm works before "
    "selecting it as the active method. Never reachable over MCP";
constexpr std::string_view kPairHelp = "Mint a short-lived pairing code + QR for a profile (mobile app)";
constexpr std::string_view kAppServeHelp = "Serve the mobile APP HTTP surface (`/v1/app/*`) for pairing + verdicts";
constexpr std::string_view kDevicesHelp = "List or revoke paired mobile devices";
constexpr std::string_view kGrantsHelp =
    "**List active session grants + recent grant auto-approvals**. A session grant lets a device-signed capability "
    "auto-approve a bounded number of matching calls with NO per-call ceremony, so the operator needs a desktop "
    "reader for \"what is armed\" and \"which calls rode a grant\". Shows each active grant with the host-derived risk "
    "class/label of its tools (the signed terms carry neither) and the tail of the auto-approval audit log. "
    "Read-only, zero-PII; never MCP-mutable";
constexpr std::string_view kRemoteWriteHelp =
    "Remote WRITE posture (`remote_write` in approval.toml) — `off` (default) or `propose` (allow remote propose-only "
    "WRITE/INTENSE after iPhone enrollment). Managed here so CLI/TUI share one ceremony; never MCP-mutable";
constexpr std::string_view kLearnedHelp =
    "**Learned durable policies** — list / remember / revoke per identity. Operator-only; never MCP-mutable.";
constexpr std::string_view kQuietHelp =
    "**Timed quiet / do-not-bother** window — arm for N minutes (optionally scoped to one tool), list active, or "
    "clear. Auto-resumes after expiry";
constexpr std::string_view kRateHelp =
    "**AI advisory rating** of a pending/hypothetical request via an installed agentic client CLI (Claude / Grok / "
    "Codex). Advisory only: never approves and never writes a policy";
constexpr std::string_view kOverlayHelp =
    "Inspect or clear a **per-user approval overlay** (`approval/overlays/<profile>.toml`). `show` is read-only; "
    "`clear` removes the whole overlay or one field, and is NOT automatically free — clearing a field that was "
    "TIGHTER than the install default loosens that user's effective posture, so it completes the same security-tier "
    "ceremony. Never MCP-mutable";

// The profile id is taken as text, without a check that such a profile exists. When it is left out
// the field stays empty, which stands for the install-wide view and is not replaced by a default
// id here.
void define_status(CLI::App& parent, ApprovalCommand& args) {
  CLI::App* cmd = choose(parent, "status", kStatusHelp, args, Sub::status);
  opt_text(*cmd, "--profile", args.status.profile, "<PROFILE>",
           "Instance profile id: report **effective** policy (global + overlay). Omit for install-global defaults "
           "only");
  json_flag(*cmd, args.status.json);
}

void define_edit(CLI::App& parent, ApprovalCommand& args) {
  CLI::App* cmd = choose(parent, "edit", kEditHelp, args, Sub::edit);
  EditArgs& e = args.edit;
  // Mode and provider are free text to the parser: `--mode foo` parses, and so does a provider
  // without a mode. Only the help states the permitted words and combinations, so the code that
  // reads EditArgs receives whatever was typed.
  opt_text(*cmd, "--mode", e.mode, "<MODE>", "State C: the global mode (`strict` | `write_and_intense` | `intense_only`)");
  opt_text(*cmd, "--provider", e.provider, "<PROVIDER>",
           "The single active provider (`cli_confirm` | `app_dialog` | `os_biometric` | `mobile_app`) — only with "
           "`--mode`. INTENSE requires a security-tier provider (`os_biometric` or `mobile_app`)");
  // Neither this flag nor --unconfigure excludes the other or --mode at this level, so EditArgs
  // can arrive with several targets set at once.
  cmd->add_flag("--off", e.off, "State X: explicit off (approval disabled by your choice)");
  cmd->add_flag("--unconfigure", e.unconfigure, "State U: remove the policy entirely (return to the unconfigured default)");
  // The option has to stay defined for callers that still pass it: CLI11 rejects an option it does
  // not know, so removing this line would make their whole command line fail.
  cmd->add_flag("--confirm", e.confirm,
                "Legacy opt-in to the native OS confirmation (Touch ID / Windows Hello, the `os_biometric` "
                "security-tier provider) before a LOOSENING change. **The ceremony is unconditional**, so this flag no "
                "longer changes behavior: every loosening runs it, with or without the flag, and a ceremony that "
                "cannot run REFUSES the edit (except the recovery to `cli_confirm`/`app_dialog`, applied with a "
                "warning). Still accepted (and still passed by the app / TUI allowlist, which "
                "requires it on every `approval edit`) so the argv contract is unchanged. Fail-closed: no confirmation "
                "⇒ nothing is written. Tightening changes are unaffected (fail-safe direction)");
  json_flag(*cmd, e.json);
  // Bound as text and not as a flag because there are three cases to carry: not given, `true` and
  // `false`. A plain flag could not tell "leave it alone" from "turn it off". The word itself is
  // not checked here.
  opt_text(*cmd, "--allow-desktop-for-intense", e.allow_desktop_for_intense, "<BOOL>",
           "Allow Quillmere Desktop (`app_dialog`) to approve INTENSE actions (all gated actions under strict/high "
           "levels), not only biometric / Mobile. Mutually exclusive with mode/off/unconfigure when used alone "
           "(toggle-only write). Pass `true` or `false`");
  // When given, it moves the write from the install policy to one user's overlay. The parser does
  // not tie it to the other options, so --off together with --profile also reaches EditArgs.
  opt_text(*cmd, "--profile", e.profile, "<PROFILE>",
           "Instance profile id: write a **sparse overlay** for this cell instead of the global `approval.toml`. Only "
           "`--mode` / `--provider` are valid with `--profile` (not `--off` / `--unconfigure`)");
}

// A group of two leaves. Two callbacks run for `approval hazard list`: the one from choose sets
// args.sub and the leaf's own sets h.sub. They write different fields, so their order does not
// matter.
void define_hazard(CLI::App& parent, ApprovalCommand& args) {
  CLI::App* cmd = choose(parent, "hazard", kHazardHelp, args, Sub::hazard);
  // Exactly one leaf must follow, so a bare `approval hazard` is a parse error and later code does
  // not meet a hazard command without a chosen leaf.
  cmd->require_subcommand(1);
  HazardArgs& h = args.hazard;
  CLI::App* list = sub(*cmd, "list", "List every armed hazard (tool + risk class + effect digest + when armed)");
  list->callback([&h] { h.sub = HazardArgs::Sub::list; });
  json_flag(*list, h.list.json);
  CLI::App* clear = sub(*cmd, "clear",
                        "Clear armed hazards — the explicit operator ceremony. Choose exactly one of `--tool <name>` "
                        "(clear every hazard for that tool) or `--all`");
  clear->callback([&h] { h.sub = HazardArgs::Sub::clear; });
  auto* tool = opt_text(*clear, "--tool", h.clear.tool, "<TOOL>", "Clear every armed hazard for this exact tool");
  auto* all = clear->add_flag("--all", h.clear.all, "Clear ALL armed hazards");
  // The exclusion works in both directions, so `--tool x --all` is rejected in either order. It
  // does not demand that one of them is present: a bare `hazard clear` still parses, with no tool
  // and without --all.
  tool->excludes(all);
  json_flag(*clear, h.clear.json);
}

// Shared helper for a required true/false value. The member check runs before the function, so the
// lambda only ever sees "true" or "false" and comparing with "true" is enough. The match is exact:
// `--gated True` or `--gated 1` is a parse error, not a silent false.
void gated_value(CLI::App& cmd, bool& out) {
  cmd.add_option_function<std::string>(
         "--gated", [&out](const std::string& v) { out = v == "true"; },
         "Whether the action is gated: `--gated true` = prompt, `--gated false` = auto-approve. Takes an explicit "
         "value (not a bare flag) so the direction is unambiguous and the tighten/loosen classification is exact")
      ->required()
      ->option_text("<GATED>")
      ->check(CLI::IsMember({"true", "false"}));
}

// Each of the three leaves fills its own record (o.set, o.clear, o.list), so the fields of one are
// not touched by another, and o.sub tells which record to read. The options that set and clear
// share are defined twice for that reason.
void define_override(CLI::App& parent, ApprovalCommand& args) {
  CLI::App* cmd = choose(parent, "override", kOverrideHelp, args, Sub::override_rows);
  cmd->require_subcommand(1);
  OverrideArgs& o = args.override_rows;

  CLI::App* set = sub(*cmd, "set",
                      "Set the `gated` bool on an action's row (`<plugin:action> --gated <bool>`). Tightening (making a "
                      "free action prompt, or re-gating) is free; loosening (making a gated action free) needs "
                      "`--confirm` (a security-tier gesture). With `--profile <id>` the row is written to that user's "
                      "sparse overlay and wins entirely over the install row for that key");
  set->callback([&o] { o.sub = OverrideArgs::Sub::set; });
  // A name without dashes makes this a positional argument: `approval override set
  // psa:psa_ticket_reply --gated true`. The key is stored as typed; nothing here splits it or
  // checks for the colon.
  set->add_option("key", o.set.key, "The `\"<plugin>:<action>\"` key (e.g. `psa:psa_ticket_reply`)")
      ->required()
      ->option_text("KEY");
  // Required only for set. CLI11 enforces required options just for subcommands that were parsed,
  // so `override list` runs without it.
  gated_value(*set, o.set.gated);
  set->add_flag("--confirm", o.set.confirm,
                "Complete the `os_biometric` security-tier confirm before a LOOSENING write (fail-closed without the "
                "helper). Ignored for a tightening. The app passes it; the human-at-terminal path is refused for "
                "loosening without it");
  opt_text(*set, "--profile", o.set.profile, "<PROFILE>",
           "Instance profile id: write the row to that user's sparse overlay (`approval/overlays/<id>.toml`) instead "
           "of the install `approval.toml`");
  json_flag(*set, o.set.json);

  CLI::App* clear = sub(*cmd, "clear",
                        "Remove an action's override row, reverting to the class/mode default. Clearing a *tightening* "
                        "row (returning a gated action to free) is a loosening and needs `--confirm`; clearing a "
                        "loosening row is free");
  clear->callback([&o] { o.sub = OverrideArgs::Sub::clear; });
  clear->add_option("key", o.clear.key, "The `\"<plugin>:<action>\"` key to clear")->required()->option_text("KEY");
  // Optional for the parser, because whether clearing a row loosens anything depends on the row
  // and on the policy, neither of which is known while arguments are read.
  clear->add_flag("--confirm", o.clear.confirm,
                  "Complete the security-tier confirm if clearing this row is a LOOSENING");
  opt_text(*clear, "--profile", o.clear.profile, "<PROFILE>",
           "Instance profile id: clear the row from that user's sparse overlay (the install row, if any, then applies "
           "again)");
  json_flag(*clear, o.clear.json);

  CLI::App* list = sub(*cmd, "list",
                       "List every override row (key, effective gating, source, provenance). With `--profile <id>`, "
                       "the MERGED view for that user (overlay over install rows), each row marked `global` or "
                       "`overlay`");
  // The only leaf of this group without a key, since it reports all rows; the profile switches it
  // from the install rows to the merged view.
  list->callback([&o] { o.sub = OverrideArgs::Sub::list; });
  opt_text(*list, "--profile", o.list.profile, "<PROFILE>",
           "Instance profile id: list the MERGED rows for that user with per-row provenance (`overlay` wins over "
           "`global`). Omit for the install rows");
  json_flag(*list, o.list.json);
}

// The pending-only flag and the limit may be given together; the parser accepts both and leaves it
// to the command to ignore the limit.
void define_requests(CLI::App& parent, ApprovalCommand& args) {
  CLI::App* cmd = choose(parent, "requests", kRequestsHelp, args, Sub::requests);
  RequestsArgs& r = args.requests;
  json_flag(*cmd, r.json, "Emit the machine-readable JSON feed (what the Quillmere app consumes)");
  // default_str only sets the text that CLI11 keeps for the default; it does not write to the
  // field. Without `--limit` the value used is the one r.limit already holds, so a new default
  // must change the field's initial value, this text and the help together.
  cmd->add_option("--limit", r.limit,
                  "Max HISTORY rows — the gated calls, newest first (default 50). A gated call is one that crossed "
                  "the approval policy and needed a human decision; that is what \"approvals history\" means. Ignored "
                  "with `--pending-only`")
      ->option_text("<LIMIT>")
      ->default_str("50");
  cmd->add_flag("--pending-only", r.pending_only, "Only the pending queue; skip the historical (gated-call) section");
  // Left empty when not given, which means no filter. An identity that was given but is unknown is
  // a different case, and it can be told apart only because the field is optional.
  opt_text(*cmd, "--identity", r.identity, "<IDENTITY>",
           "Restrict pending/history to instance profiles bound to this identity. Fail-closed if the identity is "
           "missing. History uses journal `profile_id` (pre-v3 rows with NULL are excluded). Pending entries on the "
           "local cli_confirm spool have no profile_id, so under an active identity filter they are fail-closed "
           "excluded");
  // Accepted without `--identity` as well; the parser does not link the two options.
  cmd->add_flag("--include-owned-agents", r.include_owned_agents,
                "With `--identity` on a human: also include profiles of agent identities this human owns. No-op for "
                "agent identities");
}

void define_grants(CLI::App& parent, ApprovalCommand& args) {
  CLI::App* cmd = choose(parent, "grants", kGrantsHelp, args, Sub::grants);
  // As with the requests limit, the 20 here is text only: the real default is whatever
  // args.grants.limit holds before parsing.
  cmd->add_option("--limit", args.grants.limit,
                  "How many recent grant auto-approvals to show (newest first). Default 20")
      ->option_text("<LIMIT>")
      ->default_str("20");
  json_flag(*cmd, args.grants.json, "");
}

// The provider is required here, unlike in edit, so there is no silent choice of a provider to
// exercise. Its name is still plain text, and an unknown one gets past the parser.
void define_test(CLI::App& parent, ApprovalCommand& args) {
  CLI::App* cmd = choose(parent, "test", kTestHelp, args, Sub::test);
  ApprovalTestArgs& t = args.test;
  cmd->add_option("--provider", t.provider,
                  "Provider to exercise: `cli_confirm` | `app_dialog` | `os_biometric` | `mobile_app`")
      ->required()
      ->option_text("<PROVIDER>");
  // The default profile named in the help is not looked up here. The field stays empty, so finding
  // it is left to the code that runs the test.
  opt_text(*cmd, "--profile", t.profile, "<PROFILE>",
           "Profile id for `mobile_app` (must match a paired device). Defaults to `settings.toml` `default_profile` "
           "(not the literal id \"default\")");
  // The 90 is again only the text of the default. The number that counts without the option is the
  // initial value of t.timeout_secs, so both must be kept equal.
  cmd->add_option("--timeout-secs", t.timeout_secs,
                  "Ceremony deadline in seconds (default 90). The app uses a shorter value for mobile_app so a "
                  "missing phone does not freeze the UI for a minute and a half")
      ->option_text("<TIMEOUT_SECS>")
      ->default_str("90");
  json_flag(*cmd, t.json, "Emit machine-readable JSON (app Approver tab \"Test\" button)");
}

// Binds a new device to one profile, so `--profile` is required and is the only option the parser
// insists on. The others refine the code and its QR and may be left out.
void define_pair(CLI::App& parent, ApprovalCommand& args) {
  CLI::App* cmd = choose(parent, "pair", kPairHelp, args, Sub::pair);
  ApprovalPairArgs& p = args.pair;
  cmd->add_option("--profile", p.profile, "Profile id to bind the device to (1 device record = 1 profile)")
      ->required()
      ->option_text("<PROFILE>");
  // The address named in the help is not filled in here: without the option p.base_url stays empty
  // and the default has to come from the code that makes the code and QR.
  opt_text(*cmd, "--base-url", p.base_url, "<BASE_URL>",
           "Public HTTPS base URL of the APP surface (for the QR). Defaults to `http://127.0.0.1:8744` for local "
           "dogfood");
  // The pin is stored as typed, with no check of its form. It and `--auto-spki` do not exclude
  // each other, so both can arrive set.
  opt_text(*cmd, "--spki-pin", p.spki_pin, "<SPKI_PIN>",
           "Optional SPKI pin to embed in the QR (`base64url(sha256(SPKI_DER))`). Product default is **TOFU** (no pin "
           "in the QR): the iPhone captures the leaf SPKI on first HTTPS contact and stores it per host. Use this flag "
           "only for lab overrides (self-signed / forced pin). Multi-tenant client installs must not rely on "
           "host-probed pins in the QR (cert/CA/CDN vary)");
  cmd->add_flag("--auto-spki", p.auto_spki,
                "Lab-only: auto-probe HTTPS leaf SPKI and embed it in the QR (P-256 only; RSA leaves still omit the "
                "pin and fall back to TOFU). Not the product default — prefer explicit `--spki-pin` or TOFU");
  // Admin is a flag of its own, so there is no role text that could be misspelled or carry a
  // further role; a pairing command that does not mention it leaves p.admin at its initial value.
  cmd->add_flag("--admin", p.admin,
                "Fix the device's role to `admin` at pairing. Never a `--role admin` string flag: this is the only "
                "place the admin role is granted, and it is a deliberate boolean operator choice, not something the "
                "app or MCP can request");
  json_flag(*cmd, p.json, "");
}

// The list filter and the id to revoke are kept in separate records, chosen by d.sub, so a
// `--profile` given to list can never be mistaken for part of a revocation.
void define_devices(CLI::App& parent, ApprovalCommand& args) {
  CLI::App* cmd = choose(parent, "devices", kDevicesHelp, args, Sub::devices);
  cmd->require_subcommand(1);
  ApprovalDevicesArgs& d = args.devices;
  CLI::App* list = sub(*cmd, "list", "List paired mobile devices (optionally filter by profile)");
  list->callback([&d] { d.sub = ApprovalDevicesArgs::Sub::list; });
  // This option, like `--device` below, has no description, so the help shows just its name and
  // the value word.
  list->add_option("--profile", d.list.profile)->option_text("<PROFILE>");
  json_flag(*list, d.list.json, "");
  CLI::App* revoke = sub(*cmd, "revoke", "Revoke a device id (`dev_…`)");
  revoke->callback([&d] { d.sub = ApprovalDevicesArgs::Sub::revoke; });
  // Required, so `devices revoke` without an id ends as a parse error instead of reaching the
  // command with nothing to revoke.
  revoke->add_option("--device", d.revoke.device)->required()->option_text("<DEVICE>");
  json_flag(*revoke, d.revoke.json, "");
}

// Showing and clearing both name a profile, but each stores it in its own record. Unlike hazard
// clear, a clear here has no option for all profiles: it works on the one overlay that the
// required `--profile` names.
void define_overlay(CLI::App& parent, ApprovalCommand& args) {
  CLI::App* cmd = choose(parent, "overlay", kOverlayHelp, args, Sub::overlay);
  cmd->require_subcommand(1);
  OverlayArgs& o = args.overlay;
  CLI::App* show = sub(*cmd, "show",
                       "Print the sparse overlay, the resulting effective posture, the overlay path, and whether the "
                       "file is corrupt (fail-closed for that user). Read-only; works even for a profile that no "
                       "longer exists, so a stale overlay can be inspected and then cleared (the repair path)");
  show->callback([&o] { o.sub = OverlayArgs::Sub::show; });
  define_profile_args(*show, o.show, "Instance profile id whose overlay is shown");
  CLI::App* clear = sub(*cmd, "clear",
                        "Remove the whole overlay (full inherit) or one field. Clearing a field that was tighter than "
                        "the install default is a LOOSENING and completes the security-tier ceremony first; "
                        "tighten-or-equal is free");
  clear->callback([&o] { o.sub = OverlayArgs::Sub::clear; });
  clear->add_option("--profile", o.clear.profile, "Instance profile id whose overlay is cleared")
      ->required()
      ->option_text("<PROFILE>");
  // An absent field means the whole overlay, so the difference between "empty" and "not given"
  // matters here. A single action is addressed with its key behind a prefix, as in
  // `actions.psa:psa_ticket_reply`; the text is passed on unsplit and unchecked.
  opt_text(*clear, "--field", o.clear.field, "<FIELD>",
           "Clear ONE field instead of the whole overlay: `mode` | `provider` | `remote_write` | "
           "`allow_desktop_for_intense` | `actions.<plugin:action>`");
  // Not marked as required, so a clear without it still parses with the flag unset, and turning it
  // down is a matter for the command itself.
  clear->add_flag("--confirm", o.clear.confirm, "Operator-presence gate (required for any clear)");
  json_flag(*clear, o.clear.json);
}

}  // namespace

// The reverse of the words given to choose: it turns the parsed enumerator back into what the user
// typed. The two lists are kept by hand and must agree; several words differ from their
// enumerators, such as override_rows for "override" and app_serve for "app-serve", so the names
// cannot simply be reused.
std::string_view approval_word(ApprovalCommand::Sub which) {
  switch (which) {
    // No subcommand was selected, so there is no word to give back.
    case Sub::none: return "";
    case Sub::status: return "status";
    case Sub::configure: return "configure";
    case Sub::reset: return "reset";
    case Sub::edit: return "edit";
    case Sub::hazard: return "hazard";
    case Sub::override_rows: return "override";
    case Sub::actions: return "actions";
    case Sub::requests: return "requests";
    case Sub::test: return "test";
    case Sub::pair: return "pair";
    case Sub::app_serve: return "app-serve";
    case Sub::devices: return "devices";
    case Sub::grants: return "grants";
    case Sub::remote_write: return "remote-write";
    case Sub::learned_policy: return "learned-policy";
    case Sub::quiet: return "quiet";
    case Sub::rate: return "rate";
    case Sub::overlay: return "overlay";
  }
  // The switch has no default, which lets a compiler warn when a new enumerator is not handled.
  // This line covers a value outside the enumeration.
  return "";
}

// Adding a subcommand takes a help text, a call here with its own Sub value, and a line in
// approval_word. The order of the calls is the order in which CLI11 lists the commands in the
// help. Exactly one subcommand is demanded, so a bare `approval` is a parse error.
void define_approval(CLI::App& cmd, ApprovalCommand& args) {
  cmd.require_subcommand(1);
  define_status(cmd, args);
  // Commands whose only option is `--json` are defined in place: choose returns the new command,
  // which the parent owns, and the flag is added to it directly.
  json_flag(*choose(cmd, "configure", kConfigureHelp, args, Sub::configure), args.configure.json);
  json_flag(*choose(cmd, "reset", kResetHelp, args, Sub::reset), args.reset.json);
  define_edit(cmd, args);
  define_hazard(cmd, args);
  define_override(cmd, args);
  json_flag(*choose(cmd, "actions", kActionsHelp, args, Sub::actions), args.actions.json);
  define_requests(cmd, args);
  define_test(cmd, args);
  define_pair(cmd, args);
  // For this command and the four with their own define functions below, only the word, the help
  // and the selection are set here; their options are added by a function declared elsewhere, into
  // the matching part of args.
  approval::cli::approval_cli::define_app_serve(*choose(cmd, "app-serve", kAppServeHelp, args, Sub::app_serve), args.app_serve);
  define_devices(cmd, args);
  define_grants(cmd, args);
  define_remote_write(*choose(cmd, "remote-write", kRemoteWriteHelp, args, Sub::remote_write), args.remote_write);
  define_learned_policy(*choose(cmd, "learned-policy", kLearnedHelp, args, Sub::learned_policy), args.learned_policy);
  define_quiet(*choose(cmd, "quiet", kQuietHelp, args, Sub::quiet), args.quiet);
  define_rate(*choose(cmd, "rate", kRateHelp, args, Sub::rate), args.rate);
  define_overlay(cmd, args);
}

namespace {

// Approve and deny take the same arguments and differ only in kind. The kind is written while the
// command is being defined, not when it is parsed, so the two must not share one DecideCommand:
// the definition made last would decide for both, and an approve could be read as a deny.
void define_decide(CLI::App& cmd, DecideCommand& args, DecideCommand::Kind kind) {
  args.kind = kind;
  // Taken exactly as typed, with no trimming or check, since the id is the nonce of the request
  // and must match it in full.
  cmd.add_option("id", args.decide.id, "The request id (nonce) exactly as shown by `quillmere approvals`")
      ->required()
      ->option_text("ID");
  cmd.add_option("--reason", args.decide.reason,
                 "Optional operator-facing reason (recorded on the verdict; most useful for a denial)")
      ->option_text("<REASON>");
  json_flag(cmd, args.decide.json);
}

}  // namespace

// Defines the options of the listing command, which has no id or reason and uses args.list instead
// of args.decide. Like define_decide it sets the kind at once, so it also needs a DecideCommand of
// its own. The command object is made by the caller, so its help flag is not set here.
void define_approvals(CLI::App& cmd, DecideCommand& args) {
  args.kind = DecideCommand::Kind::approvals;
  json_flag(cmd, args.list.json);
}
void define_approve(CLI::App& cmd, DecideCommand& args) { define_decide(cmd, args, DecideCommand::Kind::approve); }
void define_deny(CLI::App& cmd, DecideCommand& args) { define_decide(cmd, args, DecideCommand::Kind::deny); }

}  // namespace quillmere::host::cli
