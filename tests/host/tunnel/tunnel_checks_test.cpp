// The structural checks of a `[remote]` block (first failure wins, each with
// its refusal text) and the publish plan over signed plugins installed in a
// real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "host/artifact_key.hpp"
#include "host/plugins/store/store.hpp"
#include "host/tunnel/tunnel.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace tn = quillmere::host::tunnel;
namespace qh = quillmere::host;
using quillmere::host::profile::ConstraintValue;
using quillmere::host::profile::ExposeEntry;
using quillmere::host::profile::ExposeMode;
using quillmere::host::profile::RemoteConfig;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using TunnelChecksKind = tn::RemoteStartError::Kind;

// The plan test spells out this schema's canonical form when it checks t_read's schema_digest, so
// any change to this text, even one added keyword, has to be repeated there.
const std::string kClosedCompany =
    R"({"type":"object","properties":{"company_id":{"type":"integer"}},"additionalProperties":false})";
// The only property that can be pinned here is response_format; the plan pins it to a list of
// formats, not to a company number.
const std::string kClosedFormat =
    R"({"type":"object","properties":{"response_format":{"type":"string"}},"additionalProperties":false})";
// Lists response_format before company_id, so the plan's choice of company_id for t_both cannot
// come from the order of the text.
const std::string kClosedBoth =
    R"({"type":"object","properties":{"response_format":{},"company_id":{}},"additionalProperties":false})";
// Closed, yet with neither property that can be pinned: it passes is_closed_schema and is skipped
// for the later reason.
const std::string kClosedNoPin = R"({"type":"object","properties":{"q":{}},"additionalProperties":false})";
// Has company_id but no additionalProperties member, which is enough to count as open: a property
// to pin does not make up for it.
const std::string kOpen = R"({"type":"object","properties":{"company_id":{}}})";

// Builds one tool entry by joining text. Name and risk land between quotes unescaped, so they must
// hold no quote or backslash; the schema is pasted bare as a JSON value and must itself be valid
// JSON. With "t", "READ" and "{}" the result is
// {"name":"t","risk_class":"READ","test_status":"passed","input_schema":{}}.
std::string tunnel_checks_tool(const std::string& name, const std::string& risk, const std::string& schema) {
  return R"({"name":")" + name + R"(","risk_class":")" + risk + R"(","test_status":"passed","input_schema":)" +
         schema + "}";
}

// Writes a package into a temporary directory of its own and installs it into the store under
// config. It returns void because ASSERT_TRUE leaves a function with a bare return; that ends only
// this helper, and the calling test goes on with the failure recorded.
void install(const fs::path& config, const std::string& id, const std::vector<std::string>& tools) {
  TempDir pkg;
  quillmere::test::PackageSpec spec;
  spec.id = id;
  spec.executable = id + "-plugin";
  spec.tools = "[";
  // The comma goes before every entry but the first: two tools a and b give "[a,b]", and none
  // gives "[]". The order is kept, and the plan test's list of skipped tools follows it.
  for (std::size_t i = 0; i < tools.size(); ++i) spec.tools += (i ? "," : "") + tools[i];
  spec.tools += "]";
  quillmere::test::write_package(pkg / id, spec);
  auto r = qh::plugins::store::install_from_dir(qh::plugins::store::store_root(config), pkg / id, qh::artifact_key::trusted_artifact_keys(),
                                       {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

// Leaves open the two values that are compared across profiles, port and audience, and fixes an
// issuer that passes. The schema number and the expose list stay at RemoteConfig's defaults, which
// the "valid" case needs to be acceptable.
RemoteConfig tunnel_checks_block(std::uint16_t port, std::string audience) {
  RemoteConfig c;
  c.port = port;
  c.issuer = "https://idp.example";
  c.audience = std::move(audience);
  return c;
}

// A non-empty pin table, which is what takes an entry past the ExposureUnconstrained check. The
// number 7 is not looked at by any expectation here.
std::map<std::string, ConstraintValue> tunnel_checks_pin() { return {{"company_id", std::int64_t{7}}}; }

// Each case edits one field of a valid block, so a refusal points at that field. The block under
// check is passed in memory as profile "me", which has no file here, so all three profile files
// count as other profiles.
TEST(TunnelChecks, FirstFailureWinsWithItsText) {
  TempDir tmp;
  const fs::path config = tmp.path();
  write_file(config / "profiles" / "web.toml", "kind = \"instance\"\n\n[http]\nport = 8100\n");
  write_file(config / "profiles" / "other.toml",
             "kind = \"instance\"\n\n[remote]\nschema = 1\nport = 9500\nissuer = \"https://idp.example\"\naudience = "
             "\"aud-other\"\n");
  // A kind that is a number, not a string. The accepted cases run with this file present, so a
  // sibling profile of this shape must not make a valid block fail.
  write_file(config / "profiles" / "broken.toml", "kind = 5\n");
  // Gives the exposure cases installed schemas to be judged by: wide_open is open, tight is
  // closed. The tool nowhere_tool is left out on purpose.
  install(config, "acme", {tunnel_checks_tool("wide_open", "READ", kOpen), tunnel_checks_tool("tight", "READ", kClosedCompany)});

  // An empty kind means the block is accepted. For a refusal, value is the detail that goes into
  // the text: the holder of the port, the other profile's name or the tool; it is empty where the
  // kind says enough. own_http is the checked profile's own [http] port, handed over by the
  // caller.
  struct Case {
    const char* name;
    RemoteConfig config;
    std::optional<std::uint16_t> own_http;
    std::optional<TunnelChecksKind> kind;
    std::string value;
  };
  // Takes the block by value and returns the edited copy, so `ok` stays valid and no case sees
  // another's edit.
  auto with = [](RemoteConfig c, auto edit) {
    edit(c);
    return c;
  };
  // Clear of everything the siblings hold: 9443 is neither 8100 nor 9500, and "aud-1" is not
  // "aud-other".
  const RemoteConfig ok = tunnel_checks_block(9443, "aud-1");
  // Port 8100 appears twice: web holds it in both cases, but once own_http is 8100 too the refusal
  // names this profile, so its own port is compared first. The blank audience includes U+3000, so
  // blankness covers more than ASCII spaces, yet "aud-other " with a trailing space is no
  // duplicate, because audiences are compared untrimmed. In an issuer, whitespace is refused in
  // the host and let through in the path.
  const std::vector<Case> cases = {
      {"valid", ok, std::nullopt, std::nullopt, ""},
      {"schema 2", with(ok, [](auto& c) { c.schema = 2; }), std::nullopt, TunnelChecksKind::SchemaMismatch, ""},
      {"blank audience", with(ok, [](auto& c) { c.audience = " \t\u3000"; }), std::nullopt, TunnelChecksKind::AudienceEmpty, ""},
      {"no host", with(ok, [](auto& c) { c.issuer = "https:///path"; }), std::nullopt, TunnelChecksKind::IssuerNotHttps, ""},
      {"bare scheme", with(ok, [](auto& c) { c.issuer = "https://"; }), std::nullopt, TunnelChecksKind::IssuerNotHttps, ""},
      {"http", with(ok, [](auto& c) { c.issuer = "http://idp.example"; }), std::nullopt, TunnelChecksKind::IssuerNotHttps, ""},
      {"upper-case scheme", with(ok, [](auto& c) { c.issuer = "HTTPS://idp.example"; }), std::nullopt,
       TunnelChecksKind::IssuerNotHttps, ""},
      {"space in host", with(ok, [](auto& c) { c.issuer = "https://idp .example/x"; }), std::nullopt,
       TunnelChecksKind::IssuerNotHttps, ""},
      {"no-break space in host", with(ok, [](auto& c) { c.issuer = "https://idp\u00a0example"; }), std::nullopt,
       TunnelChecksKind::IssuerNotHttps, ""},
      {"space only in the path", with(ok, [](auto& c) { c.issuer = "https://idp.example/a b"; }), std::nullopt,
       std::nullopt, ""},
      {"port 0", with(ok, [](auto& c) { c.port = 0; }), std::nullopt, TunnelChecksKind::PortInvalid, ""},
      {"own http port first", with(ok, [](auto& c) { c.port = 8100; }), 8100, TunnelChecksKind::PortCollision,
       "this profile's [http] port"},
      {"another profile's http port", with(ok, [](auto& c) { c.port = 8100; }), std::nullopt, TunnelChecksKind::PortCollision,
       "profile web's [http] port"},
      {"another profile's remote port", with(ok, [](auto& c) { c.port = 9500; }), std::nullopt, TunnelChecksKind::PortCollision,
       "profile other's [remote] port"},
      {"another profile's audience", with(ok, [](auto& c) { c.audience = "aud-other"; }), std::nullopt,
       TunnelChecksKind::AudienceDuplicate, "other"},
      {"an audience equal only after trimming", with(ok, [](auto& c) { c.audience = "aud-other "; }), std::nullopt,
       std::nullopt, ""},
      {"unpinned entry", with(ok, [](auto& c) { c.expose = {{"tight", "a", "s", std::nullopt, ExposeMode::read}}; }),
       std::nullopt, TunnelChecksKind::ExposureUnconstrained, "tight"},
      {"empty pin table",
       with(ok, [](auto& c) { c.expose = {{"tight", "a", "s", std::map<std::string, ConstraintValue>{}, ExposeMode::read}}; }),
       std::nullopt, TunnelChecksKind::ExposureUnconstrained, "tight"},
      {"open installed schema", with(ok, [](auto& c) { c.expose = {{"wide_open", "a", "s", tunnel_checks_pin(), ExposeMode::read}}; }),
       std::nullopt, TunnelChecksKind::ExposureSchemaOpen, "wide_open"},
      {"closed schema and a tool installed nowhere",
       with(ok, [](auto& c) {
         // With no installed schema to judge, nowhere_tool is accepted: the check refuses a schema
         // it finds open, not a tool it cannot find. Both entries are pinned, so the earlier pin
         // check does not decide the case.
         c.expose = {{"tight", "a", "s", tunnel_checks_pin(), ExposeMode::read}, {"nowhere_tool", "a", "s", tunnel_checks_pin(), ExposeMode::read}};
       }),
       std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = tn::check_ports(config, "me", c.config, c.own_http);
    // Has to be an ASSERT: after a mismatch, r.error() or *c.kind below would read something that
    // is not there.
    ASSERT_EQ(r.has_value(), !c.kind.has_value()) << c.name;
    if (r) continue;
    EXPECT_EQ(r.error().kind, *c.kind) << c.name;
    EXPECT_EQ(r.error().value, c.value) << c.name;
  }
  // The profile itself is not compared with itself.
  EXPECT_TRUE(tn::check_ports(config, "other", tunnel_checks_block(9500, "aud-other"), std::nullopt).has_value());
}

TEST(TunnelChecks, RefusalTexts) {
  struct Case {
    tn::RemoteStartError error;
    std::string text;
  };
  // The third member is the declared schema number and shows only in the SchemaMismatch text,
  // where 2 gives "declares schema 2". The value is set into the sentence as it is: a port
  // collision brings the whole phrase "profile web's [http] port", while a duplicate audience
  // brings the bare name "other" and the text adds "profile" and "'s".
  const Case cases[] = {
      {{TunnelChecksKind::ProfileUnavailable, "profile `x` not found", 0}, "cannot start the remote tunnel: profile `x` not found"},
      {{TunnelChecksKind::SchemaMismatch, "", 2},
       "the [remote] block declares schema 2, but this host understands schema 1 — upgrade Quillmere or fix the "
       "profile."},
      {{TunnelChecksKind::AudienceDuplicate, "other", 0},
       "the [remote] audience duplicates profile other's — audiences must be install-wide unique so a sibling "
       "profile's token can never be replayed here."},
      {{TunnelChecksKind::PortCollision, "profile web's [http] port", 0},
       "the [remote] port collides with profile web's [http] port — each listener binds a distinct port."},
      {{TunnelChecksKind::IssuerNotHttps, "", 0}, "the [remote] issuer must be an https:// URL (OIDC discovery is HTTPS-only)."},
      {{TunnelChecksKind::PortInvalid, "", 0}, "the [remote] port is invalid (must be 1..=65535)."},
  };
  for (const auto& c : cases) EXPECT_EQ(tn::start_error_text(c.error), c.text);
  // These two kinds are held to a fragment only, so the rest of their wording may change without
  // breaking the test.
  EXPECT_NE(tn::start_error_text({TunnelChecksKind::ExposureSchemaOpen, "t_x", 0}).find("for t_x names a tool"), std::string::npos);
  EXPECT_NE(tn::start_error_text({TunnelChecksKind::NotSigned, "", 0}).find("(R5b inc-2)."), std::string::npos);
}

TEST(TunnelChecks, ClosedSchemas) {
  // Closed means an object at the root, a properties member that is an object, and
  // additionalProperties that is literally false. An empty object there is refused just as true
  // is, and wrapping a closed schema in an array does not help.
  const std::pair<const char*, bool> cases[] = {
      {R"({"properties":{},"additionalProperties":false})", true},
      {R"({"properties":{}})", false},
      {R"({"properties":{},"additionalProperties":true})", false},
      {R"({"properties":{},"additionalProperties":{}})", false},
      {R"({"properties":[],"additionalProperties":false})", false},
      {R"({"additionalProperties":false})", false},
      {R"([{"properties":{},"additionalProperties":false}])", false},
      {"null", false},
  };
  // json::parse throws on malformed text, so even the rows expected to be refused must be valid
  // JSON.
  for (const auto& [text, closed] : cases) EXPECT_EQ(tn::is_closed_schema(json::parse(text)), closed) << text;
}

// Every tool is there for one outcome, and tools are paired so that a single difference explains
// it. t_write and t_kept share risk and schema, but the profile already exposes t_kept with mode
// "propose", so only t_write is skipped.
TEST(PublishPlan, WhatTheStoreAllows) {
  TempDir tmp;
  const fs::path config = tmp.path();
  install(config, "alpha",
          {tunnel_checks_tool("t_read", "READ", kClosedCompany), tunnel_checks_tool("t_format", "READ", kClosedFormat),
           tunnel_checks_tool("t_both", "READ", kClosedBoth), tunnel_checks_tool("t_write", "WRITE", kClosedCompany),
           tunnel_checks_tool("t_kept", "WRITE", kClosedCompany), tunnel_checks_tool("t_open", "READ", kOpen),
           tunnel_checks_tool("t_nopin", "READ", kClosedNoPin)});
  // A tool name belongs to one plugin: a second plugin declaring alpha's
  // t_read is refused at install, so alpha's schema is the one published.
  {
    // Built by hand because install() asserts success, and here the refusal is what is wanted.
    TempDir pkg;
    quillmere::test::PackageSpec spec;
    spec.id = "clash";
    spec.executable = "clash-plugin";
    // The schema differs from alpha's for the same tool name, so a mix-up would show in the
    // schema_digest and constrain checks below.
    spec.tools = "[" + tunnel_checks_tool("t_read", "READ", kClosedFormat) + "]";
    quillmere::test::write_package(pkg / "clash", spec);
    EXPECT_FALSE(qh::plugins::store::install_from_dir(qh::plugins::store::store_root(config), pkg / "clash",
                                                      qh::artifact_key::trusted_artifact_keys(), {})
                     .has_value());
  }
  // t_narrow matches t_beta in risk and schema, which leaves the allowlist as the only reason to
  // skip it.
  install(config, "beta", {tunnel_checks_tool("t_beta", "READ", kClosedCompany),
                           tunnel_checks_tool("t_narrow", "READ", kClosedCompany)});
  // t_gamma would qualify by itself. As its plugin is not on the profile's list, it shows up
  // neither among the tools nor among the skipped.
  install(config, "gamma", {tunnel_checks_tool("t_gamma", "READ", kClosedCompany)});
  // beta's tool allowlist admits t_beta only; gamma is not on the profile's list.
  write_file(config / "profiles" / "p.toml",
             "kind = \"instance\"\nplugins = [\"alpha\", \"beta\"]\n\n[plugin_tools]\nbeta = [\"t_beta\", "
             "\"t_read\"]\n\n[remote]\nschema = 1\nport = 9443\nissuer = \"https://idp.example\"\naudience = \"a\"\n"
             "\n[[remote.expose]]\ntool = \"t_kept\"\nartifact_digest = \"x\"\nschema_digest = \"y\"\nmode = "
             "\"propose\"\n");

  // The last argument becomes the company_id pin; a negative number shows that the sign is kept.
  auto plan = tn::evaluate_exposure(config, "p", -42);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Sorted by tool name across plugins: beta's t_beta comes before alpha's t_both.
  EXPECT_EQ(plan->tools, (std::vector<std::string>{"t_beta", "t_both", "t_format", "t_kept", "t_read"}));
  // Compared in order, and this order is not by name: alpha's tools as its manifest lists them,
  // then beta's. Moving a tool within the install calls above changes what is expected here.
  const std::vector<std::pair<std::string, std::string>> skipped = {
      {"t_write", "risk_class=Write (remote is READ-only unless explicitly marked mode=\"propose\" and re-signed)"},
      {"t_open", "input schema is not closed (need properties + additionalProperties:false)"},
      {"t_nopin", "no company_id or response_format property to pin as constrain"},
      {"t_narrow", "not admitted by profile tool allowlist"},
  };
  EXPECT_EQ(plan->skipped, skipped);

  std::map<std::string, ExposeEntry> by_tool;
  for (const auto& e : plan->entries) by_tool[e.tool] = e;
  // Computed from the script text that the installed executable is expected to hold; a different
  // body in the package helper needs the same change here.
  const std::string body_digest = "sha256:" + quillmere::common::canonical::sha256_hex("#!/bin/sh\nexit 0\n");
  EXPECT_EQ(by_tool["t_read"].artifact_digest, body_digest);
  EXPECT_EQ(by_tool["t_read"].constrain, (std::map<std::string, ConstraintValue>{{"company_id", std::int64_t{-42}}}));
  // alpha's schema, the only plugin serving t_read.
  EXPECT_EQ(by_tool["t_read"].schema_digest,
            "sha256:" + quillmere::common::canonical::sha256_hex(
                            R"({"additionalProperties":false,"properties":{"company_id":{"type":"integer"}},)"
                            R"("type":"object"})"));
  // With both properties on offer, company_id is the one pinned.
  EXPECT_EQ(by_tool["t_both"].constrain->begin()->first, "company_id");
  EXPECT_EQ(by_tool["t_format"].constrain,
            (std::map<std::string, ConstraintValue>{
                {"response_format", std::vector<std::string>{"markdown", "json"}}}));
  // The mode comes from the entry already in the profile; t_read has no such entry and gets read.
  EXPECT_EQ(by_tool["t_kept"].mode, ExposeMode::propose);
  EXPECT_EQ(by_tool["t_read"].mode, ExposeMode::read);

  // There is no ghost.toml. Only the start of the message is fixed, since the rest gives the
  // cause.
  auto missing = tn::evaluate_exposure(config, "ghost", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("cannot resolve profile ghost: ")) << missing.error();
}

}  // namespace
