/*
 * Moves files in and out over HTTP: it turns a streamed JSON upload into a directory under
 * `manage/staging`, and it runs config import, config export and stats export as child commands
 * that read or write a short-lived file under `manage/tmp`. Upload chunks pass through `feed` into
 * a push parser, whose events give each value a role and decode base64 into scratch files;
 * `finish` then picks the answer and renames the files into place. Refusals and disk errors met on
 * the way are only remembered, because a malformed body takes precedence. A begin row precedes any
 * child or any move into staging.
 */
#include "host/manage/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <unordered_set>

#include <cerrno>
#include <cstring>

#include "common/base64.hpp"
#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/random.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/manage/audit.hpp"
#include "host/manage/exec_run.hpp"
#include "host/http_server/http_body_stream.hpp"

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
// Counted in bytes on the path as sent, before normalising: 512 pass, 513 do not.
constexpr std::size_t kMaxPath = 512;
// Decoded bytes, 16 MiB for a file and 32 MiB for a stage, both inclusive: two files of full size
// just fit.
constexpr std::size_t kMaxFile = 16'777'216;
constexpr std::size_t kMaxStage = 33'554'432;

std::string os_text(int e) { return std::strerror(e); }

}  // namespace

bool path_in_staging(const fs::path& config_dir, std::string_view path) {
  // Relative paths are refused outright, since they would depend on the working directory; this
  // also keeps out anything that reads as an option.
  if (path.empty() || path.front() == '-' || path.front() != '/') return false;
  const fs::path root = resolved(config_dir / "manage" / "staging");
  const fs::path target = resolved(fs::path(path));
  auto r = root.begin();
  auto t = target.begin();
  // Compares whole components, not text: `manage/staging2/x` shares the prefix `staging` but fails
  // at the component `staging2`. A target shorter than the root fails, and the staging directory
  // itself counts as inside.
  for (; r != root.end(); ++r, ++t) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

// Two calls in the same millisecond give the same text, for example `1700-42` for time 1700 and
// process 42, so callers add a random tail or a number. A negative time becomes 0.
std::string unique_suffix(std::int64_t now_ms) {
  return std::to_string(now_ms < 0 ? 0 : now_ms) + "-" + std::to_string(::getpid());
}

std::string sanitize_label(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  // Counts characters, not bytes: the lead byte gives the length and the whole sequence becomes
  // one `_`, so `é/a` gives `__a`. Dots and slashes go the same way, and the result has at most 48
  // bytes. A sequence cut off at the end only moves `i` past the size, which ends the loop.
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

// The mode is set again after creation, because a directory that was already there keeps its old
// one.
std::expected<void, FileError> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(FileError{"create " + dir.string() + ": " + ec.message()});
  ::chmod(dir.c_str(), 0700);
  return {};
}

std::expected<void, FileError> write_private_file(const fs::path& path, std::string_view bytes) {
  // The mode given here counts only for a new file; for an existing one, which is truncated, the
  // fchmod below sets it. A symbolic link as the last component makes the open fail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(FileError{"write " + path.string() + ": " + os_text(errno)});
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as an I/O error, as retrying it could loop forever.
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(FileError{"write " + path.string() + ": " + os_text(e)});
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0600);
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(FileError{"write " + path.string() + ": " + os_text(errno)});
  return {};
}

std::expected<std::string, std::string> normalise_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath) return std::unexpected("relative_path empty or too long");
  if (path.front() == '/' || path.front() == '\\') return std::unexpected("relative_path must not be absolute");
  std::string out;
  // The loop also visits the empty piece after a trailing slash and skips it, so `a//./b/` becomes
  // `a/b`. A `..` is refused, not resolved: `a/../b` fails although it would stay inside.
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected("relative_path must not contain '..'");
    // A NUL would end the C string passed to rename, and the file would land under a shorter name.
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
    // mkdir tests and claims the name in one step; a separate check would leave a gap in which
    // another request could take it. Only EEXIST moves on to the next name, up to 10000 of them.
    if (::mkdir(dir.c_str(), 0700) == 0) {
      ::chmod(dir.c_str(), 0700);
      return dir;
    }
    if (errno != EEXIST || n >= 10000) return std::unexpected(FileError{"create " + dir.string() + ": " + os_text(errno)});
  }
}

}  // namespace

namespace {

// The scratch directory of one stage under `manage/tmp`: the suffix, then a
// random tail, so no two requests share one.
std::string scratch_name(std::int64_t now_ms) {
  std::string name = "stage-" + unique_suffix(now_ms);
  // Without random bytes the name is just the suffix; should it be taken, the mkdir in
  // `begin_content` fails and no directory is shared.
  if (auto r = common::random_bytes(6)) {
    static constexpr char kHex[] = "0123456789abcdef";
    name.push_back('-');
    for (unsigned char c : *r) {
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 15]);
    }
  }
  return name;
}

constexpr std::array<std::int8_t, 256> make_b64_values() {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::int8_t, 256> v{};
  // -1 marks every byte outside the alphabet, `=` included, so one sign test finds them; `A` maps
  // to 0 and `/` to 63.
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto kB64 = make_b64_values();

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The code point of a complete UTF-8 sequence (the JSON reader has checked it).
char32_t code_point(const unsigned char* b, int len) {
  if (len == 1) return b[0];
  // The mask strips the length bits of the lead byte, then each further byte adds six bits: E2 80
  // 83 gives 0x2, 0x80 and then 0x2003, an em space.
  char32_t cp = b[0] & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (b[k] & 0x3F);
  return cp;
}

constexpr std::size_t kDecodeBuffer = 256 * 1024;

}  // namespace

// State of one upload, filled by parser events in document order. Chunks can end anywhere, so
// whatever is half read (a key, a string, a base64 quantum, a UTF-8 character) is kept in members
// between calls.
struct StageReceiver::Impl {
  // What a JSON value is to the request.
  enum class Role : std::uint8_t { root, label, files, file, path, content, skip };
  enum class Kind : std::uint8_t { object, array, string, null, other };

  struct Handler {
    // The parser sets no size limits itself; `string_part` cuts the label and path it keeps, and
    // content is decoded piece by piece instead of being collected.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    Impl* self;
    explicit Handler(Impl* s) : self(s) {}
    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return self->open(Kind::array); }
    bool on_array_end(std::size_t, json::error_code&) { return self->close(); }
    bool on_object_begin(json::error_code&) { return self->open(Kind::object); }
    bool on_object_end(std::size_t, json::error_code&) { return self->close(); }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return self->string_part(s, false); }
    bool on_string(json::string_view s, std::size_t, json::error_code&) { return self->string_part(s, true); }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
      self->key.append(s.data(), s.size());
      return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
      self->key.append(s.data(), s.size());
      return self->key_done();
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return self->scalar(Kind::other); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return self->scalar(Kind::other); }
    bool on_double(double, json::string_view, json::error_code&) { return self->scalar(Kind::other); }
    bool on_bool(bool, json::error_code&) { return self->scalar(Kind::other); }
    bool on_null(json::error_code&) { return self->scalar(Kind::null); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
  };

  struct Frame {
    bool object = false;
    Role role = Role::skip;
    std::unordered_set<std::string> keys;  // an object's keys so far, in NFC
  };
  struct Accepted {
    std::string path;  // normalised
    // Position of the entry in `files`, counted from 0, which is also the name of its scratch
    // file.
    std::size_t index;
  };

  fs::path config_dir;
  std::int64_t now_ms;
  json::basic_parser<Handler> parser;

  bool bad = false;
  std::vector<Frame> stack;
  Role member = Role::skip;  // the role of the member whose key was just read
  std::string key;
  // Set from the first part of a string to its last, so that `begin` runs once however many parts
  // arrive.
  bool in_string = false;
  Role string_role = Role::skip;

  bool files_seen = false;
  std::optional<std::string> label;  // its first bytes: enough for the directory name
  // Entries begun, including those past the limit or after a refusal, so `finish` can tell an
  // empty or too long list.
  std::size_t count = 0;

  // The file entry being read.
  bool have_path = false, have_content = false;
  std::string path;      // at most kMaxPath + 1 bytes: a longer one is refused anyway
  bool decoding = false;  // this entry can still decide the answer
  int fd = -1;
  // Can be false while `decoding` is true: after a disk error or an oversized file the text is
  // still checked and counted, just not stored.
  bool writing = false;
  // Moves forward only: whitespace, then the text, then whitespace again. `bad` is final for the
  // entry.
  enum class B64 : std::uint8_t { leading, body, trailing, bad } b64 = B64::leading;
  unsigned char quad[4] = {};
  int quad_n = 0;
  bool padded = false;
  unsigned char carry[4] = {};  // a multi-byte character around the text, in chunks
  int carry_n = 0, carry_len = 0;
  std::uint64_t file_bytes = 0;
  bool b64_ok = false;

  std::unique_ptr<char[]> out{new char[kDecodeBuffer]};
  std::size_t out_n = 0;

  std::uint64_t total = 0;
  std::optional<Refusal> refusal;  // the first entry refused
  // The first disk error. It does not stop the parser, and a refusal is reported in preference to
  // it.
  std::optional<std::string> io_error;
  std::vector<Accepted> accepted;
  std::unordered_set<std::string> staged_paths;  // normalised, of the entries accepted so far
  fs::path scratch;

  // The parser's handler holds `this`, so the object must not move; `StageReceiver` keeps it
  // behind a pointer.
  Impl(fs::path dir, std::int64_t now) : config_dir(std::move(dir)), now_ms(now), parser(options(), this) {}
  ~Impl() {
    // Cleans up an upload dropped at any point: first the open file, then the scratch directory
    // with whatever was not renamed out of it.
    close_file();
    drop_scratch();
  }

  static json::parse_options options() {
    json::parse_options o;
    // Deeper nesting makes the parser fail, which also bounds `stack`.
    o.max_depth = 127;
    return o;
  }

  bool fail() {
    bad = true;
    return false;
  }

  // The role of a value that begins now, checked against its kind.
  bool begin(Kind kind, Role& role) {
    // The role comes from the place, not the value: the outermost value is the root, a member
    // takes the role its key set, and only direct elements of `files` are file entries. `exchange`
    // clears the role so that it serves one value.
    if (stack.empty()) {
      role = Role::root;
    } else if (stack.back().object) {
      role = std::exchange(member, Role::skip);
    } else {
      role = stack.back().role == Role::files ? Role::file : Role::skip;
    }
    switch (role) {
      case Role::root: return kind == Kind::object || fail();
      // Null passes like a missing label: `label` stays unset, and `finish` uses the default name.
      case Role::label: return kind == Kind::string || kind == Kind::null || fail();
      case Role::files:
        files_seen = true;
        return kind == Kind::array || fail();
      case Role::file: return kind == Kind::object || fail();
      case Role::path:
      case Role::content: return kind == Kind::string || fail();
      case Role::skip: return true;
    }
    return true;
  }

  bool open(Kind kind) {
    Role role;
    if (!begin(kind, role)) return false;
    if (role == Role::file) begin_file();
    stack.push_back(Frame{kind == Kind::object, role, {}});
    return true;
  }

  bool close() {
    const Role role = stack.back().role;
    stack.pop_back();
    if (role == Role::file) return end_file();
    return true;
  }

  bool scalar(Kind kind) {
    Role role;
    return begin(kind, role);
  }

  bool key_done() {
    auto& frame = stack.back();
    // ASCII is its own NFC form, so the normaliser runs only for other keys. With it, `é` as one
    // code point and as `e` plus an accent are the same key, and a repeated key fails the body in
    // any object, skipped ones included.
    const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!frame.keys.insert(ascii ? key : common::canonical::nfc_normalize(key)).second) return fail();
    member = Role::skip;
    if (frame.role == Role::root) {
      if (key == "label") member = Role::label;
      if (key == "files") member = Role::files;
    } else if (frame.role == Role::file) {
      if (key == "relative_path") member = Role::path;
      if (key == "content_b64") member = Role::content;
    }
    key.clear();
    return true;
  }

  bool string_part(json::string_view s, bool last) {
    if (!in_string) {
      if (!begin(Kind::string, string_role)) return false;
      in_string = true;
      if (string_role == Role::label) label.emplace();
      if (string_role == Role::path) have_path = true;
      if (string_role == Role::content) begin_content();
    }
    switch (string_role) {
      case Role::label:
        // Keeps at most 192 bytes, 48 characters of up to 4 bytes, which is all `sanitize_label`
        // looks at. With 190 kept, a part of 10 bytes adds 2; the inner min stops the subtraction
        // from wrapping below zero.
        label->append(s.data(), std::min(s.size(), 4 * 48 - std::min<std::size_t>(label->size(), 4 * 48)));
        break;
      case Role::path:
        // Stops at 513 bytes: the one beyond the limit is what makes `normalise_relative_path` see
        // the path as too long.
        path.append(s.data(), std::min(s.size(), kMaxPath + 1 - std::min(path.size(), kMaxPath + 1)));
        break;
      case Role::content:
        if (decoding) decode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
        break;
      default:
        break;
    }
    if (last) {
      in_string = false;
      if (string_role == Role::content) end_content();
    }
    return true;
  }

  // ---- one file entry ----

  void begin_file() {
    ++count;
    have_path = have_content = false;
    path.clear();
    file_bytes = 0;
    b64_ok = false;
    // Once the answer is a refusal, or the list is too long, later entries
    // are only read.
    decoding = !refusal && count <= kMaxFiles;
  }

  void begin_content() {
    have_content = true;
    b64 = B64::leading;
    quad_n = 0;
    padded = false;
    carry_n = carry_len = 0;
    file_bytes = 0;
    out_n = 0;
    if (!decoding || io_error) return;
    // The scratch directory is made with the first content to be stored, so a body that never has
    // any leaves the disk alone.
    if (scratch.empty()) {
      const fs::path tmp = temp_dir(config_dir);
      if (auto r = create_private_dir(tmp); !r) {
        io_error = r.error().message;
        return;
      }
      const fs::path dir = tmp / scratch_name(now_ms);
      if (::mkdir(dir.c_str(), 0700) != 0) {
        io_error = "create " + dir.string() + ": " + os_text(errno);
        return;
      }
      scratch = dir;
    }
    const fs::path file = scratch / std::to_string(count - 1);
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      io_error = "write " + file.string() + ": " + os_text(errno);
      return;
    }
    writing = true;
  }

  void end_content() {
    if (!decoding) return;
    // Valid only if the text stopped on a whole quantum and no whitespace character is half read.
    // Empty text qualifies and gives a file of zero bytes.
    b64_ok = b64 != B64::bad && quad_n == 0 && carry_n == 0;
    flush();
    close_file();
  }

  bool end_file() {
    // Applies also to entries that are only read: a missing member makes the body malformed, and
    // that outranks an earlier refusal.
    if (!have_path || !have_content) return fail();
    if (!decoding) return true;
    decoding = false;
    // The order of these checks decides which refusal is reported when several apply: the path, a
    // duplicate, the base64, then the sizes.
    auto norm = normalise_relative_path(path);
    if (!norm) return refuse(Refusal{400, "bad_path", norm.error()});
    // The same normalised path twice would have one file silently replace
    // the other: refused, like every refusal, before anything is staged.
    if (staged_paths.contains(*norm)) return refuse(Refusal{400, "bad_path", "duplicate relative_path " + path});
    if (!b64_ok) return refuse(Refusal{400, "bad_request", "invalid base64 for " + path});
    if (file_bytes > kMaxFile)
      return refuse(Refusal{413, "body_too_large",
                            "file " + path + " exceeds max size (" + std::to_string(kMaxFile) + " bytes)"});
    total += file_bytes;
    if (total > kMaxStage)
      return refuse(
          Refusal{413, "body_too_large", "stage total exceeds max size (" + std::to_string(kMaxStage) + " bytes)"});
    staged_paths.insert(*norm);
    accepted.push_back({std::move(*norm), count - 1});
    return true;
  }

  // Returns true so that parsing goes on, since the rest of the body must still prove well formed.
  // The entry's file is already closed, so the scratch directory can go now instead of holding
  // disk space until the end.
  bool refuse(Refusal r) {
    refusal = std::move(r);
    drop_scratch();
    return true;
  }

  void close_file() {
    if (fd < 0) return;
    // A close error matters only for a file still being written. After a failed write `io_error`
    // is already set and is kept.
    if (::close(fd) != 0 && writing && !io_error) io_error = "write " + (scratch / std::to_string(count - 1)).string() + ": " + os_text(errno);
    fd = -1;
    writing = false;
  }

  void drop_scratch() {
    if (scratch.empty()) return;
    std::error_code ec;
    fs::remove_all(scratch, ec);
    scratch.clear();
  }

  // ---- base64, in chunks ----

  void flush() {
    // With nothing open the buffer is just emptied, so `emit` finds room while the text is only
    // being checked.
    if (writing) {
      for (std::size_t done = 0; done < out_n;) {
        const ssize_t n = ::write(fd, out.get() + done, out_n - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          io_error = "write " + (scratch / std::to_string(count - 1)).string() + ": " + os_text(n < 0 ? errno : EIO);
          close_file();
          break;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    out_n = 0;
  }

  void emit(std::uint32_t n, int bytes) {
    // Room for three bytes is made even when fewer are stored. `n` holds 24 bits, first byte on
    // top: `TWFu` has the values 19, 22, 5, 46, so `n` is 0x4D616E and the bytes are `Man`.
    if (out_n + 3 > kDecodeBuffer) flush();
    char* o = out.get() + out_n;
    o[0] = static_cast<char>(n >> 16);
    if (bytes > 1) o[1] = static_cast<char>(n >> 8);
    if (bytes > 2) o[2] = static_cast<char>(n);
    out_n += static_cast<std::size_t>(bytes);
    file_bytes += static_cast<std::uint64_t>(bytes);
  }

  // A whole quantum of four characters ('=' only as padding at its end).
  void quantum() {
    quad_n = 0;
    if (padded) {
      b64 = B64::bad;  // padding only at the very end
      return;
    }
    const int a = kB64[quad[0]], b = kB64[quad[1]];
    const bool pad3 = quad[3] == '=', pad2 = quad[2] == '=';
    // The first two characters can never be padding, and `=` in third place needs one in fourth:
    // `TQ=x` is bad.
    if (a < 0 || b < 0 || (pad2 && !pad3)) {
      b64 = B64::bad;
      return;
    }
    const int c = pad2 ? 0 : kB64[quad[2]];
    const int d = pad3 ? 0 : kB64[quad[3]];
    if (c < 0 || d < 0) {
      b64 = B64::bad;
      return;
    }
    const std::uint32_t n = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
    // `TQ==` gives 0x4D0000: the low 16 bits are zero and one byte, `M`, comes out. `TR==` gives
    // 0x4D1000, whose spare bits are not zero, so it is refused.
    if (pad3) {
      padded = true;
      // The bits below the last byte must be zero (the canonical encoding).
      if ((pad2 && (n & 0xFFFF) != 0) || (!pad2 && (n & 0xFF) != 0)) {
        b64 = B64::bad;
        return;
      }
      emit(n, pad2 ? 1 : 2);
    } else {
      emit(n, 3);
    }
  }

  // A byte of the whitespace around the text: whole characters must be
  // Unicode whitespace.
  bool space_byte(unsigned char c) {
    // The lead byte tells how many bytes to wait for, and `carry` holds them across chunks. Until
    // then the answer is true; a character left incomplete is caught by `end_content`.
    if (carry_n == 0) carry_len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    carry[carry_n++] = c;
    if (carry_n < carry_len) return true;
    carry_n = 0;
    return common::is_unicode_ws(code_point(carry, carry_len));
  }

  void decode(const unsigned char* p, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
      switch (b64) {
        case B64::bad:
          return;
        case B64::leading:
          // Only the state changes here; the byte is read again as text.
          if (carry_n == 0 && (kB64[p[i]] >= 0 || p[i] == '=')) {
            b64 = B64::body;
            break;
          }
          if (!space_byte(p[i++])) b64 = B64::bad;
          break;
        case B64::trailing:
          if (!space_byte(p[i++])) b64 = B64::bad;
          break;
        case B64::body: {
          // Whole quanta straight from the chunk.
          if (quad_n == 0 && !padded) {
            // Runs only on a quantum boundary, as `quad` must be empty. A -1 among the four values
            // makes the OR negative, so padding, whitespace or a foreign byte goes to the slower
            // path below.
            while (i + 4 <= size) {
              const int a = kB64[p[i]], b = kB64[p[i + 1]], c = kB64[p[i + 2]], d = kB64[p[i + 3]];
              if ((a | b | c | d) < 0) break;
              emit((std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d, 3);
              i += 4;
            }
            if (i == size) break;
          }
          const unsigned char c = p[i];
          if (kB64[c] >= 0 || c == '=') {
            quad[quad_n++] = c;
            ++i;
            if (quad_n == 4) quantum();
          } else {
            // The byte is left for `trailing` to read. If a quantum was half full, `quad_n` stays
            // above 0 and `end_content` refuses the text.
            b64 = B64::trailing;
          }
          break;
        }
      }
      // `total` holds the accepted entries so far, so the sum is what the stage would become.
      // `file_bytes` keeps counting afterwards, which lets `end_file` name the right size limit.
      if (writing && (file_bytes > kMaxFile || total + file_bytes > kMaxStage)) {
        // Refused once the entry ends: nothing more is written.
        close_file();
        out_n = 0;
      }
    }
  }

  // ---- the end of the body ----

  std::expected<std::string, Refusal> finish() {
    const Refusal bad_json{400, "bad_request", "invalid JSON body"};
    if (!bad) {
      json::error_code ec;
      // An empty final write tells the parser that no more input comes, so a body cut off in
      // mid-document is found here.
      parser.write_some(false, nullptr, 0, ec);
      if (ec || !parser.done() || !files_seen) bad = true;
    }
    if (bad) return std::unexpected(bad_json);
    // From here the order is fixed: a count error comes before an entry's refusal, and that before
    // a disk error. Staging is touched only after all of them.
    if (count == 0) return std::unexpected(Refusal{400, "bad_request", "files array must not be empty"});
    if (count > kMaxFiles)
      return std::unexpected(Refusal{413, "body_too_large", "too many files (max " + std::to_string(kMaxFiles) + ")"});
    if (refusal) return std::unexpected(*refusal);
    if (io_error) return std::unexpected(Refusal{500, "unavailable", *io_error});
    const fs::path staging = config_dir / "manage" / "staging";
    if (auto r = create_private_dir(staging); !r) return std::unexpected(Refusal{500, "unavailable", r.error().message});
    std::string name = label ? sanitize_label(*label) : std::string();
    if (name.empty()) name = "plugin";
    auto dir = create_exclusive_dir(staging, name + "-" + unique_suffix(now_ms));
    if (!dir) return std::unexpected(Refusal{500, "unavailable", dir.error().message});
    // Each file moves in whole; a failure leaves the ones before it.
    for (const auto& a : accepted) {
      const fs::path target = *dir / a.path;
      // For `a/b` this makes the directory `a`; for a plain name it is the stage directory, which
      // exists.
      if (auto r = create_private_dir(target.parent_path()); !r)
        return std::unexpected(Refusal{500, "unavailable", r.error().message});
      const fs::path from = scratch / std::to_string(a.index);
      // rename works only within one file system; scratch and staging both lie under `manage`.
      if (::rename(from.c_str(), target.c_str()) != 0)
        return std::unexpected(Refusal{500, "unavailable", "write " + target.string() + ": " + os_text(errno)});
    }
    std::error_code ec;
    fs::path resolved_dir = fs::canonical(*dir, ec);
    if (ec) resolved_dir = *dir;
    const std::string staging_path = common::utf8_lossy(resolved_dir.string());
    json::object o;
    o["byte_len"] = total;
    // With no refusal and the count within the limit, each entry was accepted, so this equals the
    // number of files moved.
    o["file_count"] = count;
    o["install_hint"] = json::object{
        {"args", json::array{"plugin", "install", staging_path, "--json"}},
        {"note",
         "Call POST /v1/manage/exec with these args after staging; only paths under manage/staging are admitted for "
         "sideload."}};
    o["ok"] = true;
    o["staging_path"] = staging_path;
    return common::to_sorted_compact_json(o);
  }
};

StageReceiver::StageReceiver(fs::path config_dir, std::int64_t now_ms)
    : impl_(std::make_unique<Impl>(std::move(config_dir), now_ms)) {}
StageReceiver::~StageReceiver() = default;

bool StageReceiver::feed(std::string_view chunk) {
  Impl& m = *impl_;
  if (m.bad) return false;
  std::size_t used = 0;
  // Once the document is complete the parser is not called again and `used` stays 0, so the whole
  // chunk must be whitespace. In the chunk that completes it, only the bytes after `used` are
  // checked.
  if (!m.parser.done()) {
    json::error_code ec;
    used = m.parser.write_some(true, chunk.data(), chunk.size(), ec);
    if (ec) m.bad = true;
  }
  // After the document only whitespace may follow.
  if (!m.bad && !std::all_of(chunk.begin() + static_cast<std::ptrdiff_t>(used), chunk.end(), json_ws)) m.bad = true;
  return !m.bad;
}

std::expected<std::string, Refusal> StageReceiver::finish() { return impl_->finish(); }
bool StageReceiver::malformed() const { return impl_->bad; }
std::size_t StageReceiver::file_count() const { return impl_->count; }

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

// The id follows `--profile` on a child's command line, where a leading `-` could read as an
// option, and it is part of file names, so dots and slashes are out.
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
  // `export-` and `work` at time 1700 in process 42 give `export-work-1700-42-`, twelve hex digits
  // and the extension; an empty middle leaves out its dash too. Without random bytes the tail is
  // missing.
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
      // Leaves the loop, not the function, so the file is still closed and then removed.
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
  // An empty path removes nothing, and a file already gone does no harm. A copy would unlink too,
  // so there should be one per file.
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
    // Checked before appending, so no more than `limit` bytes are held; a file of exactly `limit`
    // bytes passes.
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

// What sets one export apart from another. The rows show `audit_argv`, while the child gets the
// two `args_` lists with `--out` and the temporary path between them.
struct ExportPlan {
  std::vector<std::string> audit_argv;
  std::string tier;
  std::vector<std::string> args_before_out;  // the command up to `--out`
  std::vector<std::string> args_after_out;
  std::string temp_prefix, temp_middle, temp_ext;
  // Has no default, so each plan must set it.
  std::size_t limit;
  std::string too_large_message, read_failed_prefix, filename;
};

// config-export and stats-export after their body: run the export into a
// private temporary file and return its bytes.
awaitable<Reply> run_export(std::shared_ptr<ManageServerState> state, const Peer& peer, const std::string& operator_id,
                            ExportPlan plan) {
  // Runs only after the begin row, so a failed export leaves two rows.
  auto deny = [&](unsigned status, std::string_view code, std::string_view message) {
    audit::append(state->audit_path, operator_id, plan.audit_argv, "deny", message, std::nullopt, std::nullopt,
                  kSource, plan.tier, peer.text, false);
    return error_response(status, code, message);
  };
  if (auto begun = audit::append(state->audit_path, operator_id, plan.audit_argv, audit::kBegin, std::nullopt,
                                 std::nullopt, std::nullopt, kSource, plan.tier, peer.text, false);
      !begun)
    co_return audit_unavailable(begun.error().message);
  const fs::path tmp = files::temp_dir(state->config_dir);
  if (auto r = co_await on_blocking([&] { return files::create_private_dir(tmp); }); !r)
    co_return deny(500, "unavailable", r.error().message);
  TempFile out{tmp / temp_name(plan.temp_prefix, plan.temp_middle, state->wall_ms(), plan.temp_ext)};
  // For profile `work` this builds `plugin config export --profile work --confirm --force --out`,
  // then the temporary file and `--json`.
  std::vector<std::string> args = plan.args_before_out;
  args.push_back("--out");
  args.push_back(out.path.string());
  args.insert(args.end(), plan.args_after_out.begin(), plan.args_after_out.end());
  // The runner has killed and reaped a child it gave up on before it returns,
  // so removing the file afterwards cannot race a late write.
  auto ran = co_await exec::run(state->runner, state->config_dir, std::move(args), std::nullopt);
  if (!ran) co_return deny(500, "exec_failed", ran.error().message);
  json::object reply = run_members(*ran);
  // The child ran but reports failure: the reply is still 200, with `ok` false and no content, and
  // the row says `allow` with the exit code.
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

namespace {

// The stage's answer once its body has been fed: the refusal or the stage,
// with its audit row (none for a body that is not the request's shape).
awaitable<Reply> finish_stage(const std::shared_ptr<ManageServerState>& state, const Peer& peer,
                              const std::string& operator_id, files::StageReceiver& receiver) {
  if (receiver.malformed()) co_return bad_json();
  const std::vector<std::string> argv{"manage-files", "plugin-stage",
                                      "files=" + std::to_string(receiver.file_count())};
  // Nothing reaches the staging directory without its row.
  if (auto begun = audit::append(state->audit_path, operator_id, argv, audit::kBegin, std::nullopt, std::nullopt,
                                 std::nullopt, kSource, "none", peer.text, false);
      !begun)
    co_return audit_unavailable(begun.error().message);
  // `finish` creates directories and renames files, so it runs on the pool; the reference holds
  // while this frame waits.
  auto staged = co_await on_blocking([&] { return receiver.finish(); });
  // Asked a second time because `finish` itself finds a body that ended too early.
  if (receiver.malformed()) co_return bad_json();
  if (!staged) {
    audit::append(state->audit_path, operator_id, argv, "deny", staged.error().message, std::nullopt, std::nullopt,
                  kSource, "none", peer.text, false);
    co_return error_response(staged.error().status, staged.error().code, staged.error().message);
  }
  audit::append(state->audit_path, operator_id, argv, "allow", std::nullopt, 0, std::nullopt, kSource, "none",
                peer.text, false);
  co_return Reply{200, std::move(*staged), false};
}

}  // namespace

awaitable<Reply> plugin_stage(std::shared_ptr<ManageServerState> state, Peer peer,
                              std::optional<std::string> authorization, std::string body) {
  auto op = admit(*state, authorization);
  if (!op) co_return op.error();
  files::StageReceiver receiver(state->config_dir, state->wall_ms());
  // The result can be ignored: a failure stays recorded and `malformed` reports it in
  // `finish_stage`.
  receiver.feed(body);
  std::string().swap(body);
  co_return co_await finish_stage(state, peer, *op, receiver);
}

awaitable<Reply> plugin_stage(std::shared_ptr<ManageServerState> state, Peer peer,
                              std::optional<std::string> authorization, http_server::Body& body, BodyPlan plan) {
  auto op = admit(*state, authorization);
  if (!op) {
    Reply r = op.error();
    r.close = true;  // the body stays unread
    co_return r;
  }
  files::StageReceiver receiver(state->config_dir, state->wall_ms());
  body.set_deadline(std::chrono::steady_clock::now() + plan.deadline);
  bool whole = true;
  // `whole` tells a stop asked for by the receiver from a body read to its end.
  auto got = co_await http_server::read_streamed(body, plan.cap,
                                              [&](std::string_view chunk) { return whole = receiver.feed(chunk); });
  if (!got) {
    Reply r = body_refusal(http_server::body_error_status(got.error()), plan.cap);
    r.close = true;
    co_return r;
  }
  if (!whole) {
    Reply r = bad_json();
    r.close = true;  // the rest of the body stays unread
    co_return r;
  }
  co_return co_await finish_stage(state, peer, *op, receiver);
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
  // For the rows only: the content does not appear in them, and `--no-force` is not passed to the
  // child.
  const std::vector<std::string> argv{"manage-files", "config-import", "--profile", profile,
                                      force ? "--force" : "--no-force"};
  auto deny = [&](unsigned status, std::string_view code, std::string_view message) {
    audit::append(state->audit_path, *op, argv, "deny", message, std::nullopt, std::nullopt, kSource, "convenience",
                  peer.text, true);
    return error_response(status, code, message);
  };
  // Checked before the id goes into a file name or a command line, yet after `argv` is built, so
  // that the refusal's row names it.
  if (!valid_profile_id(profile)) co_return deny(400, "bad_request", "invalid profile id");
  if (content.size() > kImportLimit)
    co_return deny(413, "body_too_large", "content exceeds max size (" + std::to_string(kImportLimit) + " bytes)");
  if (auto begun = audit::append(state->audit_path, *op, argv, audit::kBegin, std::nullopt, std::nullopt,
                                 std::nullopt, kSource, "convenience", peer.text, true);
      !begun)
    co_return audit_unavailable(begun.error().message);
  const fs::path tmp = files::temp_dir(state->config_dir);
  const fs::path path =
      tmp / temp_name("import-", files::sanitize_label(profile), state->wall_ms(), ".env");
  auto written = co_await on_blocking([&]() -> std::expected<void, FileError> {
    if (auto r = files::create_private_dir(tmp); !r) return r;
    return write_new_private_file(path, content);
  });
  if (!written) co_return deny(500, "unavailable", written.error().message);
  // Set up only after the write succeeded. If it failed because the name was taken, the file
  // belongs to someone else and must stay.
  TempFile file{path};
  std::vector<std::string> args{"plugin", "config", "import", "--profile", profile, "--from-file", path.string(), "--json"};
  if (force) args.push_back("--force");
  // The child has ended when this returns, so the file can go at once; `TempFile` covers the other
  // ways out.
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
  // `run_export` is not reached, so the row is written here, without a begin row.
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
  // The id has passed `valid_profile_id`, so it brings no slash, dot or quote into the name.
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
