/*
 * Builds, words and masks the errors that the plugin loader passes around. Each factory fills one
 * flat struct through a shared helper, and the kind alone decides which generic fields mean
 * something, so the factories and the switch that builds the text must agree on every slot. Text
 * and class name are worked out on demand from those fields, so masking an error's fields also
 * masks what it later prints. Masking builds one mask from the secrets and walks any attached JSON
 * recursively, changing it in place.
 */
#include "host/plugins/loader/loader_error.hpp"

#include <boost/json.hpp>

#include "common/redact.hpp"
#include "common/text.hpp"

namespace quillmere::host::plugins::loader {

namespace {

// Sets only the kind and the two text slots; numbers, OS error, detail and flags keep their
// defaults until the calling factory overwrites them.
LoaderError make(LoaderError::Kind kind, std::string a = {}, std::string b = {}) {
  LoaderError e;
  e.kind = kind;
  e.text_a = std::move(a);
  e.text_b = std::move(b);
  return e;
}

}  // namespace

LoaderError LoaderError::manifest_load(std::string text) { return make(Kind::ManifestLoad, std::move(text)); }
LoaderError LoaderError::executable_not_found(std::string path) {
  return make(Kind::ExecutableNotFound, std::move(path));
}
LoaderError LoaderError::executable_symlink(std::string path) { return make(Kind::ExecutableSymlink, std::move(path)); }
LoaderError LoaderError::hash_mismatch(std::string declared, std::string computed) {
  return make(Kind::HashMismatch, std::move(declared), std::move(computed));
}
// The plugin's version goes in the first slot and the host's in the second: abi_mismatch(2, 3)
// reads "plugin abi_version 2 != host abi_version 3". Swapped arguments would compile and blame
// the wrong side.
LoaderError LoaderError::abi_mismatch(std::uint32_t plugin, std::uint32_t host) {
  auto e = make(Kind::AbiMismatch);
  e.num_a = plugin;
  e.num_b = host;
  return e;
}
LoaderError LoaderError::host_too_old(std::string required) { return make(Kind::HostTooOld, std::move(required)); }
LoaderError LoaderError::unparseable_version(std::string text) {
  return make(Kind::UnparseableVersion, std::move(text));
}
LoaderError LoaderError::spawn(common::IoError err) {
  auto e = make(Kind::Spawn);
  e.os_error = std::move(err);
  return e;
}
LoaderError LoaderError::io(common::IoError err) {
  auto e = make(Kind::Io);
  e.os_error = std::move(err);
  return e;
}
LoaderError LoaderError::protocol(std::string text) { return make(Kind::Protocol, std::move(text)); }
LoaderError LoaderError::describe_mismatch(std::string text) { return make(Kind::DescribeMismatch, std::move(text)); }
LoaderError LoaderError::timeout() { return make(Kind::Timeout); }
LoaderError LoaderError::call_failed(std::string class_, std::string message,
                                     std::optional<boost::json::value> detail) {
  // The slots run opposite to the parameters: the message goes in text_a and the class in text_b.
  // call_failed("bad_input", "no row") therefore reads "plugin call failed [bad_input]: no row".
  auto e = make(Kind::CallFailed, std::move(message), std::move(class_));
  e.detail = std::move(detail);
  return e;
}
LoaderError LoaderError::not_loaded(std::string plugin_id) { return make(Kind::NotLoaded, std::move(plugin_id)); }
LoaderError LoaderError::plugin_busy(std::string plugin_id, std::uint64_t cap) {
  auto e = make(Kind::PluginBusy, std::move(plugin_id));
  e.num_a = cap;
  return e;
}
LoaderError LoaderError::missing_capability(std::string name) {
  return make(Kind::MissingCapability, std::move(name));
}
LoaderError LoaderError::cancelled(bool outcome_unknown) {
  auto e = make(Kind::Cancelled);
  e.outcome_unknown = outcome_unknown;
  return e;
}
LoaderError LoaderError::registration(RegisterKind kind, std::string name) {
  auto e = make(Kind::Register, std::move(name));
  e.register_kind = kind;
  return e;
}

// The whole text must equal the constant, so a protocol error that adds even one word to it does
// not count as an ended plugin.
bool LoaderError::plugin_ended() const { return kind == Kind::Protocol && text_a == kPluginClosedPipe; }

std::string LoaderError::text() const {
  // There is no default case, so a kind added without a case of its own falls through to the empty
  // string at the end.
  switch (kind) {
    case Kind::ManifestLoad:
      return text_a;
    case Kind::ExecutableNotFound:
      return "plugin executable not found at " + text_a;
    case Kind::ExecutableSymlink:
      return "plugin executable path is a symlink, refused: " + text_a;
    case Kind::HashMismatch:
      return "plugin executable hash mismatch: manifest declares " + text_a + ", on-disk is " + text_b +
             "; refusing to spawn a binary that does not match the signed manifest";
    case Kind::AbiMismatch:
      return "plugin abi_version " + std::to_string(num_a) + " != host abi_version " + std::to_string(num_b) +
             "; update the plugin or host";
    case Kind::HostTooOld:
      return "plugin requires host >= " + text_a + "; update the Quillmere host";
    case Kind::UnparseableVersion:
      return "unparseable version: " + text_a;
    case Kind::Spawn:
      return "spawn failed: " + os_error.text();
    case Kind::Io:
      return "plugin io error: " + os_error.text();
    case Kind::Protocol:
      return "malformed plugin frame: " + text_a;
    case Kind::DescribeMismatch:
      return "describe/manifest mismatch: " + text_a;
    case Kind::Timeout:
      return "plugin deadline exceeded";
    case Kind::CallFailed:
      return "plugin call failed [" + text_b + "]: " + text_a;
    case Kind::NotLoaded:
      return "plugin not loaded: " + text_a;
    case Kind::PluginBusy:
      return "plugin " + text_a + " is at its in-flight request cap (" + std::to_string(num_a) + "); retry shortly";
    case Kind::MissingCapability:
      return "plugin declares a plan-mandatory tool but did not advertise the required capability '" + text_a +
             "'; refusing to load";
    case Kind::Cancelled:
      return std::string("call cancelled by the client (outcome ") + (outcome_unknown ? "UNKNOWN" : "clean") + ")";
    case Kind::Register:
      switch (register_kind) {
        case RegisterKind::ToolCollision:
          return "tool name collision: '" + text_a + "' is already registered";
        case RegisterKind::PromptCollision:
          return "prompt name collision: '" + text_a + "' is already registered";
        case RegisterKind::InvalidIdentifier:
          // This name failed the character rule, so it is quoted by debug_quote instead of being
          // set between plain quotes like the colliding names above.
          return "invalid identifier " + common::debug_quote(text_a) +
                 ": a plugin id and tool name must match ASCII [a-z0-9_.-]";
      }
  }
  // Reached only when kind or register_kind holds a value that has no case above.
  return {};
}

// For a failed call the view points into text_b, so it is valid only while this error lives and
// that string is unchanged; the other results are literals. A kind without a case reports
// plugin_error.
std::string_view LoaderError::class_name() const {
  switch (kind) {
    case Kind::Timeout:
      return "plugin_timeout";
    case Kind::NotLoaded:
      return "plugin_unavailable";
    case Kind::PluginBusy:
      return "plugin_busy";
    case Kind::CallFailed:
      return text_b;
    default:
      return "plugin_error";
  }
}

namespace {

// Recurses once per nesting level and edits the tree in place. Null and boolean values reach the
// default case and stay as they are.
void mask_json_value(boost::json::value& value, const common::SecretMask& needles) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      auto& s = value.get_string();
      std::string_view view(s.data(), s.size());
      std::string masked = needles.apply(view);
      if (masked != view) s = masked;
      return;
    }
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      // A secret of digits (a PIN, an account number) the plugin sent back
      // as a number: the number becomes the marker.
      const std::string digits = boost::json::serialize(value);
      // Either branch turns the number into a JSON string, so a reader may find a string where the
      // plugin sent a number. The text test alone would miss a double: Boost.JSON writes
      // 48213377.0 as 4.8213377E7, which does not contain the digits 48213377, hence the numeric
      // comparison after it.
      if (needles.apply(digits) != digits) {
        value = needles.apply(digits);
      } else if (needles.matches_number(value.to_number<double>())) {
        // The same number spelled otherwise (a fraction, an exponent).
        value = common::kRedactedMarker;
      }
      return;
    }
    case boost::json::kind::array:
      for (auto& item : value.get_array()) mask_json_value(item, needles);
      return;
    case boost::json::kind::object: {
      auto& object = value.get_object();
      for (auto& m : object) mask_json_value(m.value(), needles);
      // A member's name may carry a secret too (a plugin that keys a map by
      // its token). Names the masking changes are replaced in place; one that
      // then meets a name already there takes a numbered suffix, so no member
      // is lost and none holds another's value.
      bool renamed = false;
      // Holds one masked name per member in iteration order; the rebuild below pairs them by
      // position, so nothing may be added to or removed from the object in between.
      std::vector<std::string> names;
      names.reserve(object.size());
      for (const auto& m : object) {
        const std::string_view key(m.key().data(), m.key().size());
        names.push_back(needles.apply(key));
        renamed = renamed || names.back() != key;
      }
      // The member values were already masked in place, so without a changed name there is nothing
      // to rebuild.
      if (!renamed) return;
      // Sharing the old object's storage lets the values and the finished object be moved;
      // Boost.JSON copies when the memory resources differ.
      boost::json::object masked(object.storage());
      masked.reserve(object.size());
      std::size_t k = 0;
      for (auto& m : object) {
        const std::string& base = names[k++];
        std::string name = base;
        // Only names already placed are checked, so the first holder keeps the plain name. Three
        // keys that all mask to M become M, M#2 and M#3, and an unmasked key M that comes after
        // them becomes M#4.
        for (std::size_t n = 2; masked.contains(name); ++n) name = base + "#" + std::to_string(n);
        masked.emplace(name, std::move(m.value()));
      }
      // This destroys the object that the reference above names, so that reference must not be
      // used afterwards.
      value = std::move(masked);
      return;
    }
    default:
      return;
  }
}

}  // namespace

void redact_json_value(boost::json::value& value, const std::vector<std::string>& secrets) {
  // The mask is built once here and shared by the whole walk, not rebuilt for each value.
  const common::SecretMask needles(secrets);
  if (needles.empty()) return;
  mask_json_value(value, needles);
}

// Takes the error by value and returns it, so a caller must use the result. Kinds other than the
// three handled here come back unchanged, their paths, names and OS errors included.
LoaderError redact_error(LoaderError e, const std::vector<std::string>& secrets) {
  const common::SecretMask needles(secrets);
  if (needles.empty()) return e;
  switch (e.kind) {
    case LoaderError::Kind::Protocol:
    case LoaderError::Kind::DescribeMismatch:
      e.text_a = needles.apply(e.text_a);
      break;
    case LoaderError::Kind::CallFailed:
      e.text_a = needles.apply(e.text_a);
      // The class comes from the plugin as well, and class_name() returns this field, so the
      // reported class is masked too.
      e.text_b = needles.apply(e.text_b);
      if (e.detail) mask_json_value(*e.detail, needles);
      break;
    default:
      break;
  }
  return e;
}

}  // namespace quillmere::host::plugins::loader
