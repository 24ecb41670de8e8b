#pragma once
// Bearer access tokens of an external OpenID Connect provider: the provider's
// discovery and key-set documents, the strict JSON reader the token checks and
// the tunnel's request bodies rely on, the key cache, the HTTPS fetcher and the
// verifier itself. The remote tunnel builds one verifier for its profile; the
// gateway in `oidc` mode builds its own, accepting `aud` arrays with other
// audiences beside its own.
//
// A refusal tells the caller only "invalid" or "provider unreachable"; the
// precise reason goes to one warning "remote token rejected" on
// `quillmere_host::tunnel::oidc` with the field `class`. No byte of a token is
// ever logged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace quillmere::host::tunnel::oidc {

inline constexpr std::string_view kLogTarget = "quillmere_host::tunnel::oidc";

// ---- documents ---------------------------------------------------------------------------------

// The two members of the provider's discovery document that are read.
struct DiscoveryDoc {
  std::string issuer;
  std::string jwks_uri;
};

// One key of the provider's key set. Values stay text (base64url where they
// are binary); building key material is the verifier's.
struct Jwk {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> alg;
  std::optional<std::string> use;
  std::optional<std::vector<std::string>> key_ops;
  std::optional<std::string> n;
  std::optional<std::string> e;
  std::optional<std::string> crv;
  std::optional<std::string> x;
  std::optional<std::string> y;
};

struct Jwks {
  std::vector<Jwk> keys;  // document order; an absent `keys` reads as empty
};

// Unlisted members are ignored (and may repeat); a listed member named twice,
// of the wrong type, or a required one missing fails the read with the record
// reader's text. A null optional member reads as absent. One bad key fails the
// whole set. Nothing but white space may follow the document.
std::expected<DiscoveryDoc, std::string> read_discovery_doc(std::string_view bytes);
std::expected<Jwks, std::string> read_jwks(std::string_view bytes);

// ---- strict JSON -------------------------------------------------------------------------------

struct StrictJsonError {
  bool duplicate = false;  // an object named a member twice
  std::string message;     // "duplicate object member name", or the reader's own text
  const std::string& text() const { return message; }
};

// Exactly one JSON value (white space around it allowed); an object that names
// a member twice, at any depth, is refused; at most 127 levels of arrays and
// objects. Tokens' headers and claims and the tunnel's request bodies are read
// with it.
std::expected<boost::json::value, StrictJsonError> read_strict_json(std::string_view bytes);

// True when `text` equals one of `names` after mapping ASCII A-Z onto a-z
// (other bytes compared as they are).
bool contains_ignore_ascii_case(const std::vector<std::string>& names, std::string_view text);

// ---- tokens ------------------------------------------------------------------------------------

enum class TokenAlg { RS256, PS256, ES256 };
// Exactly "RS256", "PS256" or "ES256" (case-sensitive).
std::optional<TokenAlg> parse_alg(std::string_view text);
std::string_view alg_name(TokenAlg alg);

// Why a token was refused, in the order of the checks.
enum class RejectDetail {
  JwtMalformed = 0,
  JwtDuplicateMember,
  JwtHeaderKeyMaterial,
  JwtKidMissing,
  JwtUnknownCrit,
  JwtAlgNotAllowed,
  JwksKidNotFound,
  JwksKidAmbiguous,
  JwtKeyBinding,
  JwtBadSignature,
  JwtIssuer,
  JwtAudience,
  JwtTokenProfile,
  JwtTime,
  ClockRegressed,
  IdpUnreachable,
};
inline constexpr int kRejectDetailCount = 16;
// The log class ("jwt_malformed" ... "idp_unreachable").
std::string_view log_class(RejectDetail detail);

// A token whose form and header passed `check_header`.
struct ParsedToken {
  std::string kid;
  TokenAlg alg = TokenAlg::RS256;
  std::optional<std::string> typ;
  std::string signing_input;  // header segment "." payload segment, as received
  std::string signature;      // decoded bytes
  boost::json::object claims;
};

inline constexpr std::size_t kMaxTokenBytes = 8192;

// Form and header checks (details 0 to 5), before any key is looked up.
std::expected<ParsedToken, RejectDetail> check_header(std::string_view token);

// A header or claims segment's decoded bytes: an object read strictly; a
// repeated member name gives JwtDuplicateMember, anything else JwtMalformed.
std::expected<boost::json::object, RejectDetail> parse_claims(std::string_view bytes);

// Key binding and signature: ok, JwtKeyBinding or JwtBadSignature. ES256
// signatures are the 64 bytes r followed by s.
std::expected<void, RejectDetail> verify_signature(const Jwk& key, TokenAlg alg, std::string_view signing_input,
                                                   std::string_view signature);

struct VerifiedBearer {
  std::string subject;
  std::string issuer;    // the configured issuer
  std::string audience;  // the configured audience
};

// Claim checks (details 10 to 13) at wall time `now` (seconds since the epoch).
std::expected<VerifiedBearer, RejectDetail> check_claims(const ParsedToken& token, std::string_view issuer,
                                                         std::string_view audience,
                                                         const std::vector<std::string>& accepted_token_types,
                                                         std::int64_t now, bool allow_multiple_audiences);

// What `verify_bearer` gives its caller: the detail stays in the log.
struct TokenError {
  enum class Kind { Invalid, IdpUnreachable };
  Kind kind = Kind::Invalid;
  std::string_view class_name() const { return kind == Kind::Invalid ? "token_invalid" : "idp_unreachable"; }
};

// ---- fetching ----------------------------------------------------------------------------------

inline constexpr std::size_t kMaxDocumentBytes = 262144;
inline constexpr std::size_t kMaxDiscoveryBytes = 65536;

// A fetch that gave no usable body. Callers never see it: the verifier turns
// it into "idp_unreachable" (or serves a still-fresh cache).
struct FetchError {
  enum class Kind { Unreachable, TooLarge };
  Kind kind = Kind::Unreachable;
  std::string_view class_name() const { return "idp_unreachable"; }
};

// Fetches one document by URL; tests put their own in its place.
class IdpFetcher {
 public:
  virtual ~IdpFetcher() = default;
  virtual boost::asio::awaitable<std::expected<std::string, FetchError>> fetch(std::string url) = 0;
};

// The switch text of QUILLMERE_TUNNEL_IDP_ALLOW_PROXY: absent or empty is off;
// otherwise, trimmed of Unicode white space and ASCII-lower-cased, exactly
// "1", "yes" or "true" is on.
bool env_flag_enabled(std::optional<std::string_view> value);

// The HTTPS fetcher of the program: one libcurl handle per fetch, run on the
// runtime's blocking pool; 5 s connect and whole-request time-outs; https
// only, redirects followed only to https and at most two in a row; the
// environment's proxies ignored unless QUILLMERE_TUNNEL_IDP_ALLOW_PROXY is
// on (read now); server certificates always verified, against the system's
// roots and OpenSSL's default verify paths (so SSL_CERT_FILE adds a CA);
// bodies over 262,144 bytes stopped while they arrive. Fails when the
// network library cannot start.
std::expected<std::shared_ptr<IdpFetcher>, std::string> build_idp_client();

// ---- the verifier ------------------------------------------------------------------------------

// The verifier's two clock readings; tests put their own in its place.
class VerifierClock {
 public:
  virtual ~VerifierClock() = default;
  virtual std::int64_t wall_seconds() = 0;                // since the Unix epoch
  virtual std::chrono::nanoseconds monotonic_elapsed() = 0;  // since the clock was made
};
std::shared_ptr<VerifierClock> system_verifier_clock();

// "at+jwt", "application/at+jwt", "JWT": what both the tunnel and the gateway accept.
std::vector<std::string> default_token_types();

// The provider's keys as last fetched (only usable keys are kept).
struct JwksCache {
  std::optional<std::string> jwks_uri;  // fixed once a discovery passed its checks
  std::vector<Jwk> keys;
  std::optional<std::chrono::nanoseconds> fetched_at;  // monotonic reading of the last key fetch
  std::optional<std::string> unknown_kid;              // what the last key fetch (at fetched_at) was made for and missed
  std::vector<std::chrono::nanoseconds> fetch_attempts;  // starts of recent key-fetch attempts, oldest first
};

inline constexpr std::int64_t kCacheLifeSecs = 7200;
inline constexpr std::int64_t kFetchWindowSecs = 60;
inline constexpr std::size_t kFetchesPerWindow = 6;
// How long a kid the last key fetch missed is refused without a fetch: long
// enough that a stream of tokens naming it cannot drive fetches, short enough
// that a key the provider publishes after a rotation is soon found.
inline constexpr std::int64_t kUnknownKidMemorySecs = 60;

struct FindResult {
  enum class Kind { Found, None, Ambiguous };
  Kind kind = Kind::None;
  std::optional<Jwk> key;
};
// The one key whose `kid` equals `kid` byte for byte; keys without `kid` never match.
FindResult find_jwk(const std::vector<Jwk>& keys, std::string_view kid);
void clear_unknown_kids(JwksCache& cache);
void remember_unknown_kid(JwksCache& cache, std::string kid);

class OidcVerifier {
 public:
  OidcVerifier(std::string issuer, std::string audience, std::vector<std::string> accepted_token_types,
               bool allow_multiple_audiences, std::shared_ptr<IdpFetcher> fetcher, std::shared_ptr<VerifierClock> clock);
  ~OidcVerifier();
  OidcVerifier(const OidcVerifier&) = delete;
  OidcVerifier& operator=(const OidcVerifier&) = delete;

  const std::string& issuer() const { return issuer_; }
  const std::string& audience() const { return audience_; }
  bool clock_regressed() const;

 private:
  friend boost::asio::awaitable<std::expected<VerifiedBearer, TokenError>> verify_bearer(OidcVerifier& verifier,
                                                                                       std::string token);
  friend boost::asio::awaitable<std::expected<Jwk, RejectDetail>> lookup_key(OidcVerifier& verifier,
                                                                           std::string kid,
                                                                           std::chrono::nanoseconds now);
  struct State;
  std::string issuer_;
  std::string audience_;
  std::vector<std::string> accepted_token_types_;
  bool allow_multiple_audiences_ = false;
  std::shared_ptr<IdpFetcher> fetcher_;
  std::shared_ptr<VerifierClock> clock_;
  std::int64_t wall_anchor_ = 0;
  std::chrono::nanoseconds monotonic_anchor_{0};
  std::unique_ptr<State> state_;  // the cache and its locks, and the latch
};

// Verifies one bearer token (the text after "Bearer "). Any number of tasks
// may call it on one verifier at once.
boost::asio::awaitable<std::expected<VerifiedBearer, TokenError>> verify_bearer(OidcVerifier& verifier,
                                                                              std::string token);

// The key for `kid` from the verifier's cache, fetching when the cache calls
// for it; the caller holds the verifier's fetch mutex (`verify_bearer` does,
// for tokens the cache alone cannot answer). The cache itself is locked only
// between suspensions, so tokens whose key is cached never wait on a fetch.
// Refusals: JwksKidNotFound, JwksKidAmbiguous, IdpUnreachable.
boost::asio::awaitable<std::expected<Jwk, RejectDetail>> lookup_key(OidcVerifier& verifier, std::string kid,
                                                                  std::chrono::nanoseconds now);

}  // namespace quillmere::host::tunnel::oidc
