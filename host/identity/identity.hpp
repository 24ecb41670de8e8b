#pragma once
// The identity store: people (`human`) and the AI agents acting for them
// (`agent`), one TOML file per identity in `<config_dir>/identities/<id>.toml`.
//
// This header holds the record (`Identity` with its person block, OIDC subjects
// and PSA member link), its strict reader and regenerating writer, the store
// (open / list / load / save / create / remove) with its validation, the error
// type `IdentityError`, the OIDC-subject and remote-pin operations on a record,
// the subject lookups over the store and the readiness summary. Lookups that
// need the profile store live in host/identity/identity_bindings.hpp; the per-identity
// remote instance (`identity_remote`, which also starts gateway workers) is a
// module of its own on top of this store, `set_remote_profile` and the
// profile store.
//
// The store caches nothing: every call reads or writes the files at that
// moment, and every write publishes a whole file atomically. Readers take no
// lock; a delete, and each edit the identity commands make (from the read to
// the write), holds the store lock `identities/.lock`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/record.hpp"
#include "host/file_lock.hpp"
#include "common/text.hpp"

namespace quillmere::host::identity {

// ---- enumerations ----------------------------------------------------------------

enum class IdentityKind { human, agent };
enum class IdentityStatus { active, disabled };

// "human" / "agent", "active" / "disabled".
std::string_view to_string(IdentityKind kind);
std::string_view to_string(IdentityStatus status);
// The exact word, or nothing (no case folding, no trimming).
std::optional<IdentityKind> parse_kind(std::string_view word);
std::optional<IdentityStatus> parse_status(std::string_view word);

// ---- person record ---------------------------------------------------------------

// Postal address of a person. Text fields: missing and empty are the same value.
struct PersonAddress {
  std::string line1;
  std::string line2;
  std::string city;
  std::string region;
  std::string postal_code;
  std::string country;

  // Reads a TOML table or a JSON object (strict: unknown keys, duplicate keys
  // and wrong types are refused with the record reader's texts).
  static std::expected<PersonAddress, common::record::RecordError> read(const common::record::Node& value);
  // True when every field is empty after trimming Unicode white space.
  bool is_blank() const;
  bool operator==(const PersonAddress&) const = default;
};

// One social link; `kind` and `url` are free text, `label` distinguishes absent
// from present-but-empty.
struct PersonSocial {
  std::string kind;
  std::string url;
  std::optional<std::string> label;

  static std::expected<PersonSocial, common::record::RecordError> read(const common::record::Node& value);
  bool operator==(const PersonSocial&) const = default;
};

// The professional dossier of the person behind an identity. Holds text as read
// and judges none of it (no trimming, no format checks).
struct PersonProfile {
  std::string primary_email;
  std::vector<std::string> emails;
  std::string primary_phone;
  std::vector<std::string> phones;
  std::string sex;
  std::string job_title;
  std::string department;
  std::string company;
  std::optional<PersonAddress> address;
  std::vector<PersonSocial> socials;
  std::string timezone;
  std::string locale;
  std::string avatar_rel;
  std::string bio;

  // Reads the `person` value of an identity file or a JSON object (`identity
  // set-person`). In JSON, `null` is accepted for `address` and `label` only.
  static std::expected<PersonProfile, common::record::RecordError> read(const common::record::Node& value);
  // Convenience for the command line: parses JSON text and reads the object.
  static std::expected<PersonProfile, common::record::RecordError> from_json(std::string_view json_text);
  // True when the ten text fields are blank after trimming, the three lists are
  // empty and the address is absent or blank. The default record is blank.
  bool is_blank() const;
  // The record as a compact JSON object with the writer's omissions (empty
  // text and empty lists left out, absent address/label left out); "{}" when
  // every field is omitted.
  std::string to_json() const;
  bool operator==(const PersonProfile&) const = default;
};

// ---- identity record ---------------------------------------------------------------

struct OidcSubject {
  std::string iss;
  std::string sub;
  std::optional<std::string> label;
  bool operator==(const OidcSubject&) const = default;
};

struct PsaMemberLink {
  std::int64_t member_id = 0;
  std::optional<std::string> identifier;
  std::optional<std::string> name;
  bool operator==(const PsaMemberLink&) const = default;
};

struct IdentityError;

// One identity; the id is the file stem and is not part of the record.
struct Identity {
  IdentityKind kind = IdentityKind::human;
  IdentityStatus status = IdentityStatus::active;
  std::optional<std::string> display_name;
  std::optional<std::string> role;
  std::string notes;
  PersonProfile person;
  std::optional<std::string> owner_identity_id;
  std::optional<PsaMemberLink> psa_member;
  std::vector<OidcSubject> oidc_subjects;
  // The `remote_profile_id` key exactly as stored (untrimmed). Read the pin
  // with `remote_profile_id()` and change it with `set_remote_profile`.
  std::optional<std::string> remote_profile_id_raw;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::uint32_t> schema_version;
  // The creation stamp: random, written once when the file is created and
  // never changed, so an identity created again under a deleted one's id is
  // told apart from it. Absent in files written before stamps existed; such
  // an identity is never stamped later.
  std::optional<std::string> incarnation;
  // An agent's: the creation stamp of the human `owner_identity_id` named
  // when the agent was given to them. A human created again under a deleted
  // owner's id does not own the agent; it is owned by nobody until it is
  // given an owner again. Absent in agents given before stamps existed: not
  // checked then (the owner's delete marks them first).
  std::optional<std::string> owner_incarnation;

  // Whether this agent is owned by the identity `owner_id` whose creation
  // stamp is `owner_stamp`: the id matches, and the recorded stamp (when
  // there is one) is theirs. The one test of "this human owns the agent".
  bool owned_by(std::string_view owner_id, const std::optional<std::string>& owner_stamp) const;

  // Strict reader of an identity file's text. The error's text() is the
  // reader's message with its position.
  static std::expected<Identity, common::record::RecordError> from_toml(std::string_view text);
  // The complete file text (regenerated, keys in declaration order). Fails only
  // for text that is not valid UTF-8, with the writer's message.
  std::expected<std::string, std::string> to_toml() const;

  // The pinned profile id trimmed, or nothing when unset or blank.
  std::optional<std::string> remote_profile_id() const;
  // Appends a subject after checking its issuer/subject form and that the exact
  // (iss, sub) pair is not already on the record. Changes the record in memory.
  std::expected<void, IdentityError> add_oidc_subject(const OidcSubject& subject);
  // Removes every entry equal to the trimmed (iss, sub); OidcSubjectNotFound
  // when none was removed.
  std::expected<void, IdentityError> remove_oidc_subject(std::string_view iss, std::string_view sub);

  bool is_active() const { return status == IdentityStatus::active; }
  bool operator==(const Identity&) const = default;
};

// ---- creation stamps ----------------------------------------------------------------

// A fresh creation stamp (of an identity or a profile): 16 random bytes in
// lowercase hex.
std::string new_incarnation();
// Whether a record stamped `record` belongs to an owner stamped `owner`: the
// same stamp, or neither stamped (an owner and its records written before
// stamps existed). An owner created since always has a stamp, so a record
// left by an earlier holder of the id, stamped or not, never matches it.
bool same_incarnation(const std::optional<std::string>& owner, const std::optional<std::string>& record);

// ---- errors ---------------------------------------------------------------------------

// The error of the store and of every identity operation. `text()` gives the
// fixed text, `class_name()` the error class.
struct IdentityError {
  enum class Kind {
    InvalidSlug,                    // id
    AlreadyExists,                  // id, path
    NotFound,                       // id
    Corrupt,                        // path, message (reader's text)
    UnknownVersion,                 // path, found_version, understood_version
    AgentMissingOwner,              // id
    HumanMustNotHaveOwner,          // id, owner
    InvalidOwner,                   // id (the agent), owner, message (reason)
    SyncedDir,                      // path (directory), provider
    InvalidOidcSubject,             // message (reason)
    DuplicateOidcSubject,           // iss, sub
    OidcSubjectClaimed,             // iss, sub, other_id
    OidcSubjectNotFound,            // iss, sub
    InvalidRemoteProfileId,         // id (the trimmed text)
    RemoteProfileNotFound,          // profile_id
    RemoteProfileIsTemplate,        // profile_id
    RemoteProfileNotInstance,       // profile_id, profile_kind
    RemoteProfileIdentityMismatch,  // profile_id, other_id (its identity), id (this identity)
    Read,                           // path, message (system error text), code
    Write,                          // path, message (system error text), code
    Serialize,                      // message (writer's text)
  };

  Kind kind = Kind::Read;
  std::string id;
  std::filesystem::path path;
  std::string message;
  std::error_code code;  // Read / Write, when the failure came from the system
  std::string owner;
  std::string provider;
  std::string iss;
  std::string sub;
  std::string other_id;
  std::string profile_id;
  std::string profile_kind;
  std::uint64_t found_version = 0;
  std::uint32_t understood_version = 1;

  std::string text() const;
  std::string_view class_name() const;

  static IdentityError invalid_slug(std::string_view id);
  static IdentityError already_exists(std::string_view id, std::filesystem::path path);
  static IdentityError not_found(std::string_view id);
  static IdentityError corrupt(std::filesystem::path path, std::string message);
  static IdentityError unknown_version(std::filesystem::path path, std::uint64_t found);
  static IdentityError agent_missing_owner(std::string_view id);
  static IdentityError human_must_not_have_owner(std::string_view id, std::string_view owner);
  static IdentityError invalid_owner(std::string_view agent_id, std::string_view owner, std::string_view reason);
  static IdentityError synced_dir(std::filesystem::path dir, std::string_view provider);
  static IdentityError invalid_oidc_subject(std::string reason);
  static IdentityError duplicate_oidc_subject(std::string_view iss, std::string_view sub);
  static IdentityError oidc_subject_claimed(std::string_view iss, std::string_view sub, std::string_view holder);
  static IdentityError oidc_subject_not_found(std::string_view iss, std::string_view sub);
  static IdentityError invalid_remote_profile_id(std::string_view text);
  static IdentityError remote_profile_not_found(std::string_view profile_id);
  static IdentityError remote_profile_is_template(std::string_view profile_id);
  static IdentityError remote_profile_not_instance(std::string_view profile_id, std::string_view kind);
  static IdentityError remote_profile_identity_mismatch(std::string_view profile_id, std::string_view bound_to,
                                                        std::string_view this_identity);
  static IdentityError read(std::filesystem::path path, std::string message, std::error_code code = {});
  static IdentityError write(std::filesystem::path path, std::string message, std::error_code code = {});
  static IdentityError serialize(std::string message);
};

// Reasons carried by InvalidOwner.
inline constexpr std::string_view kOwnerNotSlug = "owner id is not a valid slug";
inline constexpr std::string_view kOwnerIsSelf = "agent cannot own itself";
inline constexpr std::string_view kOwnerMissing = "owner identity does not exist";
inline constexpr std::string_view kOwnerNotHuman = "owner must be kind=human";
inline constexpr std::string_view kOwnerReplaced =
    "the owner it was given to was deleted, and the identity created again under that id does not own it";

// ---- identifiers and date stamp ---------------------------------------------------------

// Identity (and profile) id rule: [a-z0-9][a-z0-9-]{0,31}, ASCII only.
bool is_valid_slug(std::string_view id);
// Today's UTC date `YYYY-MM-DD` (a clock before 1970 reads 1970-01-01).
std::string utc_today();

// ---- the store ----------------------------------------------------------------------------

class IdentityStore {
 public:
  // The store over `<config_dir>/identities`. Refuses a cloud-synced location
  // (SyncedDir); tightens an existing directory to 0700; creates nothing.
  static std::expected<IdentityStore, IdentityError> open(const std::filesystem::path& config_dir);

  // `<config_dir>/identities`.
  const std::filesystem::path& dir() const { return dir_; }
  // `<dir>/<id>.toml` (no id check).
  std::filesystem::path path_of(std::string_view id) const;

  // The ids of `<id>.toml` files with a valid slug stem, sorted by bytes. A
  // missing directory lists as empty. Opens no file.
  std::expected<std::vector<std::string>, IdentityError> list() const;
  // Reads, parses and validates one identity (an agent's owner is loaded too:
  // an agent owned by nobody, its owner gone or created again since, is
  // InvalidOwner and gets nothing through that id).
  std::expected<Identity, IdentityError> load(std::string_view id) const;
  // As `load`, without looking at an agent's owner: for the commands that
  // show an agent owned by nobody or give it an owner again.
  std::expected<Identity, IdentityError> load_record(std::string_view id) const;
  // Validates and creates or replaces the file whole.
  std::expected<void, IdentityError> save(std::string_view id, const Identity& identity) const;
  // Validates and creates the file; AlreadyExists (file untouched) when present.
  std::expected<void, IdentityError> create(std::string_view id, const Identity& identity) const;
  // Removes the file only; profiles, agents and other traces are left alone.
  std::expected<void, IdentityError> remove(std::string_view id) const;
  // The store's write lock, an exclusive flock on `identities/.lock`: every
  // read-modify-write of one existing identity holds it from its read to its
  // write, and delete takes it, so a delete stays done. Readers and creation
  // take none. Without an identities directory nothing is locked.
  std::expected<std::optional<file_lock::FileLock>, IdentityError> lock() const;
  // Writes an update of an existing identity; NotFound, with nothing written,
  // when its file is gone. Call it with the lock held.
  std::expected<void, IdentityError> replace(std::string_view id, const Identity& identity) const;
  // Creates the directory (with parents) and sets it to 0700.
  std::expected<void, IdentityError> ensure_dir() const;

  // The id of the first identity (in list order) holding the trimmed (iss,
  // sub); nothing for a blank issuer or subject. Unloadable identities are
  // skipped silently; a listing failure is the error.
  std::expected<std::optional<std::string>, IdentityError> find_by_oidc_subject(std::string_view iss,
                                                                               std::string_view sub) const;
  // Refuses a subject held by another identity (OidcSubjectClaimed), then
  // load, add, save.
  std::expected<void, IdentityError> link_oidc_subject(std::string_view id, const OidcSubject& subject) const;

 private:
  explicit IdentityStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  struct Detail;  // loading and validation with a bound on owner nesting
  friend std::expected<void, IdentityError> validate_identity(const IdentityStore&, const Identity&,
                                                              std::string_view);
  std::filesystem::path dir_;
};

// The store's validation of a record stored under `id`; the first broken rule.
// An agent's owner is loaded from the same store.
std::expected<void, IdentityError> validate_identity(const IdentityStore& store, const Identity& identity,
                                                     std::string_view id);
// Form of an OIDC subject: non-blank issuer and subject, issuer `https://`
// with a non-empty host free of spaces. InvalidOidcSubject with the reason.
std::expected<void, IdentityError> validate_oidc_subject(std::string_view iss, std::string_view sub);

// Sets (trimmed) or clears the remote-profile pin of a record; form only.
// InvalidRemoteProfileId leaves the record unchanged.
std::expected<void, IdentityError> set_remote_profile(Identity& identity, std::optional<std::string_view> profile_id);

// Who owns an agent now: `owned` by the human its record names (also for a
// human, which has no owner), `gone` when no identity of that id exists,
// `replaced` when the one there now is another identity of the id (or no
// human). A store failure other than NotFound is the error.
enum class OwnerState { owned, gone, replaced };
std::string_view to_string(OwnerState state);
std::expected<OwnerState, IdentityError> owner_state(const IdentityStore& store, const Identity& agent);

// ---- readiness -------------------------------------------------------------------------------

struct IdentityReadiness {
  std::vector<std::string> missing;  // "display_name", then "primary_email"
  bool ready = false;
  bool name_ok = false;
  bool email_ok = false;
  bool psa_member_ok = false;
  bool operator==(const IdentityReadiness&) const = default;
};

IdentityReadiness readiness(const Identity& identity);

// ---- TOML text helpers shared with other record writers -----------------------------------------

using common::toml_basic_string;

}  // namespace quillmere::host::identity
