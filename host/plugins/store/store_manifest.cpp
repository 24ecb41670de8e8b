// Decoding of signed plugin manifests and their verification.
#include <boost/json.hpp>

#include <limits>

#include "common/file.hpp"
#include "host/plugins/store/store.hpp"

namespace quillmere::host::plugins::store {

namespace fs = std::filesystem;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::RecordShape;
using common::record::UnknownKeys;
using Kind = Node::Kind;

namespace {

template <typename T>
using Decoded = std::expected<T, RecordError>;

RecordError invalid_type(const Node& n, std::string_view expected) {
  return RecordError{"invalid type: " + n.unexpected() + ", expected " + std::string(expected), n.pos};
}

// ---- record shapes (declaration order) ----

const RecordShape kManifestShape{"struct Manifest",
                                 {{"id", true},
                                  {"version", true},
                                  {"abi_version", true},
                                  {"min_host_version", true},
                                  {"tools", true},
                                  {"artifact", true},
                                  {"config_schema"},
                                  {"prompts"}}};
const RecordShape kToolShape{"struct ManifestTool",
                             {{"name", true},
                              {"title"},
                              {"description"},
                              {"risk_class", true},
                              {"risk_label"},
                              {"input_schema"},
                              {"output_schema"},
                              {"annotations"},
                              {"effect_plan_required"},
                              {"test_status"},
                              {"raw_hatch"},
                              {"raw_containment"}}};
const RecordShape kAnnotationsShape{
    "struct ManifestAnnotations", {{"readOnlyHint"}, {"destructiveHint"}, {"idempotentHint"}, {"openWorldHint"}}};
const RecordShape kArtifactShape{"struct Artifact", {{"file", true}, {"sha256", true}}};
const RecordShape kPromptShape{
    "struct ManifestPrompt",
    {{"name", true}, {"title"}, {"description"}, {"arguments"}, {"steps"}, {"requires"}}};
const RecordShape kPromptArgumentShape{"struct ManifestPromptArgument",
                                       {{"name", true}, {"description"}, {"required"}}};
const RecordShape kPromptStepShape{"struct ManifestPromptStep", {{"text", true}}};
const RecordShape kPromptRequiresShape{"struct ManifestPromptRequires", {{"tools"}}};
const RecordShape kContainmentShape{
    "struct ContainmentData",
    {{"blocklist"}, {"delete_id_shape"}, {"extra_method_override_keys"}, {"curated_redirects"}, {"has_catalog"}}};
const RecordShape kBlocklistShape{"struct BlocklistEntry",
                                  {{"method"}, {"path"}, {"reason"}, {"blocked_pending_probe"}}};
const RecordShape kRedirectShape{"struct CuratedRedirect", {{"method"}, {"path"}, {"curated_action"}}};

std::optional<std::size_t> index_of(const RecordShape& shape, std::string_view key) {
  for (std::size_t k = 0; k < shape.fields.size(); ++k)
    if (shape.fields[k].key == key) return k;
  return std::nullopt;
}

// Opens a record and hands each present field to `visit(index, value)` in
// document order; then the first missing required field (declaration order)
// fails. `visit` returns an error or nothing.
template <typename Visit>
std::optional<RecordError> read_record(const Node& node, const RecordShape& shape, UnknownKeys unknown,
                                       Visit visit) {
  auto f = Fields::open_record(node, shape, unknown);
  if (!f) return f.error();
  std::vector<bool> seen(shape.fields.size(), false);
  if (node.kind == Kind::Table) {
    for (const auto& [key, value] : node.members) {
      const auto idx = index_of(shape, key);
      if (!idx) continue;
      if (auto e = visit(*idx, value)) return e;
      seen[*idx] = true;
    }
  } else {
    for (std::size_t k = 0; k < node.items.size(); ++k) {
      if (auto e = visit(k, node.items[k])) return e;
      seen[k] = true;
    }
  }
  for (std::size_t k = 0; k < shape.fields.size(); ++k)
    if (shape.fields[k].positional_required && !seen[k]) return f->missing(shape.fields[k].key);
  return std::nullopt;
}

// ---- value rules ----

std::optional<RecordError> text(const Node& n, std::string& out) {
  if (n.kind != Kind::String) return invalid_type(n, "a string");
  out = n.s;
  return std::nullopt;
}

std::optional<RecordError> nullable_text(const Node& n, std::optional<std::string>& out) {
  if (n.kind == Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  if (n.kind != Kind::String) return invalid_type(n, "a string");
  out = n.s;
  return std::nullopt;
}

std::optional<RecordError> boolean(const Node& n, bool& out) {
  if (n.kind != Kind::Bool) return invalid_type(n, "a boolean");
  out = n.b;
  return std::nullopt;
}

std::optional<RecordError> nullable_boolean(const Node& n, std::optional<bool>& out) {
  if (n.kind == Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  if (n.kind != Kind::Bool) return invalid_type(n, "a boolean");
  out = n.b;
  return std::nullopt;
}

std::optional<RecordError> u32(const Node& n, std::uint32_t& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (n.kind == Kind::Int) {
    if (n.i < 0 || static_cast<std::uint64_t>(n.i) > kMax)
      return RecordError{"invalid value: integer `" + std::to_string(n.i) + "`, expected u32", n.pos};
    out = static_cast<std::uint32_t>(n.i);
    return std::nullopt;
  }
  if (n.kind == Kind::UInt) return RecordError{"invalid value: integer `" + std::to_string(n.u) + "`, expected u32", n.pos};
  return invalid_type(n, "u32");
}

template <typename T, typename Item>
std::optional<RecordError> sequence(const Node& n, std::vector<T>& out, Item item) {
  if (n.kind != Kind::Array) return invalid_type(n, "a sequence");
  out.clear();
  for (const auto& element : n.items) {
    auto v = item(element);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return std::nullopt;
}

Decoded<std::string> string_item(const Node& n) {
  std::string s;
  if (auto e = text(n, s)) return std::unexpected(*e);
  return s;
}

// ---- records ----

Decoded<ManifestAnnotations> parse_annotations(const Node& n) {
  ManifestAnnotations a;
  auto e = read_record(n, kAnnotationsShape, UnknownKeys::Refuse, [&](std::size_t k, const Node& v) {
    switch (k) {
      case 0: return nullable_boolean(v, a.read_only_hint);
      case 1: return nullable_boolean(v, a.destructive_hint);
      case 2: return nullable_boolean(v, a.idempotent_hint);
      default: return nullable_boolean(v, a.open_world_hint);
    }
  });
  if (e) return std::unexpected(*e);
  return a;
}

Decoded<BlocklistEntry> parse_blocklist_entry(const Node& n) {
  BlocklistEntry b;
  auto e = read_record(n, kBlocklistShape, UnknownKeys::Refuse, [&](std::size_t k, const Node& v) {
    switch (k) {
      case 0: return text(v, b.method);
      case 1: return text(v, b.path);
      case 2: return nullable_text(v, b.reason);
      default: return nullable_text(v, b.blocked_pending_probe);
    }
  });
  if (e) return std::unexpected(*e);
  return b;
}

Decoded<CuratedRedirect> parse_redirect(const Node& n) {
  CuratedRedirect r;
  auto e = read_record(n, kRedirectShape, UnknownKeys::Refuse, [&](std::size_t k, const Node& v) {
    switch (k) {
      case 0: return text(v, r.method);
      case 1: return text(v, r.path);
      default: return text(v, r.curated_action);
    }
  });
  if (e) return std::unexpected(*e);
  return r;
}

Decoded<ContainmentData> parse_containment(const Node& n) {
  ContainmentData c;
  auto e = read_record(n, kContainmentShape, UnknownKeys::Refuse, [&](std::size_t k, const Node& v) {
    switch (k) {
      case 0: return sequence(v, c.blocklist, parse_blocklist_entry);
      case 1: return nullable_text(v, c.delete_id_shape);
      case 2: return sequence(v, c.extra_method_override_keys, string_item);
      case 3: return sequence(v, c.curated_redirects, parse_redirect);
      default: return boolean(v, c.has_catalog);
    }
  });
  if (e) return std::unexpected(*e);
  return c;
}

Decoded<ManifestPromptArgument> parse_prompt_argument(const Node& n) {
  ManifestPromptArgument a;
  auto e = read_record(n, kPromptArgumentShape, UnknownKeys::Refuse, [&](std::size_t k, const Node& v) {
    switch (k) {
      case 0: return text(v, a.name);
      case 1: return text(v, a.description);
      default: return boolean(v, a.required);
    }
  });
  if (e) return std::unexpected(*e);
  return a;
}

Decoded<ManifestPromptStep> parse_prompt_step(const Node& n) {
  ManifestPromptStep s;
  auto e = read_record(n, kPromptStepShape, UnknownKeys::Refuse,
                       [&](std::size_t, const Node& v) { return text(v, s.text); });
  if (e) return std::unexpected(*e);
  return s;
}

Decoded<ManifestPromptRequires> parse_prompt_requires(const Node& n) {
  ManifestPromptRequires r;
  auto e = read_record(n, kPromptRequiresShape, UnknownKeys::Refuse,
                       [&](std::size_t, const Node& v) { return sequence(v, r.tools, string_item); });
  if (e) return std::unexpected(*e);
  return r;
}

Decoded<ManifestPrompt> parse_prompt(const Node& n) {
  ManifestPrompt p;
  auto e = read_record(n, kPromptShape, UnknownKeys::Refuse, [&](std::size_t k, const Node& v) -> std::optional<RecordError> {
    switch (k) {
      case 0: return text(v, p.name);
      case 1: return nullable_text(v, p.title);
      case 2: return text(v, p.description);
      case 3: return sequence(v, p.arguments, parse_prompt_argument);
      case 4: return sequence(v, p.steps, parse_prompt_step);
      default: {
        auto r = parse_prompt_requires(v);
        if (!r) return r.error();
        p.requires_ = std::move(*r);
        return std::nullopt;
      }
    }
  });
  if (e) return std::unexpected(*e);
  return p;
}

}  // namespace

// ---- risk class ------------------------------------------------------------------------------

std::string_view risk_class_name(RiskClass risk) {
  switch (risk) {
    case RiskClass::Read: return "READ";
    case RiskClass::Write: return "WRITE";
    case RiskClass::Intense: return "INTENSE";
    case RiskClass::Forbidden: return "FORBIDDEN";
  }
  return "FORBIDDEN";
}

std::string_view risk_class_display(RiskClass risk) {
  switch (risk) {
    case RiskClass::Read: return "Read";
    case RiskClass::Write: return "Write";
    case RiskClass::Intense: return "Intense";
    case RiskClass::Forbidden: return "Forbidden";
  }
  return "Forbidden";
}

Decoded<RiskClass> parse_risk_class(const Node& n) {
  const auto from_name = [&n](const std::string& name, const std::optional<common::record::Pos>& pos) -> Decoded<RiskClass> {
    for (RiskClass r : {RiskClass::Read, RiskClass::Write, RiskClass::Intense, RiskClass::Forbidden})
      if (risk_class_name(r) == name) return r;
    return std::unexpected(RecordError{"unknown variant `" + name + "`, expected " +
                                           common::record::expected_list({"READ", "WRITE", "INTENSE", "FORBIDDEN"}),
                                       pos});
  };
  if (n.kind == Kind::String) return from_name(n.s, n.pos);
  if (n.kind == Kind::Table && n.members.size() == 1) {
    const auto& [key, value] = n.members.front();
    auto r = from_name(key, n.key_pos.empty() ? n.pos : n.key_pos.front());
    if (!r) return r;
    if (value.kind != Kind::Null) return std::unexpected(invalid_type(value, "unit"));
    return r;
  }
  return std::unexpected(RecordError{"expected value", n.pos});
}

// ---- key maps ----------------------------------------------------------------------------------

std::optional<std::size_t> manifest_field_from_key(std::string_view key) { return index_of(kManifestShape, key); }
std::optional<std::size_t> manifest_tool_field_from_key(std::string_view key) { return index_of(kToolShape, key); }
std::optional<std::size_t> manifest_artifact_field_from_key(std::string_view key) {
  return index_of(kArtifactShape, key);
}

// ---- decoders -------------------------------------------------------------------------------------

Decoded<ManifestTool> parse_manifest_tool(const Node& n) {
  ManifestTool t;
  auto e = read_record(n, kToolShape, UnknownKeys::Skip, [&](std::size_t k, const Node& v) -> std::optional<RecordError> {
    switch (k) {
      case 0: return text(v, t.name);
      case 1: return nullable_text(v, t.title);
      case 2: return text(v, t.description);
      case 3: {
        auto r = parse_risk_class(v);
        if (!r) return r.error();
        t.risk_class = *r;
        return std::nullopt;
      }
      case 4: return nullable_text(v, t.risk_label);
      case 5: t.input_schema = common::record::to_json_value(v); return std::nullopt;
      case 6:
        if (v.kind == Kind::Null) {
          t.output_schema.reset();
        } else {
          t.output_schema = common::record::to_json_value(v);
        }
        return std::nullopt;
      case 7: {
        if (v.kind == Kind::Null) return std::nullopt;
        auto a = parse_annotations(v);
        if (!a) return a.error();
        t.annotations = *a;
        return std::nullopt;
      }
      case 8: return boolean(v, t.effect_plan_required);
      case 9: return nullable_text(v, t.test_status);
      case 10: return boolean(v, t.raw_hatch);
      default: {
        if (v.kind == Kind::Null) return std::nullopt;
        auto c = parse_containment(v);
        if (!c) return c.error();
        t.raw_containment = std::move(*c);
        return std::nullopt;
      }
    }
  });
  if (e) return std::unexpected(*e);
  return t;
}

Decoded<Artifact> parse_manifest_artifact(const Node& n) {
  Artifact a;
  auto e = read_record(n, kArtifactShape, UnknownKeys::Skip,
                       [&](std::size_t k, const Node& v) { return k == 0 ? text(v, a.file) : text(v, a.sha256); });
  if (e) return std::unexpected(*e);
  return a;
}

Decoded<Manifest> parse_manifest_node(const Node& root) {
  Manifest m;
  auto e = read_record(root, kManifestShape, UnknownKeys::Skip, [&](std::size_t k, const Node& v) -> std::optional<RecordError> {
    switch (k) {
      case 0: return text(v, m.id);
      case 1: return text(v, m.version);
      case 2: return u32(v, m.abi_version);
      case 3: return text(v, m.min_host_version);
      case 4: return sequence(v, m.tools, parse_manifest_tool);
      case 5: {
        auto a = parse_manifest_artifact(v);
        if (!a) return a.error();
        m.artifact = std::move(*a);
        return std::nullopt;
      }
      case 6:
        if (v.kind == Kind::Null) {
          m.config_schema.reset();
        } else {
          m.config_schema = common::record::to_json_value(v);
        }
        return std::nullopt;
      default: return sequence(v, m.prompts, parse_prompt);
    }
  });
  if (e) return std::unexpected(*e);
  return m;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view bytes) {
  auto node = common::record::parse_json(bytes, common::record::DuplicateKeys::Keep);
  if (!node) return std::unexpected(node.error().text());
  auto m = parse_manifest_node(*node);
  if (!m) return std::unexpected(m.error().text());
  return std::move(*m);
}

// ---- verification --------------------------------------------------------------------------------

std::string ManifestLoadError::text() const {
  const std::string at = path.string();
  switch (kind) {
    case Kind::NotFound: return "manifest not found at " + at;
    case Kind::SignatureMissing:
      return "manifest signature missing or empty at " + at + "; refusing to load unsigned artifact";
    case Kind::SidecarMalformed: return "manifest signature sidecar is malformed at " + at;
    case Kind::SignatureInvalid: return "manifest signature does not verify against any trusted artifact key at " + at;
    case Kind::RevokedKey: return "manifest at " + at + " is signed by revoked key id '" + key_id + "'; refusing to load";
    case Kind::Read: return "cannot read manifest: " + detail;
    case Kind::Json: return "malformed manifest json: " + detail;
    case Kind::BadPluginId:
      return "manifest at " + at + " has an out-of-charset plugin id '" + plugin_id + "'; refusing to load";
    case Kind::RawHatchNotFirstParty:
      return "manifest at " + at + " declares a raw_hatch tool but is signed by non-first-party key id '" + key_id +
             "'; the raw API hatch is first-party-only (its containment data is inside the trust boundary) — "
             "refusing to load";
    case Kind::RawHatchNotIntense:
      return "manifest at " + at + " declares tool '" + tool + "' as raw_hatch but its risk_class is " +
             std::string(risk_class_display(risk_class)) +
             ", not INTENSE; the raw API hatch is statically max-risk — refusing to load";
  }
  return {};
}

std::expected<Manifest, ManifestLoadError> verify_signed_manifest(const fs::path& version_dir,
                                                                  const artifact_key::TrustedArtifactKeys& keys) {
  ManifestLoadError err;
  err.path = version_dir / kManifestFile;
  const auto fail = [&err](ManifestLoadError::Kind kind) {
    err.kind = kind;
    return std::unexpected(err);
  };
  const fs::path sidecar = version_dir / kSidecarFile;
  std::error_code ec;
  (void)fs::status(err.path, ec);
  if (ec) return fail(ManifestLoadError::Kind::NotFound);
  const auto sig_size = fs::file_size(sidecar, ec);
  if (ec || sig_size == 0) return fail(ManifestLoadError::Kind::SignatureMissing);
  auto bytes = common::read_whole_file(err.path);
  if (!bytes) {
    err.detail = bytes.error().text();
    return fail(ManifestLoadError::Kind::Read);
  }
  auto sig_text = common::read_whole_file(sidecar);
  if (!sig_text) {
    err.detail = sig_text.error().text();
    return fail(ManifestLoadError::Kind::Read);
  }
  auto kid = artifact_key::verify_sidecar(keys, *bytes, *sig_text);
  if (!kid) {
    switch (kid.error().kind) {
      case artifact_key::SignatureError::Kind::Malformed: return fail(ManifestLoadError::Kind::SidecarMalformed);
      case artifact_key::SignatureError::Kind::NoTrustedKey: return fail(ManifestLoadError::Kind::SignatureInvalid);
      case artifact_key::SignatureError::Kind::Revoked:
        err.key_id = kid.error().key_id;
        return fail(ManifestLoadError::Kind::RevokedKey);
    }
  }
  auto manifest = parse_manifest(*bytes);
  if (!manifest) {
    err.detail = manifest.error();
    return fail(ManifestLoadError::Kind::Json);
  }
  if (!is_valid_plugin_id(manifest->id)) {
    err.plugin_id = manifest->id;
    return fail(ManifestLoadError::Kind::BadPluginId);
  }
  const bool has_raw_hatch =
      std::any_of(manifest->tools.begin(), manifest->tools.end(), [](const ManifestTool& t) { return t.raw_hatch; });
  if (has_raw_hatch) {
    if (!artifact_key::is_first_party_key(keys, *kid)) {
      err.key_id = *kid;
      return fail(ManifestLoadError::Kind::RawHatchNotFirstParty);
    }
    for (const auto& t : manifest->tools) {
      if (!t.raw_hatch || t.risk_class == RiskClass::Intense) continue;
      err.tool = t.name;
      err.risk_class = t.risk_class;
      return fail(ManifestLoadError::Kind::RawHatchNotIntense);
    }
  }
  return std::move(*manifest);
}

}  // namespace quillmere::host::plugins::store
