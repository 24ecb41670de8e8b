// The one reader of user-plane request bodies.
#include "host/user_plane/bodies.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "common/record.hpp"
#include "host/secrets/keychain.hpp"

namespace quillmere::host::user_plane {

namespace record = common::record;
using record::Node;

// Turns the raw bytes of a request body into a typed struct, or into nothing if it is refused.
// Each parser opens a `BodyRecord` with the shape it expects, reads the members through a
// `Reader`, and checks the reader's `bad` flag once at the end. A refusal carries no reason. The
// two bodies that hold secrets are wiped by their destructors, and their parsers also wipe the
// parsed document once the values are copied out.
ChangePasswordBody::~ChangePasswordBody() {
  secrets::keychain::wipe(current_password);
  secrets::keychain::wipe(new_password);
}

// Runs on refusals too: entries copied before a bad one was met are wiped when the parser's local
// body goes away.
PutCredentialsBody::~PutCredentialsBody() { secrets::keychain::wipe(credentials); }

namespace {

using Kind = Node::Kind;

// One body document and the typed view of its record. The document is
// parsed strictly: a repeated member anywhere refuses the whole body.
class BodyRecord {
 public:
  static std::unique_ptr<BodyRecord> open(std::string_view bytes, const record::RecordShape& shape) {
    auto root = record::parse_json(bytes, record::DuplicateKeys::Refuse);
    if (!root) return nullptr;
    // The constructor is private, so `make_unique` cannot reach it. The fields are opened
    // afterwards on the record's own `root_`, not on the moved-from local.
    auto body = std::unique_ptr<BodyRecord>(new BodyRecord(std::move(*root)));
    // The document may already hold a password or credentials when its shape is refused, so it is
    // wiped before being dropped.
    if (!body->open_fields(body->root_, shape)) {
      body->wipe();
      return nullptr;
    }
    return body;
  }
  // A nested record of the same rules (an object or its positional array).
  static std::optional<record::Fields> nested(const Node& node, const record::RecordShape& shape) {
    auto f = record::Fields::open_record(node, shape, record::UnknownKeys::Skip);
    if (!f) return std::nullopt;
    return std::move(*f);
  }

  const record::Fields& fields() const { return *fields_; }
  void wipe() { secrets::keychain::wipe(root_); }

 private:
  explicit BodyRecord(Node root) : root_(std::move(root)) {}
  bool open_fields(const Node& node, const record::RecordShape& shape) {
    auto f = record::Fields::open_record(node, shape, record::UnknownKeys::Skip);
    if (!f) return false;
    fields_ = std::move(*f);
    return true;
  }

  Node root_;
  // Empty only between construction and `open_fields`; `open` hands out no record without it,
  // which is why `fields()` dereferences it unchecked.
  std::optional<record::Fields> fields_;
};

// A field read: absent (or null where null means absent) gives nothing;
// `bad` is set when the value has the wrong type.
struct Reader {
  // A reference into the record, so the `BodyRecord` must outlive its reader. `bad` is set and
  // never cleared, which lets a parser read all its fields before testing it.
  const record::Fields& f;
  bool bad = false;

  // With `null_is_absent` false a null comes back as a node of kind Null, which then fails the
  // caller's type check. That is how null is refused where it has no meaning.
  const Node* value(std::string_view key, bool null_is_absent = true) {
    const Node* v = f.get(key);
    if (v && null_is_absent && v->kind == Kind::Null) return nullptr;
    return v;
  }
  std::optional<std::string> opt_text(std::string_view key) {
    const Node* v = value(key);
    if (!v) return std::nullopt;
    if (v->kind != Kind::String) {
      bad = true;
      return std::nullopt;
    }
    return v->s;
  }
  // Missing, null and non-text all set `bad`. The empty string returned then is a filler that must
  // not be used before `bad` is checked; an empty string actually sent is accepted.
  std::string req_text(std::string_view key) {
    const Node* v = value(key, false);
    if (!v || v->kind != Kind::String) {
      bad = true;
      return {};
    }
    return v->s;
  }
  std::optional<bool> opt_bool(std::string_view key, bool null_is_absent = true) {
    const Node* v = value(key, null_is_absent);
    if (!v) return std::nullopt;
    if (v->kind != Kind::Bool) {
      bad = true;
      return std::nullopt;
    }
    return v->b;
  }
  std::optional<std::int64_t> opt_i64(std::string_view key) {
    const Node* v = value(key);
    if (!v) return std::nullopt;
    if (v->kind == Kind::Int) return v->i;
    // Large numbers can arrive as unsigned. 9223372036854775807 still fits and is converted;
    // 9223372036854775808 would not fit and is refused instead of wrapping to a negative.
    if (v->kind == Kind::UInt && v->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v->u);
    bad = true;
    return std::nullopt;
  }
};

using Field = record::RecordShape::Field;

// The order of the fields matters as well as their names, since a record may also come as a
// positional array.
const record::RecordShape kPatchMe{"struct PatchMeBody",
                                   {Field{"display_name"}, Field{"primary_email"}, Field{"locale"},
                                    Field{"timezone"}, Field{"bio"}, Field{"avatar_b64"}}};
// The `true` marks a required member, in step with the `req_text` reads in the parser.
const record::RecordShape kChangePassword{"struct ChangePasswordBody",
                                          {Field{"current_password", true}, Field{"new_password", true}}};
const record::RecordShape kPatchPosture{"struct PatchPostureBody",
                                        {Field{"actions"}, Field{"allow_desktop_for_intense"}, Field{"remote_write"},
                                         Field{"device_id"}, Field{"signed_at"}, Field{"signature"}}};
const record::RecordShape kActionGate{"struct ActionGateBody", {Field{"gated", true}}};
const record::RecordShape kPutCredentials{"struct PutCredentialsBody",
                                          {Field{"credentials", true}, Field{"merge"}}};
const record::RecordShape kRememberTool{"struct RememberToolBody",
                                        {Field{"plugin", true}, Field{"action", true}, Field{"label"},
                                         Field{"source_nonce"}}};

}  // namespace

std::optional<PatchMeBody> parse_patch_me_body(std::string_view bytes) {
  auto doc = BodyRecord::open(bytes, kPatchMe);
  if (!doc) return std::nullopt;
  Reader r{doc->fields()};
  // The braces fill the struct by position and are evaluated left to right, so this order must
  // follow the declaration of `PatchMeBody`. All six are text, so a swap would compile unnoticed.
  PatchMeBody body{r.opt_text("display_name"), r.opt_text("primary_email"), r.opt_text("locale"),
                   r.opt_text("timezone"),     r.opt_text("bio"),           r.opt_text("avatar_b64")};
  if (r.bad) return std::nullopt;
  return body;
}

std::optional<ChangePasswordBody> parse_change_password_body(std::string_view bytes) {
  auto doc = BodyRecord::open(bytes, kChangePassword);
  if (!doc) return std::nullopt;
  Reader r{doc->fields()};
  ChangePasswordBody body;
  body.current_password = r.req_text("current_password");
  body.new_password = r.req_text("new_password");
  // Wiped before `bad` is tested, so accepted and refused bodies are both cleared. The two
  // passwords are copies by now and survive it.
  doc->wipe();
  if (r.bad) return std::nullopt;
  return body;
}

std::optional<PatchPostureBody> parse_patch_posture_body(std::string_view bytes) {
  auto doc = BodyRecord::open(bytes, kPatchPosture);
  if (!doc) return std::nullopt;
  Reader r{doc->fields()};
  PatchPostureBody body;
  // `actions` must be an object when present; null there is refused.
  if (const Node* actions = r.value("actions", false)) {
    if (actions->kind != Kind::Table) return std::nullopt;
    // A key with no value is an edit in its own right, distinct from a key not sent:
    // {"a":null,"b":{"gated":true}} gives "a" nothing and "b" true.
    std::map<std::string, std::optional<bool>> edits;
    for (const auto& [key, gate] : actions->members) {
      if (gate.kind == Kind::Null) {
        edits[key] = std::nullopt;
        continue;
      }
      auto f = BodyRecord::nested(gate, kActionGate);
      if (!f) return std::nullopt;
      Reader g{*f};
      // Null is allowed in place of the whole gate, not inside it: {"gated":null} refuses the
      // body. `g` has its own `bad` flag, so it has to be tested here.
      auto gated = g.opt_bool("gated", false);
      if (g.bad || !gated) return std::nullopt;
      edits[key] = *gated;
    }
    // Set even when the object was empty, so {} is told apart from `actions` being absent.
    body.actions = std::move(edits);
  }
  body.allow_desktop_for_intense = r.opt_bool("allow_desktop_for_intense");
  body.remote_write = r.opt_text("remote_write");
  body.device_id = r.opt_text("device_id");
  body.signed_at = r.opt_i64("signed_at");
  body.signature = r.opt_text("signature");
  if (r.bad) return std::nullopt;
  return body;
}

std::optional<PutCredentialsBody> parse_put_credentials_body(std::string_view bytes) {
  auto doc = BodyRecord::open(bytes, kPutCredentials);
  if (!doc) return std::nullopt;
  Reader r{doc->fields()};
  PutCredentialsBody body;
  // A flag rather than an early return, so that every path after opening reaches the wipe below.
  bool ok = true;
  const Node* credentials = r.value("credentials", false);
  if (!credentials || credentials->kind != Kind::Table) {
    ok = false;
  } else {
    for (const auto& [key, value] : credentials->members) {
      if (value.kind != Kind::String) {
        ok = false;
        break;
      }
      // The reader refused repeated names, so every key is new here.
      body.credentials.emplace(key, value.s);
    }
  }
  // Left out, `merge` is false; an explicit null is refused through `bad`, unlike the optional
  // fields of the other bodies.
  if (ok) body.merge = r.opt_bool("merge", false).value_or(false);
  doc->wipe();
  if (!ok || r.bad) return std::nullopt;
  return body;
}

std::optional<RememberToolBody> parse_remember_tool_body(std::string_view bytes) {
  auto doc = BodyRecord::open(bytes, kRememberTool);
  if (!doc) return std::nullopt;
  Reader r{doc->fields()};
  // `plugin` and `action` must be text but may be empty as far as this parser is concerned; null
  // for either of the other two counts as absent.
  RememberToolBody body{r.req_text("plugin"), r.req_text("action"), r.opt_text("label"), r.opt_text("source_nonce")};
  if (r.bad) return std::nullopt;
  return body;
}

}  // namespace quillmere::host::user_plane
