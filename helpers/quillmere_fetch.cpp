// quillmere-fetch: the network fetch helper. The host never opens a network
// connection itself; it starts this program with `--job -`, writes one
// `fetch-job-v1` document to its standard input and reads back one result
// line per operation on standard output.
//
// Safety rules, whatever the job says:
// - only http:// and https:// URLs (redirects included; an https base never
//   follows a redirect to plain http);
// - every response is capped while it downloads (`max_bytes`, and
//   `expected_size` for objects): the transfer stops at the first byte over;
// - a destination is one file directly inside the job's staging root, written
//   under a temporary name created without following symbolic links, and
//   renamed into place only after every check passed; failed downloads leave
//   nothing behind.
//
// Exit status: 0 when every operation succeeded, 1 when some failed (each
// still has its result line), 3 for an unusable command line or job, 4 when
// the network library cannot start.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/canonical.hpp"
#include "common/fetch_job.hpp"
#include "common/record.hpp"

namespace {

namespace fj = quillmere::common::fetch_job;
using fj::OpResult;

constexpr std::size_t kMaxJobBytes = 16u << 20;
constexpr int kExitJob = 3;
constexpr int kExitEnvironment = 4;

std::string errno_text(int err) { return std::strerror(err); }

void diag(std::string_view text) { std::cerr << "quillmere-fetch: " << text << '\n'; }

// ---- destinations ------------------------------------------------------------------

// The staging root, opened as a directory, and the file name a destination
// names inside it.
struct Destination {
  int dir_fd = -1;
  std::string name;
};

// A destination is a bare file name, or a path whose parent is exactly the
// staging root; "." and ".." are never names.
std::expected<std::string, std::string> dest_name(std::string_view staging_root, std::string_view dest) {
  namespace fs = std::filesystem;
  const fs::path p(dest);
  std::string name;
  if (p.is_absolute()) {
    fs::path root = fs::path(staging_root).lexically_normal();
    if (root.has_filename() == false && root != root.root_path()) root = root.parent_path();
    if (p.parent_path().lexically_normal() != root || p.lexically_normal() != p)
      return std::unexpected(fmt::format("dest '{}' is not a file directly inside the staging root", dest));
    name = p.filename().string();
  } else {
    name = std::string(dest);
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("dest '{}' is not a file directly inside the staging root", dest));
  return name;
}

// A file being downloaded: a temporary name beside the destination, removed
// unless `commit` renames it into place.
class PartFile {
 public:
  PartFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!part_.empty()) ::unlinkat(dir_fd_, part_.c_str(), 0);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  std::optional<std::string> open() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      part_ = fmt::format(".{}.part-{}-{}", name_, ::getpid(), attempt);
      fd_ = ::openat(dir_fd_, part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) return std::nullopt;
      if (errno != EEXIST) break;
    }
    const std::string err = errno_text(errno);
    part_.clear();
    return "cannot create the destination: " + err;
  }
  bool write(const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  std::optional<std::string> commit() {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return "cannot write the destination: " + errno_text(errno);
    }
    fd_ = -1;
    // renameat replaces a symbolic link at the destination instead of following it.
    if (::renameat(dir_fd_, part_.c_str(), dir_fd_, name_.c_str()) != 0)
      return "cannot place the destination: " + errno_text(errno);
    part_.clear();
    return std::nullopt;
  }

 private:
  int dir_fd_;
  std::string name_;
  std::string part_;
  int fd_ = -1;
};

// ---- transfers -----------------------------------------------------------------------

struct Sink {
  PartFile* file = nullptr;  // nothing: the body is counted and hashed only
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  bool over_cap = false;
  bool write_failed = false;
  EVP_MD_CTX* hash = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->received + n > sink->cap) {
    sink->over_cap = true;
    return 0;  // stops the transfer
  }
  sink->received += n;
  EVP_DigestUpdate(sink->hash, data, n);
  if (sink->file && !sink->file->write(data, n)) {
    sink->write_failed = true;
    return 0;
  }
  return n;
}

struct Request {
  std::string url;
  std::optional<std::string> post_body;  // JSON
  std::uint64_t cap = 0;                 // response bytes allowed
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;  // 64 lower-case hex digits
  std::optional<std::string> dest;
  bool with_bearer = true;       // the job's bearer, when it has one
  bool follow_redirects = true;
};

struct Context {
  const fj::FetchJob& job;
  int staging_fd = -1;
};

std::string hex(const unsigned char* md, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned k = 0; k < len; ++k) {
    out += kHex[md[k] >> 4];
    out += kHex[md[k] & 15];
  }
  return out;
}

// Verification is always on; SSL_CERT_FILE and SSL_CERT_DIR replace the
// system's trust store when set (libcurl itself reads neither).
void trust_from_environment(CURL* c) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
}

OpResult perform(const Context& ctx, std::uint64_t index, const Request& req) {
  OpResult r;
  r.op_index = index;
  const auto fail = [&](std::string error) {
    r.ok = false;
    r.error = std::move(error);
    return r;
  };

  std::unique_ptr<PartFile> part;
  if (req.dest) {
    auto name = dest_name(ctx.job.staging_root, *req.dest);
    if (!name) return fail(name.error());
    if (ctx.staging_fd < 0) return fail("the staging root cannot be opened");
    part = std::make_unique<PartFile>(ctx.staging_fd, *name);
    if (auto e = part->open()) return fail(*e);
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!curl || !hash) return fail("the network library could not start a transfer");
  EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);

  Sink sink{part.get(), req.cap, 0, false, false, hash.get()};
  const bool https = ctx.job.base_url.starts_with("https://");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ctx.job.connect_timeout_secs));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(ctx.job.op_timeout_secs));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.cap > INT64_MAX ? INT64_MAX : req.cap));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quillmere-fetch/1");
  trust_from_environment(c);
  curl_slist* headers = nullptr;
  if (req.post_body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.post_body->size()));
  }
  if (ctx.job.bearer && req.with_bearer) {
    // Sent to the job's host only: curl drops it when a redirect changes host.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, ctx.job.bearer->c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  char curl_error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);

  const CURLcode rc = curl_easy_perform(c);
  if (headers) curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0 && status <= 65535) r.http_status = static_cast<std::uint16_t>(status);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_DigestFinal_ex(hash.get(), md, &md_len);
  const std::string digest = hex(md, md_len);

  if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("response exceeds the {}-byte limit", req.cap));
  if (sink.write_failed) return fail("cannot write the destination: " + errno_text(errno));
  if (rc != CURLE_OK) return fail(curl_error[0] ? curl_error : curl_easy_strerror(rc));
  r.bytes = sink.received;
  r.sha256 = digest;
  if (status < 200 || status > 299) {
    r.ok = false;
    return r;  // the host reports the HTTP status
  }
  if (req.expected_size && sink.received != *req.expected_size)
    return fail(fmt::format("size mismatch: expected {} bytes, got {}", *req.expected_size, sink.received));
  if (req.expected_sha256 && digest != *req.expected_sha256)
    return fail(fmt::format("digest mismatch: expected sha256:{}, got sha256:{}", *req.expected_sha256, digest));
  if (part)
    if (auto e = part->commit()) return fail(*e);
  r.ok = true;
  return r;
}

std::string join(std::string_view base, std::string_view path) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += path;
  return out;
}

// ---- push notifications -----------------------------------------------------------------

constexpr std::uint64_t kApnsReplyCap = 64u << 10;

struct ApnsReply {
  std::string body;
  bool over_cap = false;
  std::optional<std::string> apns_id;
};

size_t on_apns_body(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<ApnsReply*>(user);
  const std::size_t n = size * count;
  if (reply->body.size() + n > kApnsReplyCap) {
    reply->over_cap = true;
    return 0;
  }
  reply->body.append(data, n);
  return n;
}

size_t on_apns_header(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<ApnsReply*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "apns-id") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
      reply->apns_id = std::string(value);
    }
  }
  return n;
}

// The `reason` member of an APNs error reply, when the body is such an object.
std::optional<std::string> apns_reason(const std::string& body) {
  auto root = quillmere::common::record::parse_json(body);
  if (!root || root->kind != quillmere::common::record::Node::Kind::Table) return std::nullopt;
  const auto* reason = root->find("reason");
  if (!reason || reason->kind != quillmere::common::record::Node::Kind::String) return std::nullopt;
  return reason->s;
}

bool header_safe(std::string_view v) {
  for (char ch : v)
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  return true;
}

// One push over HTTP/2: POST {base_url}/3/device/{token} with the provider
// token and the apns-* headers. A 2xx reply is ok (its apns-id kept); any
// other reply fails with its status and the body's `reason`.
OpResult post_apns(const Context& ctx, std::uint64_t index, const fj::PostApns& op) {
  OpResult r;
  r.op_index = index;
  const auto fail = [&](std::string error) {
    r.ok = false;
    r.error = std::move(error);
    return r;
  };
  // A device token is hex digits: nothing else may reach the request path.
  if (op.device_token.empty() || op.device_token.size() > 200 ||
      op.device_token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return fail("device_token must be 1 to 200 hexadecimal digits");
  for (const auto* v : {&op.apns_topic, &op.apns_push_type, &op.apns_priority, &op.apns_expiration})
    if (!header_safe(*v)) return fail("an apns header value holds a line break");
  if (op.apns_collapse_id && !header_safe(*op.apns_collapse_id))
    return fail("an apns header value holds a line break");
  if (!ctx.job.bearer || !header_safe(*ctx.job.bearer)) return fail("the job carries no usable provider token");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("the network library could not start a transfer");
  CURL* c = curl.get();
  const std::string url = join(ctx.job.base_url, "/3/device/" + op.device_token);
  ApnsReply reply;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ctx.job.connect_timeout_secs));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(ctx.job.op_timeout_secs));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_apns_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_apns_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quillmere-fetch/1");
  trust_from_environment(c);

  std::string authorization = "authorization: bearer " + *ctx.job.bearer;
  curl_slist* headers = nullptr;
  const std::vector<std::string> lines = {
      "content-type: application/json",      "apns-topic: " + op.apns_topic,
      "apns-push-type: " + op.apns_push_type, "apns-priority: " + op.apns_priority,
      "apns-expiration: " + op.apns_expiration};
  headers = curl_slist_append(headers, authorization.c_str());
  for (const auto& line : lines) headers = curl_slist_append(headers, line.c_str());
  std::string collapse;
  if (op.apns_collapse_id) {
    collapse = "apns-collapse-id: " + *op.apns_collapse_id;
    headers = curl_slist_append(headers, collapse.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, op.payload_json.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(op.payload_json.size()));
  char curl_error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);

  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);  // libcurl keeps no copy past the transfer
  OPENSSL_cleanse(authorization.data(), authorization.size());
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0 && status <= 65535) r.http_status = static_cast<std::uint16_t>(status);
  if (reply.over_cap) return fail(fmt::format("response exceeds the {}-byte limit", kApnsReplyCap));
  if (rc != CURLE_OK) return fail(curl_error[0] ? curl_error : curl_easy_strerror(rc));
  r.bytes = reply.body.size();
  if (status >= 200 && status <= 299) {
    r.ok = true;
    r.apns_id = reply.apns_id;
    return r;
  }
  r.wire_error = apns_reason(reply.body);
  return fail(fmt::format("APNs refused the notification with HTTP {}", status));
}

// Object names are digests: a closed alphabet, so no path can be smuggled in.
bool plain_digest(std::string_view d) {
  if (d.empty()) return false;
  for (char ch : d)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != ':' && ch != '-' && ch != '_' && ch != '.')
      return false;
  return d.find("..") == std::string_view::npos;
}

// POSTs the body as application/json and keeps the answer (at most
// max_bytes) at dest. Nothing that identifies the sender goes with it: no
// Authorization header even when the job carries a bearer, no cookies, and a
// redirect is answered with its own status rather than followed.
OpResult post_json(const Context& ctx, std::uint64_t index, const fj::PostJson& op) {
  if (!op.path.starts_with('/')) {
    OpResult r;
    r.op_index = index;
    r.error = "path must begin with '/'";
    return r;
  }
  Request req{join(ctx.job.base_url, op.path), op.body_json, op.max_bytes, std::nullopt, std::nullopt, op.dest};
  req.with_bearer = false;
  req.follow_redirects = false;
  return perform(ctx, index, req);
}

OpResult run_op(const Context& ctx, std::uint64_t index, const fj::FetchOp& op) {
  const auto failed = [&](std::string error) {
    OpResult r;
    r.op_index = index;
    r.error = std::move(error);
    return r;
  };
  if (const auto* o = std::get_if<fj::GetJson>(&op)) {
    if (!o->path.starts_with('/')) return failed("path must begin with '/'");
    return perform(ctx, index, Request{join(ctx.job.base_url, o->path), std::nullopt, o->max_bytes, std::nullopt,
                                       std::nullopt, o->dest});
  }
  if (const auto* o = std::get_if<fj::GetObject>(&op)) {
    if (!plain_digest(o->digest)) return failed("digest has characters outside its alphabet");
    std::uint64_t cap = o->max_bytes;
    if (o->expected_size && *o->expected_size < cap) cap = *o->expected_size;
    return perform(ctx, index,
                   Request{join(ctx.job.base_url, "/v1/objects/" + o->digest), std::nullopt, cap, o->expected_size,
                           quillmere::common::canonical::parse_sha256_digest(o->digest), o->dest});
  }
  if (const auto* o = std::get_if<fj::PostJson>(&op)) return post_json(ctx, index, *o);
  return post_apns(ctx, index, std::get<fj::PostApns>(op));
}

std::optional<std::string> read_job_text(std::string_view source) {
  std::FILE* in = source == "-" ? stdin : std::fopen(std::string(source).c_str(), "rb");
  if (!in) return std::nullopt;
  std::string text;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    text.append(buf, n);
    if (text.size() > kMaxJobBytes) break;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (in != stdin) std::fclose(in);
  if (text.size() > kMaxJobBytes) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::nullopt;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by the host, the helper ends with it however it ends, as a plugin
  // does: a killed install leaves no download running. A host already gone
  // before the signal was armed is caught by the parent check.
  if (const char* parent = std::getenv(std::string(fj::kParentEnv).c_str())) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || std::to_string(::getppid()) != parent) return kExitEnvironment;
  }
  if (argc != 3 || std::string_view(argv[1]) != "--job") {
    diag("usage: quillmere-fetch --job <file|->");
    return kExitJob;
  }
  auto text = read_job_text(argv[2]);
  if (!text) {
    diag("the job could not be read");
    return kExitJob;
  }
  auto job = fj::parse_job(*text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!job) {
    diag("the job is not a fetch-job-v1 document: " + job.error().text());
    return kExitJob;
  }
  if (!job->base_url.starts_with("http://") && !job->base_url.starts_with("https://")) {
    diag("base_url must be an http:// or https:// URL");
    return kExitJob;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    diag("the network library could not start");
    return kExitEnvironment;
  }
  Context ctx{*job, ::open(job->staging_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  bool all_ok = true;
  for (std::size_t k = 0; k < job->ops.size(); ++k) {
    const OpResult r = run_op(ctx, k, job->ops[k]);
    all_ok = all_ok && r.ok;
    std::cout << fj::op_result_json(r) << '\n' << std::flush;
  }
  if (ctx.staging_fd >= 0) ::close(ctx.staging_fd);
  if (job->bearer) OPENSSL_cleanse(job->bearer->data(), job->bearer->size());
  curl_global_cleanup();
  return all_ok ? 0 : 1;
}
