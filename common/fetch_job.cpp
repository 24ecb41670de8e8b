/*
 * Converts fetch jobs and operation results between C++ values and compact JSON, and builds the
 * environment for the helper process. The writers append to one string through the put_ functions;
 * the readers parse text into a Node tree and check its members through Fields, returning the
 * first error they meet. Both directions mirror each other, so a member added to a job writer must
 * also enter the matching field list and reading branch. JSON-valued members pass the strict
 * reader both ways, which is why parse_job hands the source text down with the nodes.
 */
#include "common/fetch_job.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <boost/json.hpp>
#include <openssl/crypto.h>

#include "common/canonical.hpp"

namespace quillmere::common::fetch_job {

namespace {

using record::Fields;
using record::Node;
using record::RecordError;
using record::UnknownKeys;

// ---- writing -----------------------------------------------------------------------

void put_key(std::string& out, std::string_view key) {
  // The last character tells whether a member came before: "{" grows to `{"schema":` without a
  // comma, and the next key is added as `,"base_url":`. `out` must not be empty, and the caller
  // must append exactly one value next.
  if (out.back() != '{') out += ',';
  canonical::append_json_string(out, key);
  out += ':';
}
void put_text(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  canonical::append_json_string(out, value);
}
void put_u64(std::string& out, std::string_view key, std::uint64_t value) {
  put_key(out, key);
  out += std::to_string(value);
}
void put_opt_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    put_text(out, key, *value);
  } else {
    put_key(out, key);
    out += "null";
  }
}
// Parses before it writes, so a failing member adds nothing to `out`. The re-serialised value goes
// out, not the given text: `{ "a" : 1 }` is written as `{"a":1}`, and a repeated key is refused.
std::expected<void, std::string> put_json(std::string& out, std::string_view key, std::string_view json) {
  auto v = canonical::from_str_strict(json);
  if (!v) return std::unexpected(fmt::format("`{}` is not JSON: {}", key, v.error().text()));
  put_key(out, key);
  out += boost::json::serialize(*v);
  return {};
}

// An alternative added to FetchOp without a branch here would come out as `{}`, with no `op` to
// read back. After an error `out` ends in an unfinished object and has to be dropped.
std::expected<void, std::string> put_op(std::string& out, const FetchOp& op) {
  out += '{';
  if (const auto* o = std::get_if<GetJson>(&op)) {
    put_text(out, "op", "get_json");
    put_text(out, "path", o->path);
    put_u64(out, "max_bytes", o->max_bytes);
    put_text(out, "dest", o->dest);
  } else if (const auto* o = std::get_if<GetObject>(&op)) {
    put_text(out, "op", "get_object");
    put_text(out, "digest", o->digest);
    if (o->expected_size) put_u64(out, "expected_size", *o->expected_size);
    put_u64(out, "max_bytes", o->max_bytes);
    put_text(out, "dest", o->dest);
  } else if (const auto* o = std::get_if<PostJson>(&op)) {
    put_text(out, "op", "post_json");
    put_text(out, "path", o->path);
    if (auto r = put_json(out, "body", o->body_json); !r) return r;
    put_u64(out, "max_bytes", o->max_bytes);
    put_text(out, "dest", o->dest);
  } else if (const auto* o = std::get_if<PostApns>(&op)) {
    put_text(out, "op", "post_apns");
    put_text(out, "device_token", o->device_token);
    if (auto r = put_json(out, "payload_json", o->payload_json); !r) return r;
    put_text(out, "apns_topic", o->apns_topic);
    put_text(out, "apns_push_type", o->apns_push_type);
    put_text(out, "apns_priority", o->apns_priority);
    put_text(out, "apns_expiration", o->apns_expiration);
    if (o->apns_collapse_id) put_text(out, "apns_collapse_id", *o->apns_collapse_id);
  }
  out += '}';
  return {};
}

// ---- reading -----------------------------------------------------------------------

RecordError at(std::string message, const Node& n) { return RecordError{std::move(message), n.pos}; }

// Joins two failures: a reading error in `v` is passed on, and an empty optional, meaning the
// member is absent, becomes the missing-member error for `key`.
template <typename T>
std::expected<T, RecordError> required(const Fields& f, std::string_view key,
                                       std::expected<std::optional<T>, RecordError> v) {
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(f.missing(key));
  return std::move(**v);
}

// A member that may also be written as null (= absent).
const Node* present(const Fields& f, std::string_view key) {
  const Node* v = f.get(key);
  return v && v->kind != Node::Kind::Null ? v : nullptr;
}

std::expected<std::optional<std::string>, RecordError> nullable_text(const Fields& f, std::string_view key) {
  if (!present(f, key)) return std::nullopt;
  return f.opt_string(key);
}

// A JSON-valued member, kept as compact JSON text.
std::expected<std::string, RecordError> json_member(const Fields& f, std::string_view key, std::string_view source) {
  const Node* v = f.get(key);
  if (!v) return std::unexpected(f.missing(key));
  // The offsets count from the start of the text the node was parsed from, so `source` must be
  // that same text. For `"body": {"a": 1}` the slice is `{"a": 1}` and the result `{"a":1}`.
  auto parsed = canonical::from_str_strict(source.substr(v->src_begin, v->src_end - v->src_begin));
  if (!parsed) return std::unexpected(at(parsed.error().text(), *v));
  return boost::json::serialize(*parsed);
}

// A node opened with UnknownKeys::Refuse may hold only members from its list, so a new member has
// to be added here before the readers accept it.
const std::vector<std::string_view> kJobFields = {"schema",          "base_url", "bearer", "staging_root",
                                                  "connect_timeout_secs", "op_timeout_secs", "ops"};
// Each name needs its own branch in read_op, whose last part takes whatever kind is left as
// post_apns.
const std::vector<std::string_view> kOpKinds = {"get_json", "get_object", "post_json", "post_apns"};
const std::vector<std::string_view> kGetJsonFields = {"op", "path", "max_bytes", "dest"};
const std::vector<std::string_view> kGetObjectFields = {"op", "digest", "expected_size", "max_bytes", "dest"};
const std::vector<std::string_view> kPostJsonFields = {"op", "path", "body", "max_bytes", "dest"};
const std::vector<std::string_view> kPostApnsFields = {"op",           "device_token",   "payload_json",
                                                       "apns_topic",   "apns_push_type", "apns_priority",
                                                       "apns_expiration", "apns_collapse_id"};

std::expected<FetchOp, RecordError> read_op(const Node& n, std::string_view source) {
  // The first opening serves only to read `op`. It skips members unknown to the GetJson list,
  // because the kind, and with it the right list, is not settled yet. The branch for the kind then
  // opens the same node again with its own list and refuses unknown members.
  auto head = Fields::open(n, kGetJsonFields, UnknownKeys::Skip, "struct FetchOp");
  if (!head) return std::unexpected(head.error());
  auto kind = head->req_variant("op", kOpKinds);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "get_json") {
    auto f = Fields::open(n, kGetJsonFields, UnknownKeys::Refuse, "struct GetJson");
    if (!f) return std::unexpected(f.error());
    GetJson o;
    auto path = f->req_string("path");
    if (!path) return std::unexpected(path.error());
    // An absent limit is an error and does not fall back to the struct's default of 0.
    auto max = required(*f, "max_bytes", f->opt_u64("max_bytes"));
    if (!max) return std::unexpected(max.error());
    auto dest = f->req_string("dest");
    if (!dest) return std::unexpected(dest.error());
    o.path = std::move(*path), o.max_bytes = *max, o.dest = std::move(*dest);
    return o;
  }
  if (*kind == "get_object") {
    auto f = Fields::open(n, kGetObjectFields, UnknownKeys::Refuse, "struct GetObject");
    if (!f) return std::unexpected(f.error());
    GetObject o;
    auto digest = f->req_string("digest");
    if (!digest) return std::unexpected(digest.error());
    // Not wrapped in `required`: an absent size is accepted and stays empty.
    auto size = f->opt_u64("expected_size");
    if (!size) return std::unexpected(size.error());
    auto max = required(*f, "max_bytes", f->opt_u64("max_bytes"));
    if (!max) return std::unexpected(max.error());
    auto dest = f->req_string("dest");
    if (!dest) return std::unexpected(dest.error());
    o.digest = std::move(*digest), o.expected_size = *size, o.max_bytes = *max, o.dest = std::move(*dest);
    return o;
  }
  if (*kind == "post_json") {
    auto f = Fields::open(n, kPostJsonFields, UnknownKeys::Refuse, "struct PostJson");
    if (!f) return std::unexpected(f.error());
    PostJson o;
    auto path = f->req_string("path");
    if (!path) return std::unexpected(path.error());
    auto body = json_member(*f, "body", source);
    if (!body) return std::unexpected(body.error());
    auto max = required(*f, "max_bytes", f->opt_u64("max_bytes"));
    if (!max) return std::unexpected(max.error());
    auto dest = f->req_string("dest");
    if (!dest) return std::unexpected(dest.error());
    o.path = std::move(*path), o.body_json = std::move(*body), o.max_bytes = *max, o.dest = std::move(*dest);
    return o;
  }
  auto f = Fields::open(n, kPostApnsFields, UnknownKeys::Refuse, "struct PostApns");
  if (!f) return std::unexpected(f.error());
  PostApns o;
  auto payload = json_member(*f, "payload_json", source);
  if (!payload) return std::unexpected(payload.error());
  o.payload_json = std::move(*payload);
  // Pairs each key with the field it fills, so five required texts share one loop. The pointers
  // refer to the local `o`, which must stay in place until the loop ends.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"device_token", &o.device_token},     {"apns_topic", &o.apns_topic},
      {"apns_push_type", &o.apns_push_type}, {"apns_priority", &o.apns_priority},
      {"apns_expiration", &o.apns_expiration}};
  for (const auto& [key, slot] : texts) {
    auto v = f->req_string(key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  auto collapse = f->opt_string("apns_collapse_id");
  if (!collapse) return std::unexpected(collapse.error());
  o.apns_collapse_id = std::move(*collapse);
  return o;
}

// Same order as op_result_json writes. An array result carries no names, so order is the only link
// between a value and its member.
const record::RecordShape kOpResultShape{
    "struct OpResult",
    {{"op_index", true}, {"status", true}, {"http_status", true}, {"bytes", true}, {"sha256", true},
     {"error", true}, {"wire_error", true}, {"wire_message", true}, {"apns_id", true}}};

// `status`: "ok" / "fail", or {"ok": null} / {"fail": null}.
std::expected<bool, RecordError> read_status(const Node& v) {
  const auto variant = [](std::string_view word,
                           const std::optional<record::Pos>& where) -> std::expected<bool, RecordError> {
    if (word == "ok") return true;
    if (word == "fail") return false;
    return std::unexpected(RecordError{fmt::format("unknown variant `{}`, expected `ok` or `fail`", word), where});
  };
  if (v.kind == Node::Kind::String) return variant(v.s, v.pos);
  // The object form needs exactly one member, and its key is checked before its value: `{"ok":
  // null}` gives true, `{"ok": 1}` fails on the value, and `{"ok": null, "fail": null}` fails at
  // the second member.
  if (v.kind == Node::Kind::Table) {
    if (v.members.empty()) return std::unexpected(at("invalid type: map, expected variant identifier", v));
    const auto& [word, value] = v.members.front();
    auto r = variant(word, v.key_pos.empty() ? value.pos : v.key_pos.front());
    if (!r) return r;
    if (value.kind != Node::Kind::Null)
      return std::unexpected(at("invalid type: " + value.unexpected() + ", expected unit variant", value));
    if (v.members.size() > 1) return std::unexpected(at("expected `}`", v.members[1].second));
    return r;
  }
  return std::unexpected(at("expected value", v));
}

}  // namespace

std::expected<std::string, std::string> serialize_job(const FetchJob& job) {
  std::string out = "{";
  put_text(out, "schema", job.schema);
  put_text(out, "base_url", job.base_url);
  // An absent bearer leaves the member out; the reader takes a missing member and null alike.
  if (job.bearer) put_text(out, "bearer", *job.bearer);
  put_text(out, "staging_root", job.staging_root);
  put_u64(out, "connect_timeout_secs", job.connect_timeout_secs);
  put_u64(out, "op_timeout_secs", job.op_timeout_secs);
  put_key(out, "ops");
  out += '[';
  for (std::size_t k = 0; k < job.ops.size(); ++k) {
    // put_op writes its braces without put_key, so the comma between operations is set here, with
    // none before the first.
    if (k) out += ',';
    if (auto r = put_op(out, job.ops[k]); !r) {
      // The text built so far holds the bearer if one is set. OPENSSL_cleanse overwrites it before
      // the string is freed, a write the compiler does not drop as it might a plain fill.
      OPENSSL_cleanse(out.data(), out.size());
      return std::unexpected(r.error());
    }
  }
  out += "]}";
  return out;
}

std::expected<FetchJob, RecordError> parse_job(std::string_view text) {
  auto root = record::parse_json(text);
  if (!root) return std::unexpected(root.error());
  auto f = Fields::open(*root, kJobFields, UnknownKeys::Refuse, "struct FetchJob");
  if (!f) return std::unexpected(f.error());
  FetchJob job;
  // Checked but not stored: the one accepted value is kSchema, which job.schema already holds by
  // default.
  auto schema = f->req_variant("schema", {kSchema});
  if (!schema) return std::unexpected(schema.error());
  auto base = f->req_string("base_url");
  if (!base) return std::unexpected(base.error());
  job.base_url = std::move(*base);
  auto bearer = nullable_text(*f, "bearer");
  if (!bearer) return std::unexpected(bearer.error());
  job.bearer = std::move(*bearer);
  auto root_dir = f->req_string("staging_root");
  if (!root_dir) return std::unexpected(root_dir.error());
  job.staging_root = std::move(*root_dir);
  auto connect = required(*f, "connect_timeout_secs", f->opt_u64("connect_timeout_secs"));
  if (!connect) return std::unexpected(connect.error());
  job.connect_timeout_secs = *connect;
  auto op_timeout = required(*f, "op_timeout_secs", f->opt_u64("op_timeout_secs"));
  if (!op_timeout) return std::unexpected(op_timeout.error());
  job.op_timeout_secs = *op_timeout;
  // An empty array gives a job without operations; a missing one is refused.
  auto ops = f->opt_array("ops");
  if (!ops) return std::unexpected(ops.error());
  if (!*ops) return std::unexpected(f->missing("ops"));
  for (const Node& item : (*ops)->items) {
    // `text` has to be the string `root` was parsed from, because json_member cuts slices out of
    // it.
    auto op = read_op(item, text);
    if (!op) return std::unexpected(op.error());
    job.ops.push_back(std::move(*op));
  }
  return job;
}

// op_index and status must have values; null in another member leaves its field empty.
std::expected<OpResult, RecordError> parse_op_result(std::string_view line) {
  auto node = record::parse_json(line);
  if (!node) return std::unexpected(node.error());
  auto f = Fields::open_record(*node, kOpResultShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  OpResult r;
  auto index = required(*f, "op_index", f->opt_u64("op_index"));
  if (!index) return std::unexpected(index.error());
  r.op_index = *index;
  const Node* status = f->get("status");
  if (!status) return std::unexpected(f->missing("status"));
  auto ok = read_status(*status);
  if (!ok) return std::unexpected(ok.error());
  r.ok = *ok;
  if (present(*f, "http_status")) {
    // The bounds keep the cast to 16 bits lossless, and the null check above is what allows the
    // optional to be dereferenced untested.
    auto code = f->opt_int("http_status", 0, 65535, "u16");
    if (!code) return std::unexpected(code.error());
    r.http_status = static_cast<std::uint16_t>(**code);
  }
  if (present(*f, "bytes")) {
    auto bytes = f->opt_u64("bytes");
    if (!bytes) return std::unexpected(bytes.error());
    r.bytes = *bytes;
  }
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"sha256", &r.sha256},
      {"error", &r.error},
      {"wire_error", &r.wire_error},
      {"wire_message", &r.wire_message},
      {"apns_id", &r.apns_id}};
  for (const auto& [key, slot] : texts) {
    auto v = nullable_text(*f, key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  return r;
}

// Missing values are written as null, not dropped, so a bare failure of operation 2 starts
// `{"op_index":2,"status":"fail","http_status":null`.
std::string op_result_json(const OpResult& r) {
  std::string out = "{";
  put_u64(out, "op_index", r.op_index);
  put_text(out, "status", r.ok ? "ok" : "fail");
  put_key(out, "http_status");
  out += r.http_status ? std::to_string(*r.http_status) : "null";
  put_key(out, "bytes");
  out += r.bytes ? std::to_string(*r.bytes) : "null";
  put_opt_text(out, "sha256", r.sha256);
  put_opt_text(out, "error", r.error);
  put_opt_text(out, "wire_error", r.wire_error);
  put_opt_text(out, "wire_message", r.wire_message);
  put_opt_text(out, "apns_id", r.apns_id);
  out += '}';
  return out;
}

// entries_ holds pointers, not copies: inherited entries still belong to `environ`, and the added
// one points into parent_, which must not change afterwards. Changing the environment while the
// list is in use can leave its pointers dangling. Process 4321 adds `QUILLMERE_FETCH_PARENT=4321`.
HelperEnvironment::HelperEnvironment() : parent_(std::string(kParentEnv) + "=" + std::to_string(::getpid())) {
  const std::string prefix = std::string(kParentEnv) + "=";
  // The prefix includes the `=`, so a variable whose name merely begins with kParentEnv is kept.
  // `environ` itself can be null, for example after clearenv.
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) entries_.push_back(*e);
  entries_.push_back(parent_.data());
  entries_.push_back(nullptr);
}

}  // namespace quillmere::common::fetch_job
