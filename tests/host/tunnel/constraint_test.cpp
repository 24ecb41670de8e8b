// The tenant constraint of an exposed tool against a remote call's arguments.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "host/tunnel/tunnel.hpp"

namespace {

namespace tn = quillmere::host::tunnel;
using quillmere::host::profile::ConstraintValue;
using quillmere::host::profile::ExposeEntry;
using quillmere::host::profile::ExposeMode;
using Check = tn::ConstraintCheck;

// Runs a table of remote tool calls through check_constraint and compares each verdict with the
// expected one. The policy built here holds one exposed tool for each kind of pin, and the test
// looks a row's tool up in it by name, parses the row's JSON text and checks the pair. The policy
// is built once and only read, so the rows do not affect each other and their order is free. A row
// whose tool has no entry here expects NoSuchEntry, so a new kind of pin needs an entry first.
tn::RemotePolicy policy() {
  tn::RemotePolicy p;
  // The optional keeps a tool without a pin map (absent_pins) apart from one with an empty map
  // (empty_pins). Both are expected to end as Unsatisfied: having no pins does not let a call
  // through.
  auto add = [&](std::string tool, std::optional<std::map<std::string, ConstraintValue>> pins) {
    p.exposure[tool] = ExposeEntry{tool, "sha256:aa", "sha256:bb", std::move(pins), ExposeMode::read};
  };
  add("company", std::map<std::string, ConstraintValue>{{"company_id", std::int64_t{42}}});
  // Read as unsigned 64 bits, -7 is 2^64 - 7 = 18446744073709551609. One row sends that number and
  // expects a refusal, so equal bits with another sign must not match.
  add("negative", std::map<std::string, ConstraintValue>{{"company_id", std::int64_t{-7}}});
  add("archived", std::map<std::string, ConstraintValue>{{"archived", false}});
  add("tenant", std::map<std::string, ConstraintValue>{{"tenant", std::string("acme")}});
  add("format", std::map<std::string, ConstraintValue>{
                    {"response_format", std::vector<std::string>{"markdown", "json"}}});
  add("ids", std::map<std::string, ConstraintValue>{{"company_id", std::vector<std::int64_t>{1, 2, 3}}});
  // An empty list has no member that an argument could equal, so company_id 1 must fail here; the
  // list does not mean "any value".
  add("none_listed", std::map<std::string, ConstraintValue>{{"company_id", std::vector<std::int64_t>{}}});
  add("two", std::map<std::string, ConstraintValue>{{"company_id", std::int64_t{42}},
                                                   {"region", std::string("eu")}});
  add("absent_pins", std::nullopt);
  add("empty_pins", std::map<std::string, ConstraintValue>{});
  return p;
}

TEST(TunnelConstraint, ArgumentsAgainstPins) {
  struct Case {
    const char* tool;
    const char* arguments;  // JSON text
    Check expected;
  };
  // The null rows pin an order: with empty_pins the answer is Unsatisfied, with company it is
  // NotObject, so an entry without pins is refused before the shape of the arguments counts.
  const std::vector<Case> cases = {
      // the entry and the shape of the arguments
      {"unlisted", R"({"company_id":42})", Check::NoSuchEntry},
      {"Company", R"({"company_id":42})", Check::NoSuchEntry},
      {"absent_pins", R"({"company_id":42})", Check::Unsatisfied},
      {"empty_pins", R"({})", Check::Unsatisfied},
      {"empty_pins", "null", Check::Unsatisfied},
      {"company", "null", Check::NotObject},
      {"company", "[42]", Check::NotObject},
      {"company", R"("company_id=42")", Check::NotObject},
      {"company", R"({})", Check::Unsatisfied},
      // integer pins: integers only, by value
      {"company", R"({"company_id":42})", Check::Satisfied},
      {"company", R"({"company_id":42,"limit":5})", Check::Satisfied},
      {"company", R"({"company_id":43})", Check::Unsatisfied},
      {"company", R"({"company_id":42.0})", Check::Unsatisfied},
      {"company", R"({"company_id":4.2e1})", Check::Unsatisfied},
      {"company", R"({"company_id":"42"})", Check::Unsatisfied},
      {"company", R"({"company_id":true})", Check::Unsatisfied},
      {"company", R"({"company_id":[42]})", Check::Unsatisfied},
      {"company", R"({"company_id":null})", Check::Unsatisfied},
      {"company", R"({"COMPANY_ID":42})", Check::Unsatisfied},
      {"negative", R"({"company_id":-7})", Check::Satisfied},
      {"negative", R"({"company_id":18446744073709551609})", Check::Unsatisfied},
      // boolean pins
      {"archived", R"({"archived":false})", Check::Satisfied},
      {"archived", R"({"archived":true})", Check::Unsatisfied},
      {"archived", R"({"archived":0})", Check::Unsatisfied},
      {"archived", R"({"archived":"false"})", Check::Unsatisfied},
      // text pins: the same bytes
      {"tenant", R"({"tenant":"acme"})", Check::Satisfied},
      {"tenant", R"({"tenant":"ACME"})", Check::Unsatisfied},
      {"tenant", R"({"tenant":"acme "})", Check::Unsatisfied},
      {"tenant", R"({"tenant":"acme\u0000"})", Check::Unsatisfied},
      {"tenant", R"({"tenant":["acme"]})", Check::Unsatisfied},
      // list pins: one member
      {"format", R"({"response_format":"json"})", Check::Satisfied},
      {"format", R"({"response_format":"markdown"})", Check::Satisfied},
      {"format", R"({"response_format":"html"})", Check::Unsatisfied},
      {"format", R"({"response_format":["json"]})", Check::Unsatisfied},
      {"ids", R"({"company_id":3})", Check::Satisfied},
      {"ids", R"({"company_id":4})", Check::Unsatisfied},
      {"ids", R"({"company_id":2.0})", Check::Unsatisfied},
      {"ids", R"({"company_id":"2"})", Check::Unsatisfied},
      {"none_listed", R"({"company_id":1})", Check::Unsatisfied},
      // every pin must hold
      {"two", R"({"company_id":42,"region":"eu"})", Check::Satisfied},
      {"two", R"({"company_id":42})", Check::Unsatisfied},
      {"two", R"({"company_id":42,"region":"us"})", Check::Unsatisfied},
      {"two", R"({"company_id":41,"region":"eu"})", Check::Unsatisfied},
  };
  const auto p = policy();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    // Boost.JSON parses 42 as a signed integer, 42.0 and 4.2e1 as doubles and 18446744073709551609
    // as an unsigned integer, and the number rows rest on these kinds. parse throws on broken
    // text, so a typo in a row fails the test and does not pass for a verdict.
    EXPECT_EQ(tn::check_constraint(p, c.tool, boost::json::parse(c.arguments)), c.expected);
  }
}

}  // namespace
