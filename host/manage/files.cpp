#include "host/manage/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include "common/base64.hpp"
#include "common/json_pretty.hpp"
#include "common/random.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/manage/audit.hpp"
#include "host/manage/exec_run.hpp"

namespace quillmere::host::manage::files {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Symbolic links, `.` and `..` resolved as far as the path exists; the rest
// normalised as text. A missing tail can therefore not climb back out.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return r;
}

constexpr std::size_t kMaxFiles = 256;
constexpr std::size_t kMaxPath = 512;
constexpr std::size_t kMaxFile = 16'777'216;
constexpr std::size_t kMaxStage = 33'554'432;

std::string os_text(int e) { return std::strerror(e); }

}  // namespace

bool path_in_staging(const fs::path& config_dir, std::string_view path) {
  if (path.empty() || path.front() == '-' || path.front() != '/') return false;
  const fs::path root = resolved(config_dir / "manage" / "staging");
  const fs::path target = resolved(fs::path(path));
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

std::string unique_suffix(std::int64_t now_ms) {
  return std::to_string(now_ms < 0 ? 0 : now_ms) + "-" + std::to_string(::getpid());
}

std::string sanitize_label(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 48; ++chars) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  return out;
}

fs::path temp_dir(const fs::path& config_dir) { return config_dir / "manage" / "tmp"; }

std::expected<void, FileError> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(FileError{"create " + dir.string() + ": " + ec.message()});
  ::chmod(dir.c_str(), 0700);
  return {};
}

std::expected<void, FileError> write_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(FileError{"write " + path.string() + ": " + os_text(errno)});
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(FileError{"write " + path.string() + ": " + os_text(e)});
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0600);
  if (::close(fd) != 0) return std::unexpected(FileError{"write " + path.string() + ": " + os_text(errno)});
  return {};
}

std::expected<std::string, std::string> normalise_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath) return std::unexpected("relative_path empty or too long");
  if (path.front() == '/' || path.front() == '\\') return std::unexpected("relative_path must not be absolute");
  std::string out;
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected("relative_path must not contain '..'");
    if (part.find('\0') != std::string_view::npos) return std::unexpected("invalid path component");
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return std::unexpected("relative_path resolved empty");
  return out;
}

namespace {

// Creates `<base>`, or `<base>-2`, `<base>-3`, ... when the name is taken, so
// two stages never share a directory.
std::expected<fs::path, FileError> create_exclusive_dir(const fs::path& parent, const std::string& base) {
  for (int n = 1;; ++n) {
    const fs::path dir = parent / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::mkdir(dir.c_str(), 0700) == 0) {
      ::chmod(dir.c_str(), 0700);
      return dir;
    }
    if (errno != EEXIST || n >= 10000) return std::unexpected(FileError{"create " + dir.string() + ": " + os_text(errno)});
  }
}

}  // namespace

std::expected<std::string, Refusal> stage_files(const fs::path& config_dir, StageBody body, std::int64_t now_ms) {
  if (body.files.empty()) return std::unexpected(Refusal{400, "bad_request", "files array must not be empty"});
  if (body.files.size() > kMaxFiles)
    return std::unexpected(
        Refusal{413, "body_too_large", "too many files (max " + std::to_string(kMaxFiles) + ")"});
  struct Decoded {
    std::string path;
    std::string bytes;
  };
  std::vector<Decoded> decoded;
  decoded.reserve(body.files.size());
  std::size_t total = 0;
  for (auto& f : body.files) {
    auto norm = normalise_relative_path(f.relative_path);
    if (!norm) return std::unexpected(Refusal{400, "bad_path", norm.error()});
    auto bytes = common::base64_decode(common::trim_unicode_ws(f.content_b64));
    if (!bytes) return std::unexpected(Refusal{400, "bad_request", "invalid base64 for " + f.relative_path});
    std::string().swap(f.content_b64);  // the text is no longer needed
    if (bytes->size() > kMaxFile)
      return std::unexpected(Refusal{413, "body_too_large",
                                     "file " + f.relative_path + " exceeds max size (" + std::to_string(kMaxFile) +
                                         " bytes)"});
    total += bytes->size();
    if (total > kMaxStage)
      return std::unexpected(
          Refusal{413, "body_too_large", "stage total exceeds max size (" + std::to_string(kMaxStage) + " bytes)"});
    decoded.push_back({std::move(*norm), std::move(*bytes)});
  }
  const fs::path staging = config_dir / "manage" / "staging";
  if (auto r = create_private_dir(staging); !r) return std::unexpected(Refusal{500, "unavailable", r.error().message});
  std::string label = body.label ? sanitize_label(*body.label) : std::string();
  if (label.empty()) label = "plugin";
  auto dir = create_exclusive_dir(staging, label + "-" + unique_suffix(now_ms));
  if (!dir) return std::unexpected(Refusal{500, "unavailable", dir.error().message});
  for (auto& d : decoded) {
    const fs::path target = *dir / d.path;
    if (auto r = create_private_dir(target.parent_path()); !r)
      return std::unexpected(Refusal{500, "unavailable", r.error().message});
    if (auto r = write_private_file(target, d.bytes); !r)
      return std::unexpected(Refusal{500, "unavailable", r.error().message});
    std::string().swap(d.bytes);
  }
  std::error_code ec;
  fs::path resolved_dir = fs::canonical(*dir, ec);
  if (ec) resolved_dir = *dir;
  const std::string staging_path = common::utf8_lossy(resolved_dir.string());
  json::object o;
  o["byte_len"] = total;
  o["file_count"] = body.files.size();
  o["install_hint"] = json::object{
      {"args", json::array{"plugin", "install", staging_path, "--json"}},
      {"note",
       "Call POST /v1/manage/exec with these args after staging; only paths under manage/staging are admitted for "
       "sideload."}};
  o["ok"] = true;
  o["staging_path"] = staging_path;
  return common::to_sorted_compact_json(o);
}

}  // namespace quillmere::host::manage::files

namespace quillmere::host::manage::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using asio::awaitable;
using common::record::Fields;
using common::record::Node;
using common::record::RecordShape;
using common::record::UnknownKeys;
using files::FileError;

namespace {

constexpr std::string_view kSource = "manage_operator";
constexpr std::size_t kImportLimit = 1'048'576;
constexpr std::size_t kExportLimit = 1'048'576;
constexpr std::size_t kStatsLimit = 8'388'608;

Reply bad_json() { return error_response(400, "bad_request", "invalid JSON body"); }
Reply rate_limited() {
  return error_response(429, "rate_limited", "manage plane rate limit exceeded for this operator; retry later");
}

// Authentication and the operator's rate check: the operator id, or the reply.
std::expected<std::string, Reply> admit(ManageServerState& state, const std::optional<std::string>& authorization) {
  std::optional<std::string_view> view;
  if (authorization) view = *authorization;
  auto who = authenticate_operator(state.store, view);
  if (!who) return std::unexpected(who.error());
  if (!rate_check(*state.limits, who->operator_id)) return std::unexpected(rate_limited());
  return who->operator_id;
}

// A string member that may be absent or null (nothing), or a string.
std::optional<std::optional<std::string>> nullable_string(const Fields& f, std::string_view key) {
  const Node* v = f.get(key);
  if (v == nullptr || v->kind == Node::Kind::Null) return std::optional<std::string>{};
  if (v->kind != Node::Kind::String) return std::nullopt;
  return std::optional<std::string>(v->s);
}

bool valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A temporary name under `manage/tmp` that no other request can share: the
// suffix, then a random tail.
std::string temp_name(std::string_view prefix, std::string_view middle, std::int64_t now_ms, std::string_view ext) {
  std::string tail;
  if (auto r = common::random_bytes(6)) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : *r) {
      tail.push_back(kHex[c >> 4]);
      tail.push_back(kHex[c & 15]);
    }
  }
  std::string name(prefix);
  if (!middle.empty()) name.append(middle).push_back('-');
  name += files::unique_suffix(now_ms);
  if (!tail.empty()) name += "-" + tail;
  name += ext;
  return name;
}

// Creates a new file (never an existing one) with mode 0600 from the start
// and writes the bytes; a half-written file is removed.
std::expected<void, FileError> write_new_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(FileError{"write " + path.string() + ": " + std::strerror(errno)});
  int err = 0;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(FileError{"write " + path.string() + ": " + std::strerror(err)});
  }
  return {};
}

// Removes the file when dropped, whatever path the request took.
struct TempFile {
  fs::path path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The whole file if it is at most `limit` bytes; `too_large` set otherwise.
struct ReadBack {
  std::string bytes;
  bool too_large = false;
};
std::expected<ReadBack, std::string> read_limited(const fs::path& path, std::size_t limit) {
  ReadBack out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // An export that succeeded without writing its file had nothing to export
  // (a profile with nothing configured): that is an empty export.
  if (fd < 0 && errno == ENOENT) return out;
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    if (out.bytes.size() + static_cast<std::size_t>(n) > limit) {
      out.too_large = true;
      out.bytes.clear();
      break;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

json::object run_members(const exec::ExecOutcome& o) {
  json::object r;
  r["duration_ms"] = o.duration_ms;
  r["exit_code"] = o.exit_code;
  r["stderr"] = exec::truncate_output(o.stderr_text);
  r["stdout"] = exec::truncate_output(o.stdout_text);
  return r;
}

struct ExportPlan {
  std::vector<std::string> audit_argv;
  std::string tier;
  std::vector<std::string> args_before_out;  // the command up to `--out`
  std::vector<std::string> args_after_out;
  std::string temp_prefix, temp_middle, temp_ext;
  std::size_t limit;
  std::string too_large_message, read_failed_prefix, filename;
};

// config-export and stats-export after their body: run the export into a
// private temporary file and return its bytes.
awaitable<Reply> run_export(std::shared_ptr<ManageServerState> state, const Peer& peer, const std::string& operator_id,
                            ExportPlan plan) {
  auto deny = [&](unsigned status, std::string_view code, std::string_view message) {
    audit::append(state->audit_path, operator_id, plan.audit_argv, "deny", message, std::nullopt, std::nullopt,
                  kSource, plan.tier, peer.text, false);
    return error_response(status, code, message);
  };
  const fs::path tmp = files::temp_dir(state->config_dir);
  if (auto r = co_await on_blocking([&] { return files::create_private_dir(tmp); }); !r)
    co_return deny(500, "unavailable", r.error().message);
  TempFile out{tmp / temp_name(plan.temp_prefix, plan.temp_middle, state->wall_ms(), plan.temp_ext)};
  std::vector<std::string> args = plan.args_before_out;
  args.push_back("--out");
  args.push_back(out.path.string());
  args.insert(args.end(), plan.args_after_out.begin(), plan.args_after_out.end());
  // The runner has killed and reaped a child it gave up on before it returns,
  // so removing the file afterwards cannot race a late write.
  auto ran = co_await exec::run(state->runner, state->config_dir, std::move(args), std::nullopt);
  if (!ran) co_return deny(500, "exec_failed", ran.error().message);
  json::object reply = run_members(*ran);
  if (ran->exit_code != 0) {
    reply["ok"] = false;
    audit::append(state->audit_path, operator_id, plan.audit_argv, "allow", std::nullopt, ran->exit_code,
                  ran->duration_ms, kSource, plan.tier, peer.text, false);
    co_return json_response(200, reply);
  }
  auto read = co_await on_blocking([&] { return read_limited(out.path, plan.limit); });
  if (!read) co_return deny(500, "export_read_failed", plan.read_failed_prefix + read.error());
  if (read->too_large) co_return deny(413, "body_too_large", plan.too_large_message);
  reply["byte_len"] = read->bytes.size();
  reply["content_b64"] = common::base64_encode(read->bytes);
  reply["filename"] = plan.filename;
  reply["ok"] = true;
  audit::append(state->audit_path, operator_id, plan.audit_argv, "allow", std::nullopt, ran->exit_code,
                ran->duration_ms, kSource, plan.tier, peer.text, false);
  co_return json_response(200, reply);
}

}  // namespace

awaitable<Reply> plugin_stage(std::shared_ptr<ManageServerState> state, Peer peer,
                              std::optional<std::string> authorization, std::string body) {
  auto op = admit(*state, authorization);
  if (!op) co_return op.error();
  files::StageBody stage;
  {
    auto root = common::record::parse_json(body);
    std::string().swap(body);
    if (!root) co_return bad_json();
    static const RecordShape shape{"struct PluginStageBody", {{"label", false}, {"files", true}}};
    auto f = Fields::open_record(*root, shape, UnknownKeys::Skip);
    if (!f) co_return bad_json();
    auto label = nullable_string(*f, "label");
    if (!label) co_return bad_json();
    stage.label = std::move(*label);
    const Node* list = f->get("files");
    if (list == nullptr || list->kind != Node::Kind::Array) co_return bad_json();
    static const RecordShape file_shape{"struct StageFile", {{"relative_path", true}, {"content_b64", true}}};
    for (const auto& item : list->items) {
      auto ff = Fields::open_record(item, file_shape, UnknownKeys::Skip);
      if (!ff) co_return bad_json();
      const Node* rp = ff->get("relative_path");
      const Node* b64 = ff->get("content_b64");
      if (rp == nullptr || b64 == nullptr || rp->kind != Node::Kind::String || b64->kind != Node::Kind::String)
        co_return bad_json();
      stage.files.push_back({rp->s, std::move(const_cast<Node*>(b64)->s)});
    }
  }
  const std::vector<std::string> argv{"manage-files", "plugin-stage", "files=" + std::to_string(stage.files.size())};
  auto staged = co_await on_blocking([&] { return files::stage_files(state->config_dir, std::move(stage), state->wall_ms()); });
  if (!staged) {
    audit::append(state->audit_path, *op, argv, "deny", staged.error().message, std::nullopt, std::nullopt, kSource,
                  "none", peer.text, false);
    co_return error_response(staged.error().status, staged.error().code, staged.error().message);
  }
  audit::append(state->audit_path, *op, argv, "allow", std::nullopt, 0, std::nullopt, kSource, "none", peer.text,
                false);
  co_return Reply{200, std::move(*staged), false};
}

awaitable<Reply> config_import(std::shared_ptr<ManageServerState> state, Peer peer,
                               std::optional<std::string> authorization, std::string body) {
  auto op = admit(*state, authorization);
  if (!op) co_return op.error();
  std::string profile, content;
  bool force = false;
  {
    auto root = common::record::parse_json(body);
    if (!root) co_return bad_json();
    static const RecordShape shape{"struct ConfigImportBody", {{"profile", true}, {"content", true}, {"force", false}}};
    auto f = Fields::open_record(*root, shape, UnknownKeys::Skip);
    if (!f) co_return bad_json();
    auto p = f->req_string("profile");
    auto c = f->req_string("content");
    if (!p || !c) co_return bad_json();
    const Node* fv = f->get("force");
    if (fv != nullptr && fv->kind != Node::Kind::Null) {
      if (fv->kind != Node::Kind::Bool) co_return bad_json();
      force = fv->b;
    }
    profile = std::move(*p);
    content = std::move(*c);
  }
  const std::vector<std::string> argv{"manage-files", "config-import", "--profile", profile,
                                      force ? "--force" : "--no-force"};
  auto deny = [&](unsigned status, std::string_view code, std::string_view message) {
    audit::append(state->audit_path, *op, argv, "deny", message, std::nullopt, std::nullopt, kSource, "convenience",
                  peer.text, true);
    return error_response(status, code, message);
  };
  if (!valid_profile_id(profile)) co_return deny(400, "bad_request", "invalid profile id");
  if (content.size() > kImportLimit)
    co_return deny(413, "body_too_large", "content exceeds max size (" + std::to_string(kImportLimit) + " bytes)");
  const fs::path tmp = files::temp_dir(state->config_dir);
  const fs::path path =
      tmp / temp_name("import-", files::sanitize_label(profile), state->wall_ms(), ".env");
  auto written = co_await on_blocking([&]() -> std::expected<void, FileError> {
    if (auto r = files::create_private_dir(tmp); !r) return r;
    return write_new_private_file(path, content);
  });
  if (!written) co_return deny(500, "unavailable", written.error().message);
  TempFile file{path};
  std::vector<std::string> args{"plugin", "config", "import", "--profile", profile, "--from-file", path.string(), "--json"};
  if (force) args.push_back("--force");
  auto ran = co_await exec::run(state->runner, state->config_dir, std::move(args), std::nullopt);
  ::unlink(path.c_str());
  if (!ran) co_return deny(500, "exec_failed", ran.error().message);
  json::object reply = run_members(*ran);
  reply["ok"] = ran->exit_code == 0;
  audit::append(state->audit_path, *op, argv, "allow", std::nullopt, ran->exit_code, ran->duration_ms, kSource,
                "convenience", peer.text, true);
  co_return json_response(200, reply);
}

awaitable<Reply> config_export(std::shared_ptr<ManageServerState> state, Peer peer,
                               std::optional<std::string> authorization, std::string body) {
  auto op = admit(*state, authorization);
  if (!op) co_return op.error();
  std::string profile;
  {
    auto root = common::record::parse_json(body);
    if (!root) co_return bad_json();
    static const RecordShape shape{"struct ConfigExportBody", {{"profile", true}}};
    auto f = Fields::open_record(*root, shape, UnknownKeys::Skip);
    if (!f) co_return bad_json();
    auto p = f->req_string("profile");
    if (!p) co_return bad_json();
    profile = std::move(*p);
  }
  ExportPlan plan;
  plan.audit_argv = {"manage-files", "config-export", "--profile", profile};
  plan.tier = "convenience";
  if (!valid_profile_id(profile)) {
    audit::append(state->audit_path, *op, plan.audit_argv, "deny", "invalid profile id", std::nullopt, std::nullopt,
                  kSource, plan.tier, peer.text, false);
    co_return error_response(400, "bad_request", "invalid profile id");
  }
  plan.args_before_out = {"plugin", "config", "export", "--profile", profile, "--confirm", "--force"};
  plan.args_after_out = {"--json"};
  plan.temp_prefix = "export-";
  plan.temp_middle = files::sanitize_label(profile);
  plan.temp_ext = ".env";
  plan.limit = kExportLimit;
  plan.too_large_message = "export exceeds max size (" + std::to_string(kExportLimit) + " bytes)";
  plan.read_failed_prefix = "export succeeded but reading temp file failed: ";
  plan.filename = "quillmere-credentials-" + profile + ".env";
  co_return co_await run_export(state, peer, *op, std::move(plan));
}

awaitable<Reply> stats_export(std::shared_ptr<ManageServerState> state, Peer peer,
                              std::optional<std::string> authorization) {
  auto op = admit(*state, authorization);
  if (!op) co_return op.error();
  ExportPlan plan;
  plan.audit_argv = {"manage-files", "stats-export"};
  plan.tier = "none";
  plan.args_before_out = {"stats", "export"};
  plan.args_after_out = {"--json"};
  plan.temp_prefix = "stats-export-";
  plan.temp_ext = ".json";
  plan.limit = kStatsLimit;
  plan.too_large_message = "stats export exceeds max size (" + std::to_string(kStatsLimit) + " bytes)";
  plan.read_failed_prefix = "stats export succeeded but reading temp file failed: ";
  plan.filename = "quillmere-stats-export.json";
  co_return co_await run_export(state, peer, *op, std::move(plan));
}

}  // namespace quillmere::host::manage::server
