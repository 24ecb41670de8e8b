/*
 * Runs a live check of one plugin's stored settings and turns whatever happens into a
 * `ConfigTestOutcome`, which is then printed and mapped to an exit code. `run_connection_test`
 * resolves the profile and checks that it may run, awaits `test_plugin`, and hands the result to
 * `report_json`. `test_plugin` passes a series of gates before it starts the child in a loader of
 * its own, sends a single request, and masks the reply's texts before they reach `print_ok` or
 * `classify_failure`. An outcome with an `error_class` is a failure, and one without it is a
 * success.
 */
#include "host/plugins/config/plugin_config_test.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "host/artifact_key.hpp"
#include "host/command_hint.hpp"
#include "host/data_mode.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/plugins/loader/loader_io.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/profile/profile.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/store.hpp"
#include "host/version.hpp"

namespace quillmere::host::plugins::config::plugin_config_test {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The parameters are not in the order of the struct's fields, so the initializer below has to
// follow the struct. `authenticated` is false for every failure. `latency` stays empty for
// failures found before the plugin runs, and `reachable` is set only when the vendor itself
// answered.
ConfigTestOutcome failed(std::string cls, std::string message, std::optional<std::uint64_t> latency = std::nullopt,
                         bool reachable = false) {
  return ConfigTestOutcome{latency, std::move(message), std::move(cls), reachable, false};
}

// Accepts lower-case identifiers such as `vendor_rejected` and refuses an empty string, `HTTP` or
// `401`. `classify_failure` relies on this to tell a class word from ordinary prose that happens
// to contain a colon.
bool is_class_word(std::string_view s) {
  if (s.empty() || s.front() < 'a' || s.front() > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Shared by the two ways a plugin can lack a test: not listing the feature, or answering the
// request with `Unsupported`.
std::string no_test_message(std::string_view id) {
  std::string text = "'";
  text += id;
  text += "' does not support a connection test yet. There is no way to verify its credentials from the host until "
          "this plugin implements the `validate_config` capability.";
  return text;
}

}  // namespace

// Leaves `error_class` empty, which is what marks success for `report_json`. A null detail adds
// nothing, while `{"a":1}` gives `connection ok ({"a":1})`.
ConfigTestOutcome print_ok(std::uint64_t latency_ms, const json::value& detail) {
  ConfigTestOutcome o;
  o.latency_ms = latency_ms;
  o.message = detail.is_null() ? std::string("connection ok")
                               : "connection ok (" + common::canonical::to_canonical_json(detail) + ")";
  o.reachable = true;
  o.authenticated = true;
  return o;
}

// The class inside the message wins over the `error_class` argument. With `handler failed:
// vendor_rejected: denied (401)`, the wrapper prefix is cut, the lead `vendor_rejected` becomes
// the class, and `(401` turns the outcome into `credentials_rejected`. The text keeps its lead
// word, so the message ends in `vendor_rejected: denied (401)`.
ConfigTestOutcome classify_failure(std::string_view error_class, std::string_view message, std::uint64_t latency_ms) {
  std::string_view stripped = message;
  for (std::string_view prefix : {"unknown tool: ", "invalid arguments: ", "handler failed: ", "effect drift: "}) {
    if (stripped.starts_with(prefix)) {
      stripped.remove_prefix(prefix.size());
      // At most one wrapper prefix is removed; a second one stays in the text.
      break;
    }
  }
  std::string effective(error_class);
  if (auto sep = stripped.find(": "); sep != std::string_view::npos) {
    const auto lead = stripped.substr(0, sep);
    // Something must follow the separator: `timeout: ` with nothing after it keeps the class that
    // was passed in.
    if (is_class_word(lead) && sep + 2 < stripped.size()) effective = std::string(lead);
  }
  const std::string text(stripped);
  if (effective == "config_missing") return failed("config_missing", "not configured yet: " + text, latency_ms);
  if (effective == "vendor_unavailable") return failed("vendor_unavailable", "cannot reach vendor: " + text, latency_ms);
  if (effective == "vendor_rejected") {
    // The copy in lower case serves only the word search, so `Unauthorized` matches while the
    // message keeps its own spelling.
    const std::string lower = [&] {
      std::string l = text;
      std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return l;
    }();
    const bool auth = text.find("(401") != std::string::npos || text.find("(403") != std::string::npos ||
                      lower.find("unauthorized") != std::string::npos || lower.find("forbidden") != std::string::npos;
    if (auth) return failed("credentials_rejected", "credentials rejected (check keys): " + text, latency_ms, true);
    // Both rejected outcomes set `reachable`, because a vendor that refuses a request has answered
    // it.
    return failed("vendor_rejected", text, latency_ms, true);
  }
  // Any other class passes through unchanged, with its text and no added wording.
  return failed(effective, text, latency_ms);
}

// The two levels of the result differ: the error means the outcome could not be written, the bool
// tells whether the test failed. With `json` set, failures also go to `out`; in plain text they go
// to `err`.
std::expected<bool, common::IoError> report_json(std::string_view plugin_id, const ConfigTestOutcome& o, bool json,
                                                 std::ostream& out, std::ostream& err) {
  const bool failure = o.error_class.has_value();
  std::ostream* target = &out;
  if (json) {
    // The `json` parameter does not hide the namespace alias here, since a name before `::` is
    // looked up among namespaces and types only.
    json::object doc{{"authenticated", o.authenticated},
                     {"detail", o.message},
                     {"plugin", plugin_id},
                     {"reachable", o.reachable},
                     {"status", failure ? "error" : "ok"}};
    // The optional keys are left out when there is no value, rather than written as null.
    if (o.error_class) doc["error_class"] = *o.error_class;
    if (o.latency_ms) doc["latency_ms"] = *o.latency_ms;
    out << common::canonical::to_canonical_json(doc) << '\n';
  } else if (!failure) {
    out << "'" << plugin_id << "': " << o.message
        << (o.latency_ms ? " (" + std::to_string(*o.latency_ms) + " ms)" : std::string()) << '\n';
  } else {
    target = &err;
    err << "'" << plugin_id << "': " << o.message << '\n';
  }
  // Only the stream that was written to is flushed and checked; the flush brings out errors that
  // buffering would hide.
  target->flush();
  // `errno` may be 0 although the stream failed, so `EIO` stands in to keep the error from
  // carrying a success code.
  if (!*target) return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
  return failure;
}

// The gates run from the cheapest explanation to the start of the child, and each returns its own
// class without a latency. Failures after the start carry one.
boost::asio::awaitable<ConfigTestOutcome> test_plugin(fs::path config_dir, std::string plugin_id,
                                                      std::string profile_id) {
  const std::string id = plugin_id;
  const auto keys = artifact_key::trusted_artifact_keys();
  const fs::path store_root = plugins::store::store_root(config_dir);
  plugins::config::plugin_config::ProfileConfigCache source{profile_id, config_dir};
  source.reset();
  // Nothing of the profile's configuration outlives the test.
  struct Discard {
    plugins::config::plugin_config::ProfileConfigCache& source;
    // Runs on every `co_return` and also when the suspended coroutine is destroyed. `discard` is
    // declared after `source`, so it is destroyed first and its reference is still valid.
    ~Discard() { source.reset(); }
  } discard{source};

  // Asked before the selection so that a missing or disabled plugin gets its own class and a
  // command to run, not the general `not_loadable`.
  auto described = plugins::store::describe_plugin(store_root, id, keys);
  if (!described)
    co_return failed("not_installed", "No plugin '" + id + "' is installed. Run `" +
                                          command_in(config_dir, "plugin list") + "` to see what is.");
  if (!described->enabled)
    co_return failed("plugin_disabled", "Plugin '" + id + "' is disabled. Enable it first: `" +
                                            command_in(config_dir, "plugin enable " + shell_word(id)) + "`.");
  // The applied recall advisory decides here as at every other start: a
  // recalled version is never started with the profile's secrets.
  const auto blocks = plugins::store::recall::load_config_recall_state(config_dir).blocks;
  std::vector<plugins::store::SelectionNote> notes;
  const auto loadable = plugins::store::select_loadable(store_root, keys, blocks, &notes);
  // `entry` points into `loadable`, and its paths are passed by reference to the awaited spawn, so
  // `loadable` must stay alive and unchanged until then.
  auto entry = std::find_if(loadable.begin(), loadable.end(), [&](const auto& c) { return c.plugin_id == id; });
  if (entry == loadable.end())
    co_return failed("not_loadable", plugins::store::not_loadable_message(id, notes));
  // Read here for the tool list only; `spawn_plugin` verifies the manifest again for itself.
  auto manifest = plugins::store::verify_signed_manifest(entry->version_dir, keys);
  if (!manifest)
    co_return failed("manifest_verification_failed",
                     "The plugin's manifest no longer verifies: " + manifest.error().text() + ".");
  // The same condition makes `spawn_verified` start a plugin without its configuration. Testing it
  // anyway would report missing settings that are in fact stored.
  for (const auto& tool : manifest->tools)
    if (tool.risk_class == plugins::store::RiskClass::Intense && !tool.effect_plan_required)
      co_return failed("config_withheld",
                       "'" + id +
                           "' declares a non-plan-mandatory INTENSE (or FORBIDDEN) tool, so the host withholds vendor "
                           "config from the WHOLE plugin by design — this connection cannot be live-tested from the "
                           "host. Stored credentials are unaffected; only the config CHANNEL is withheld.");

  // The loader's child environment stays empty: the plugin gets nothing of
  // the host's environment but what every start adds. In the demo data mode
  // the plugin is started in that mode, which hands it no stored credential
  // (as every other start does): the test then says what the plugin answers
  // without them.
  plugins::loader::PluginLoader plugins(plugins::loader::kDefaultCallTimeout);
  // Must precede the spawn: `spawn_verified` looks for this variable in the loader's environment
  // and then skips reading the stored configuration.
  if (data_mode::resolve_data_mode(config_dir).mode == data_mode::DataMode::demo)
    plugins.with_env(plugins::loader::Env{{"QUILLMERE_DATA_MODE", "demo"}});
  // On success the plugin has answered the hello and describe requests and sits in the table under
  // its manifest id.
  auto started =
      co_await plugins::loader::spawn_plugin(plugins, entry->version_dir, entry->executable, HOST_VERSION, &source, keys);
  if (!started)
    co_return failed("plugin_load_failed", "Could not start '" + id + "' to test it: " + started.error().text() + ".");

  // Started after the spawn, so the latency leaves out hashing, process start and handshake.
  const auto clock_start = std::chrono::steady_clock::now();
  auto latency = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock_start).count());
  };
  // This shared pointer keeps the handle, and with it the child, alive after `remove_entry` has
  // dropped the table's reference.
  auto handle = plugins.lookup(id);
  if (!handle) co_return failed("plugin_error", "plugin not loaded: " + id, latency());
  // The features come from the plugin's hello reply. Checking them first avoids sending a request
  // the plugin never said it understands.
  if (std::find(handle->plugin_features.begin(), handle->plugin_features.end(), "validate_config") ==
      handle->plugin_features.end())
    co_return failed("no_test_available", no_test_message(id), latency());
  // The same admission rule as for tool calls; the slot lowers the in-flight count again when it
  // is destroyed.
  auto slot = plugins::loader::InFlightSlot::admit(handle, plugins.in_flight_cap);
  if (!slot)
    co_return failed("plugin_error", plugins::loader::LoaderError::plugin_busy(id, plugins.in_flight_cap).text(), latency());

  // The counter is shared by the whole process, so ids do not repeat. For plugin `demo` and number
  // 7 this gives `demo-vc-7`, where a tool call would be named `demo-7`.
  const std::string call_id = id + "-vc-" + std::to_string(plugins::loader::next_request_number());
  // Includes strings nested inside JSON secrets, and is empty when the plugin was started without
  // a call context.
  const auto secrets = handle->secret_values();
  plugins::loader::wire::ValidateConfigRequest req;
  req.call_id = call_id;
  req.ctx = handle->call_ctx;
  plugins::loader::FrameResult reply;
  reply = co_await plugins::loader::exchange(handle->io, plugins::loader::wire::PluginRequest(std::move(req)), call_id, handle->call_timeout);
  // One exchange per test: the plugin leaves the table, which ends it.
  plugins.remove_entry(id);

  if (!reply) {
    // Silence until the deadline counts as an unreachable vendor, not as a plugin fault. The text
    // is fixed, so it needs no masking.
    if (reply.error().kind == plugins::loader::LoaderError::Kind::Timeout)
      co_return failed("vendor_unavailable",
                       "cannot reach vendor (the plugin did not respond within the host's call deadline)", latency());
    co_return failed("plugin_error", plugins::loader::redact_error(reply.error(), secrets).text(), latency());
  }
  auto* vc = std::get_if<plugins::loader::wire::ValidateConfigResponse>(&*reply);
  // The null check must come first, because a reply of another type leaves `vc` null and the visit
  // dereferences it.
  const bool matches = vc != nullptr && std::visit([&](const auto& r) { return r.call_id == call_id; }, *vc);
  if (!matches) {
    auto e = plugins::loader::LoaderError::protocol("validate_config response desync: reply did not match call_id " + call_id +
                                           ": " + plugins::loader::wire::diagnostic(*reply));
    // The diagnostic describes what the plugin sent, so it is masked like the plugin's own errors.
    co_return failed("plugin_error", plugins::loader::redact_error(std::move(e), secrets).text(), latency());
  }
  if (auto* ok = std::get_if<plugins::loader::wire::ValidateConfigOk>(vc)) {
    json::value detail = ok->detail;
    // Masks the copy in place before `print_ok` builds the detail into the message.
    plugins::loader::redact_json_value(detail, secrets);
    co_return print_ok(latency(), detail);
  }
  if (std::holds_alternative<plugins::loader::wire::Unsupported>(*vc))
    co_return failed("no_test_available", no_test_message(id), latency());
  // `std::get` throws for any other alternative, so a new kind of reply needs its own branch above
  // this line.
  const auto& e = std::get<plugins::loader::wire::CheckErr>(*vc);
  // The plugin's own texts may quote what it was given.
  auto masked = plugins::loader::redact_error(plugins::loader::LoaderError::call_failed(e.class_, e.message, std::nullopt), secrets);
  // Classification works on the masked class and message, so the texts it composes are built from
  // masked parts only.
  co_return classify_failure(masked.call_class(), masked.message(), latency());
}

// `out` and `err` are references, so the caller must keep both streams alive until the coroutine
// finishes.
boost::asio::awaitable<std::expected<int, common::IoError>> run_connection_test(fs::path config_dir,
                                                                                std::string plugin_id,
                                                                                std::optional<std::string> profile,
                                                                                bool json, std::ostream& out,
                                                                                std::ostream& err) {
  auto resolved = profile::resolve_profile(profile, config_dir);
  if (!resolved) {
    err << resolved.error().selection_text() << '\n';
    err.flush();
    if (!err) co_return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
    co_return 2;
  }
  // The plugin starts with the profile's stored credentials: not for a
  // profile whose person is gone (deleted, created again under the id, an
  // agent owned by nobody), as `serve` and `plugin action` refuse it.
  if (auto gate = profile::check_runnable_for_operator(*resolved, config_dir); !gate) {
    if (json)
      out << json::serialize(json::object{{"error", gate.error().class_name()},
                                          {"message", gate.error().text()},
                                          {"plugin", plugin_id},
                                          {"status", "error"}})
          << '\n';
    else
      err << "Refused: " << gate.error().text() << ".\n";
    out.flush();
    err.flush();
    // Either stream may have been written above, so both are flushed and checked.
    if (!out || !err) co_return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
    co_return 2;
  }
  auto outcome = co_await test_plugin(config_dir, plugin_id, resolved->id);
  // This local hides the function `failed`. `!failed` means the report could not be written, while
  // `*failed` means the test itself did not pass.
  auto failed = report_json(plugin_id, outcome, json, out, err);
  if (!failed) co_return std::unexpected(failed.error());
  co_return *failed ? 1 : 0;
}

}  // namespace quillmere::host::plugins::config::plugin_config_test
