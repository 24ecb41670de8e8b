// The "Registry channel" section: the registry endpoint plugin installs would
// use, who chose it, which key id signs that channel's plugins, whether this
// binary trusts that key id, and whether the channel is deployed at all.
#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/artifact_key.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "host/plugins/store/registry_client.hpp"

namespace quillmere::host::doctor::doctor_runtime {

namespace {

namespace rc = plugins::store::registry_client;

// A resolved registry choice and the key ids this binary trusts are combined into one report, from
// which the health flag, the message and the text or JSON output are all derived. The section
// function resolves the registry and gathers the trusted ids, then passes the finished report to
// the renderer. Whether a channel is deployed comes from the built-in channel table, not from a
// request made here. A channel without a pinned key id is kept apart from one whose id is not
// trusted: the first is an open question, the second a failure.
bool is_trusted(const std::vector<std::string>& trusted, std::string_view kid) {
  return std::find(trusted.begin(), trusted.end(), kid) != trusted.end();
}

// An absent value becomes an explicit null, so the JSON document keeps the same keys in every
// case.
boost::json::value text_or_null(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

}  // namespace

// Copies the resolution and adds what the channel table knows. No row is found for a custom base,
// and then the expected key id stays empty.
RegistryChannelReport registry_channel_report(const rc::RegistryResolution& resolution,
                                              std::vector<std::string> trusted_kids) {
  RegistryChannelReport r;
  r.trusted_kids = std::move(trusted_kids);
  r.base = resolution.base;
  r.refused_value = resolution.refused_value;
  r.settings_error = resolution.settings_error;
  r.source = std::string(rc::source_name(resolution.source));
  r.channel = resolution.channel;
  const rc::Channel* row = r.channel ? rc::find_channel(*r.channel) : nullptr;
  if (row) {
    // A row may itself pin no key id; the report then looks the same as for a custom base in this
    // respect.
    if (row->artifact_kid) r.expected_artifact_kid = std::string(*row->artifact_kid);
    r.deployed = row->deployed;
  } else {
    // A custom base is taken as deployed; a refused name resolved nothing.
    r.deployed = r.base.has_value();
  }
  return r;
}

// An unpinned key id does not make the channel unhealthy. A custom base therefore shows "status:"
// although its message says that verification cannot be asserted in advance. A settings error does
// not count against health either; it appears only in the message.
bool registry_channel_healthy(const RegistryChannelReport& r) {
  return r.base && r.deployed && (!r.expected_artifact_kid || is_trusted(r.trusted_kids, *r.expected_artifact_kid));
}

std::string registry_channel_message(const RegistryChannelReport& r) {
  // A refused name makes the remaining checks meaningless, so its message stands alone.
  if (r.refused_value) return rc::refused_channel_message(*r.refused_value);
  // Findings are collected rather than returned at the first one, so a channel that is both
  // undeployed and signed by an untrusted key id reports both, joined by "; ".
  std::vector<std::string> parts;
  if (r.settings_error)
    parts.push_back(fmt::format("the stored channel could NOT be read and was not applied ({})", *r.settings_error));
  if (!r.deployed && r.channel)
    parts.push_back(fmt::format(
        "channel '{}' had no router at the last probe ({}): the hostname resolves through the wildcard DNS, TLS "
        "completes against the edge's default certificate, and every path answers 404. It is not deployed",
        *r.channel, rc::kChannelsProbedOn));
  if (r.expected_artifact_kid && !is_trusted(r.trusted_kids, *r.expected_artifact_kid))
    parts.push_back(fmt::format(
        "TRUST-ROOT MISMATCH: this channel's plugins are signed by kid `{}` and this binary trusts {}. Every plugin "
        "fetched here would be refused at load and its tools would silently disappear. Install a host whose trust "
        "anchor covers that kid before switching",
        *r.expected_artifact_kid,
        r.trusted_kids.empty() ? std::string("NO artifact-signing kid at all") : backticked_kids(r.trusted_kids)));
  if (!r.expected_artifact_kid)
    parts.push_back(
        "this origin pins no artifact-signing kid statically, so whether its plugins verify here cannot be asserted "
        "in advance");
  // Reached with no findings only if a key id is pinned and trusted, which is what the OK text
  // claims.
  if (parts.empty())
    return fmt::format("OK - plugins come from {} and this binary trusts the kid that signs them", r.base.value_or(""));
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += "; ";
    joined += part;
  }
  return joined;
}

WriteResult render_registry_channel(const RegistryChannelReport& r, bool json, std::ostream& out) {
  const bool healthy = registry_channel_healthy(r);
  const std::string message = registry_channel_message(r);
  if (json) {
    boost::json::array channels;
    // Lists every known channel, not just the chosen one, each tested against the same trusted
    // ids, so a reader can see which channels this binary could switch to.
    for (const auto& row : rc::kChannels) {
      boost::json::object o;
      o["artifact_kid"] = row.artifact_kid ? boost::json::value(*row.artifact_kid) : boost::json::value(nullptr);
      o["base"] = row.endpoint;
      o["channel"] = row.name;
      o["deployed"] = row.deployed;
      o["trusted_by_this_build"] = row.artifact_kid ? boost::json::value(is_trusted(r.trusted_kids, *row.artifact_kid))
                                                    : boost::json::value(nullptr);
      channels.push_back(std::move(o));
    }
    boost::json::array trusted;
    for (const auto& kid : r.trusted_kids) trusted.push_back(boost::json::value(kid));
    boost::json::object doc;
    doc["base"] = text_or_null(r.base);
    // Three states: true or false when a key id is pinned, null when there is none to compare.
    doc["can_verify"] = r.expected_artifact_kid ? boost::json::value(is_trusted(r.trusted_kids, *r.expected_artifact_kid))
                                                : boost::json::value(nullptr);
    doc["channel"] = text_or_null(r.channel);
    doc["channels"] = std::move(channels);
    doc["deployed"] = r.deployed;
    // Published beside the deployed flag because that flag records a past probe and can be out of
    // date.
    doc["deployed_probed_on"] = rc::kChannelsProbedOn;
    doc["expected_artifact_kid"] = text_or_null(r.expected_artifact_kid);
    doc["healthy"] = healthy;
    doc["message"] = message;
    doc["refused_value"] = text_or_null(r.refused_value);
    doc["section"] = "registry_channel";
    doc["settings_error"] = text_or_null(r.settings_error);
    doc["source"] = r.source;
    doc["trusted_kids"] = std::move(trusted);
    write_json_line(out, doc);
    return finish_section(out);
  }
  write_title(out, "Registry channel");
  out << "base:      " << r.base.value_or("(none)") << "\n"
      << "channel:   " << r.channel.value_or("(custom)") << "\n"
      << "chosen by: " << r.source << "\n"
      << "signed by: " << r.expected_artifact_kid.value_or("(not pinned)") << "\n"
      << "accepted:  "
      << (r.trusted_kids.empty() ? std::string("(no artifact-signing kid)") : backticked_kids(r.trusted_kids)) << "\n"
      << (healthy ? "status:   " : "WARNING:  ") << " " << message << "\n";
  return finish_section(out);
}

WriteResult registry_channel_section(const fs::path& config_dir, bool json, std::ostream& out) {
  const auto resolution = rc::resolve_registry(config_dir, std::nullopt);
  const auto report = registry_channel_report(resolution, trusted_kid_names(artifact_key::trusted_artifact_keys()));
  return render_registry_channel(report, json, out);
}

}  // namespace quillmere::host::doctor::doctor_runtime
