// Plugin protocol frames: request encoding, reply decoding with its messages,
// the diagnostic form quoted by errors, and the loader's error texts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/plugins/loader/loader_error.hpp"
#include "host/plugins/loader/loader_wire.hpp"

namespace {

namespace wire = quillmere::host::plugins::loader::wire;
namespace json = boost::json;
using quillmere::host::plugins::loader::LoaderError;

// Encodes one request for the tests below. On failure it records the encoder's message and returns
// an empty string, so the caller's own comparison fails as well and names the frame it wanted.
std::string enc(const wire::PluginRequest& r) {
  auto s = wire::serialize_plugin_request(r);
  // EXPECT is used because gtest's fatal ASSERT macros only compile in functions returning void.
  // The streamed s.error() is evaluated only when the check fails, so it is not touched on a
  // successful result.
  EXPECT_TRUE(s) << s.error();
  return s ? *s : std::string();
}

// Frames are compared as whole strings, so member order, the absence of spaces and the escaping
// are all part of what is checked. In the wanted texts verb comes first, followed by call_id where
// the request has one.
TEST(RequestFrames, EncodeEachVerbExactly) {
  wire::CallRequest call;
  call.call_id = "acme-7";
  call.tool = "lookup";
  // The names are deliberately out of order at two depths: b before a, and z before y. The wanted
  // frame has a before b and y before z, so the encoder sorts inside nested objects too. Array
  // order is kept. In the output the newline and the control character are still escaped, while é
  // and the slash are written as they are.
  call.args = json::parse(R"({"b":{"z":1,"y":[true,null]},"a":"line\nfeed\u0001/é"})");
  // A negative deadline is written unchanged as -5; encoding applies no range check to it.
  call.deadline = -5;
  wire::CallCtx ctx;
  ctx.config["region"] = "eu";
  ctx.secrets["token"] = "s3cr\"t";
  // This assignment copies ctx, so both maps have to be filled before it; later changes to ctx
  // would not reach the frame.
  call.ctx = ctx;
  // An optional that holds JSON null is different from an unset one: this is written as
  // "approved_effect":null, while an unset member is absent from the frame.
  call.approved_effect = json::value(nullptr);

  wire::DescribeEffectRequest de;
  de.call_id = "beta-de-1";
  de.tool = "t";
  de.args = json::object();
  de.ctx = wire::CallCtx{};  // empty context: written as {}

  wire::ValidateConfigRequest vc;
  // With nothing but the call_id set, the wanted frame is just the verb and the call_id; no empty
  // placeholder is written for anything else.
  vc.call_id = "acme-vc-9";

  // The table takes copies of call, de and vc, so they must be complete by this point. The two
  // hello rows show that an empty feature list is still written as [], unlike unset optional
  // members, which are dropped.
  const std::pair<wire::PluginRequest, std::string> cases[] = {
      {wire::HelloRequest{1, {"effect_plan_enforce", "progress"}},
       R"({"verb":"hello","abi_version":1,"host_features":["effect_plan_enforce","progress"]})"},
      {wire::HelloRequest{1, {}}, R"({"verb":"hello","abi_version":1,"host_features":[]})"},
      {wire::DescribeRequest{}, R"({"verb":"describe"})"},
      {call,
       R"({"verb":"call","call_id":"acme-7","tool":"lookup","args":{"a":"line\nfeed\u0001/é","b":{"y":[true,null],"z":1}},)"
       R"("deadline":-5,"ctx":{"config":{"region":"eu"},"secrets":{"token":"s3cr\"t"}},"approved_effect":null})"},
      {de, R"({"verb":"describe_effect","call_id":"beta-de-1","tool":"t","args":{},"ctx":{}})"},
      {vc, R"({"verb":"validate_config","call_id":"acme-vc-9"})"},
      {wire::CancelRequest{"acme-7"}, R"({"verb":"$/cancel","call_id":"acme-7"})"},
      {wire::ShutdownRequest{}, R"({"verb":"shutdown"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each verb whose frame is
  // wrong.
  for (const auto& [req, want] : cases) EXPECT_EQ(enc(req), want);
}

// One call object is encoded three times with changes in between, so each step depends on what the
// earlier ones left set. The first frame has no deadline, ctx or approved_effect, because none was
// assigned.
TEST(RequestFrames, OptionalMembersAreLeftOutAndContextHalvesApart) {
  wire::CallRequest call;
  call.call_id = "a-0";
  call.tool = "t";
  call.args = json::object();
  EXPECT_EQ(enc(call), R"({"verb":"call","call_id":"a-0","tool":"t","args":{}})");
  // Only one half of the context is filled. The wanted ctx holds secrets alone, with no
  // "config":{} beside it; a context with both halves empty would still appear, as {}.
  wire::CallCtx only_secrets;
  only_secrets.secrets["k"] = "v";
  call.ctx = only_secrets;
  EXPECT_EQ(enc(call), R"({"verb":"call","call_id":"a-0","tool":"t","args":{},"ctx":{"secrets":{"k":"v"}}})");
  // Args need not be an object. The numbers also fix the request's number format: 1e300 becomes
  // 1e+300, and 1.5 and -0.25 stay plain decimals. The diagnostic form of replies differs here,
  // showing 0.5 inside a value as 5E-1.
  call.args = json::parse("[1.5, 1e300, -0.25]");
  // Drops the secrets set for the previous frame; otherwise the ctx member would still follow args
  // and the comparison would fail.
  call.ctx.reset();
  EXPECT_EQ(enc(call), R"({"verb":"call","call_id":"a-0","tool":"t","args":[1.5,1e+300,-0.25]})");
}

TEST(RequestFrames, AStringThatIsNotUtf8CannotBeEncoded) {
  // The byte 0xff cannot occur anywhere in UTF-8, so this call_id is a legal std::string that has
  // no valid JSON text form.
  wire::CancelRequest c{std::string("a\xff")};
  auto r = wire::serialize_plugin_request(c);
  // The fatal form stops the test here if encoding succeeded, because the next line reads the
  // error, which exists only on failure.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("UTF-8"), std::string::npos);
}

// One row of a reply table. Success and failure can share the want string because the diagnostic
// forms in these tables begin with a record name such as Hello or Call, never with an exclamation
// mark.
struct DecodeCase {
  std::string frame;
  std::string want;  // diagnostic form, or "!" + the reader's message
};

// Decodes one frame and compares either its diagnostic form or its complete error message. A
// failed ASSERT returns from this function only, so the calling loop continues with the next row.
// Failures are reported at lines in here rather than at the table row, which is why each check
// also streams the frame.
void check(const DecodeCase& c) {
  auto r = wire::decode_response(c.frame);
  if (c.want.starts_with("!")) {
    ASSERT_FALSE(r) << c.frame << " decoded as " << wire::diagnostic(*r);
    // substr(1) removes the marker; the rest must equal the reader's message in full, so a change
    // of wording in the decoder needs a change in the tables.
    EXPECT_EQ(r.error(), c.want.substr(1)) << c.frame;
  } else {
    ASSERT_TRUE(r) << c.frame << ": " << r.error();
    EXPECT_EQ(wire::diagnostic(*r), c.want) << c.frame;
  }
}

TEST(ReplyFrames, EnvelopeAndHandshakeRecords) {
  // The kind member may stand anywhere, as the first row has it last. Unknown members are skipped,
  // even when x is named twice, but a repeated known member fails. The abi_version takes integers
  // from 0 to 4294967295: one more, -1 and 1.0 are each refused with a different message. A
  // missing plugin_features reads as an empty list, yet null is an error, whereas a null total in
  // a progress record counts as absent. In the trailing characters row the object ends at byte 32
  // and the reported column is 33.
  const DecodeCase cases[] = {
      {R"({"abi_version":1,"plugin_features":["progress"],"kind":"hello"})",
       R"(Hello(HelloResponse { abi_version: 1, plugin_features: ["progress"] }))"},
      {R"({"kind":"hello","abi_version":4294967295,"x":1,"x":2})",
       "Hello(HelloResponse { abi_version: 4294967295, plugin_features: [] })"},
      {R"({"kind":"hello","kind":"hello","abi_version":1})", "!duplicate field `kind`"},
      {R"({"kind":"Hello","abi_version":1})",
       "!unknown variant `Hello`, expected one of `hello`, `describe`, `call`, `describe_effect`, "
       "`validate_config`, `$/progress`"},
      {R"({"kind":"progress"})",
       "!unknown variant `progress`, expected one of `hello`, `describe`, `call`, `describe_effect`, "
       "`validate_config`, `$/progress`"},
      {R"({"kind":5})", "!invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":null})", "!invalid type: null, expected variant identifier"},
      {"{}", "!missing field `kind`"},
      {R"("hello")", "!invalid type: string \"hello\", expected internally tagged enum PluginResponse"},
      {R"({"kind":"hello","abi_version":1,"plugin_features":null})",
       "!invalid type: null, expected a sequence"},
      {R"({"kind":"hello","abi_version":4294967296})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"hello","abi_version":-1})", "!invalid value: integer `-1`, expected u32"},
      {R"({"kind":"hello","abi_version":1.0})", "!invalid type: floating point `1.0`, expected u32"},
      {R"({"kind":"hello","abi_version":1,"abi_version":1})", "!duplicate field `abi_version`"},
      {R"({"kind":"hello"})", "!missing field `abi_version`"},
      {R"({"kind":"describe","id":"acme","version":"1.0.0","abi_version":1,"tools":[]})",
       R"(Describe(DescribeResponse { id: "acme", version: "1.0.0", abi_version: 1, tools: [] }))"},
      {R"({"kind":"describe","id":"a","version":"1","abi_version":1,"tools":[{"name":"t","schema":{}}]})",
       R"(Describe(DescribeResponse { id: "a", version: "1", abi_version: 1, tools: [ToolDescriptor { name: "t", description: "" }] }))"},
      {R"({"kind":"describe","id":"a","version":"1","abi_version":1})", "!missing field `tools`"},
      {R"({"kind":"describe","abi_version":1,"tools":[]})", "!missing field `id`"},
      {R"({"kind":"describe","id":"a","version":"1","abi_version":1,"tools":[{"description":"d"}]})",
       "!missing field `name`"},
      {R"({"kind":"$/progress","call_id":"a-1","progress":1})",
       R"(Progress(ProgressNotification { call_id: "a-1", progress: 1.0, total: None, message: None }))"},
      {R"({"kind":"$/progress","call_id":"a-1","progress":0.5,"total":null,"message":"m"})",
       R"(Progress(ProgressNotification { call_id: "a-1", progress: 0.5, total: None, message: Some("m") }))"},
      {R"({"kind":"$/progress","call_id":1,"progress":0.5})", "!invalid type: integer `1`, expected a string"},
      {"", "!EOF while parsing a value at line 1 column 0"},
      {R"({"kind":"hello","abi_version":1} x)", "!trailing characters at line 1 column 33"},
      {R"(   {"kind":"hello","abi_version":1})", "Hello(HelloResponse { abi_version: 1, plugin_features: [] })"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ReplyFrames, CallReplies) {
  // The status is given by name or by index, 0 for ok and 1 for err, and may follow the members it
  // governs: the second row has it last. Members belonging only to the other outcome are ignored,
  // so class and detail do no harm in an ok reply. A null result counts as present, but leaving
  // result out fails. The status is judged before the remaining members, so the row with status
  // true reports its type and not the missing call_id.
  const DecodeCase cases[] = {
      {R"({"kind":"call","status":"ok","call_id":"a-1","result":null})",
       R"(Call(Ok { call_id: "a-1", result: null, text_render: None, executed_effect: None }))"},
      {R"({"kind":"call","call_id":"a-1","result":{"b":1,"a":2},"text_render":"","class":"x","detail":5,"status":0})",
       R"(Call(Ok { call_id: "a-1", result: {"a":2,"b":1}, text_render: Some(""), executed_effect: None }))"},
      {R"({"kind":"call","status":1,"call_id":"a-1","class":"c","message":"m","detail":{"k":1}})",
       R"(Call(Err { call_id: "a-1", class: "c", message: "m", detail: Some({"k":1}) }))"},
      {R"({"kind":"call","status":"ok","call_id":"a-1"})", "!missing field `result`"},
      {R"({"kind":"call","status":"ok"})", "!missing field `call_id`"},
      {R"({"kind":"call","status":"err","call_id":"a"})", "!missing field `class`"},
      {R"({"kind":"call","status":2,"call_id":"a"})", "!invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind":"call","status":"OK","call_id":"a"})", "!unknown variant `OK`, expected `ok` or `err`"},
      {R"({"kind":"call","status":"unsupported","call_id":"a"})",
       "!unknown variant `unsupported`, expected `ok` or `err`"},
      {R"({"kind":"call","status":true})", "!invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":"call","status":"ok","status":"ok"})", "!duplicate field `status`"},
      {R"({"kind":"call","call_id":"a","call_id":"a","status":"ok","result":1})", "!duplicate field `call_id`"},
      {R"({"kind":"call","status":"ok","call_id":"a","result":1,"text_render":3})",
       "!invalid type: integer `3`, expected a string"},
      {R"({"kind":"call"})", "!missing field `status`"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ReplyFrames, EffectPreviewsAndConfigurationChecks) {
  // An effect may be an object or an array holding summary, effect_plan and risk_hints in that
  // order, so ["s",{...},[...]] fills all three. A plan of false is a present value, Some(false),
  // not an absent one. This kind has a third status, unsupported or index 2, which call replies
  // refuse; its row carries "effect":5, which is ignored. An err reply here drops detail, unlike a
  // call. For validate_config, an omitted detail reads as null.
  const DecodeCase cases[] = {
      {R"({"kind":"describe_effect","status":"ok","call_id":"a-de-1","effect":{"summary":"s"}})",
       R"(DescribeEffect(Ok { call_id: "a-de-1", effect: EffectPreview { summary: "s", effect_plan: None, risk_hints: [] } }))"},
      {R"({"kind":"describe_effect","status":"ok","call_id":"a","effect":["s",{"y":1,"x":2},[" h ",""]]})",
       R"(DescribeEffect(Ok { call_id: "a", effect: EffectPreview { summary: "s", effect_plan: Some({"x":2,"y":1}), risk_hints: [" h ", ""] } }))"},
      {R"({"kind":"describe_effect","status":"ok","call_id":"a","effect":{"summary":"s","effect_plan":false}})",
       R"(DescribeEffect(Ok { call_id: "a", effect: EffectPreview { summary: "s", effect_plan: Some(false), risk_hints: [] } }))"},
      {R"({"kind":"describe_effect","status":"ok","call_id":"a"})", "!missing field `effect`"},
      {R"({"kind":"describe_effect","status":"ok","call_id":"a","effect":null})",
       "!invalid type: null, expected struct EffectPreview"},
      {R"({"kind":"describe_effect","status":"ok","call_id":"a","effect":[]})",
       "!invalid length 0, expected struct EffectPreview with 3 elements"},
      {R"({"kind":"describe_effect","status":"ok","call_id":"a","effect":{"summary":"s","risk_hints":null}})",
       "!invalid type: null, expected a sequence"},
      {R"({"kind":"describe_effect","status":"err","call_id":"a","class":"c","message":"m","detail":1})",
       R"(DescribeEffect(Err { call_id: "a", class: "c", message: "m" }))"},
      {R"({"kind":"describe_effect","status":2,"call_id":"a","effect":5})",
       R"(DescribeEffect(Unsupported { call_id: "a" }))"},
      {R"({"kind":"describe_effect","status":3,"call_id":"a"})",
       "!invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"kind":"describe_effect","status":"Unsupported","call_id":"a"})",
       "!unknown variant `Unsupported`, expected one of `ok`, `err`, `unsupported`"},
      {R"({"kind":"describe_effect","status":"err","call_id":"a"})", "!missing field `class`"},
      {R"({"kind":"validate_config","status":"ok","call_id":"a-vc-1"})",
       R"(ValidateConfig(Ok { call_id: "a-vc-1", detail: null }))"},
      {R"({"kind":"validate_config","status":"ok","call_id":"a","detail":{"n":1}})",
       R"(ValidateConfig(Ok { call_id: "a", detail: {"n":1} }))"},
  };
  for (const auto& c : cases) check(c);
}

// Values are read as exactly as a client's message: what a plugin reports
// reaches the client and the effect comparison as sent, or the frame fails.
TEST(ReplyFrames, ValuesAreReadExactlyAtEveryDepth) {
  // Near 1e14 doubles are 1/64 apart, so 99999999999999.99 would land on 99999999999999.984375 and
  // is refused. 1e400 would overflow and 1e-400 would vanish to zero. 18446744073709551615 is
  // 2^64-1, which fits an unsigned 64-bit integer, and must come back digit for digit. Faults in
  // values and syntax take precedence over record rules: with kind named twice and abi_version
  // 1e400, the range error is reported, not the duplicate field. Repeats below the top level get
  // the general duplicate message, even for known names such as summary. Braces and quotes inside
  // strings must not end a member early.
  const DecodeCase cases[] = {
      // Numbers a double cannot carry as sent, in the values the host takes.
      {R"({"kind":"call","status":"ok","call_id":"a","result":{"a":1e400}})", "!number out of range"},
      {R"({"kind":"call","status":"ok","call_id":"a","result":[1e-400]})", "!number out of range"},
      {R"({"kind":"call","status":"ok","call_id":"a","result":{"amount":99999999999999.99}})",
       "!number cannot be held exactly"},
      {R"({"kind":"call","status":"ok","call_id":"a","result":1,"executed_effect":{"n":1e999}})",
       "!number out of range"},
      {R"({"kind":"$/progress","call_id":"a","progress":1e400})", "!number out of range"},
      // A member named twice inside a value, whichever name comes first.
      {R"({"kind":"call","status":"ok","call_id":"a","result":1,"executed_effect":{"id":1,"op":"delete_everything","op":"update"}})",
       "!duplicate object member name"},
      {R"({"kind":"call","status":"ok","call_id":"a","result":[{"k":{"b":1,"b":1}}]})",
       "!duplicate object member name"},
      {R"({"kind":"call","status":"err","call_id":"a","class":"c","message":"m","detail":{"x":1,"x":2}})",
       "!duplicate object member name"},
      {R"({"kind":"describe_effect","status":"ok","call_id":"a","effect":{"summary":"s","effect_plan":{"op":"a","op":"b"}}})",
       "!duplicate object member name"},
      {R"({"kind":"describe_effect","status":"ok","call_id":"a","effect":{"summary":"s","summary":"t"}})",
       "!duplicate object member name"},
      {R"({"kind":"describe","id":"a","version":"1","abi_version":1,"tools":[{"name":"t","name":"u"}]})",
       "!duplicate object member name"},
      // Inside a member the frame does not know, too.
      {R"({"kind":"hello","abi_version":1,"x":{"a":1,"a":2}})", "!duplicate object member name"},
      {R"({"kind":"hello","abi_version":1,"x":1e400})", "!number out of range"},
      // A frame that names one of its own members twice is read member by
      // member: the fault inside a value still fails it, and the record's
      // own rules still apply.
      {R"({"kind":"call","status":"ok","call_id":"a","x":1,"x":2,"result":{"a":1e400}})", "!number out of range"},
      {R"({"kind":"call","status":"ok","call_id":"a","x":1,"x":2,"executed_effect":{"op":1,"op":2},"result":1})",
       "!duplicate object member name"},
      {R"({"kind":"call","status":"ok","call_id":"a","result":{"b":1,"a":[0.5,{"d":1,"c":-2}]},"result":1})",
       "!duplicate field `result`"},
      {R"({"kind":"call","status":"ok","call_id":"a","x":[1,{"y":"},"}],"x":"\"","result":{"b":1,"a":2}})",
       R"(Call(Ok { call_id: "a", result: {"a":2,"b":1}, text_render: None, executed_effect: None }))"},
      {R"({"kind":"hello","kind":"hello","abi_version":1e400})", "!number out of range"},
      {R"({"kind":"hello","kind":"hello","abi_version":1)", "!EOF while parsing at line 1 column 46"},
      // What a double carries exactly is taken, nested objects in name order.
      {R"({"kind":"call","status":"ok","call_id":"a","result":{"b":18446744073709551615,"a":[0.5,{"d":1,"c":-2}]}})",
       R"(Call(Ok { call_id: "a", result: {"a":[5E-1,{"c":-2,"d":1}],"b":18446744073709551615}, text_render: None, executed_effect: None }))"},
  };
  for (const auto& c : cases) check(c);
}

// The result tests as false for valid text and otherwise holds a message. Indexes count bytes from
// zero, and the wording separates a wrong byte from a sequence cut off by the end of the input.
TEST(ReplyFrames, Utf8Errors) {
  EXPECT_FALSE(wire::utf8_error("plain é"));
  // The bytes a and b take indexes 0 and 1, so the bad byte is at index 2.
  EXPECT_EQ(wire::utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  // 0xe2 opens a three-byte sequence, but the string ends after its second byte. More input could
  // still complete it, so it is called incomplete rather than invalid, and the index is that of
  // the opening byte.
  EXPECT_EQ(wire::utf8_error("a\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
  // Here 0xe2 is followed by 0x28, an ordinary ASCII character and not a continuation byte. Only
  // the opening byte is counted as invalid, hence a length of 1 at index 1.
  EXPECT_EQ(wire::utf8_error("a\xe2\x28\xa1"), "invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(LoaderErrors, FixedTextsAndClasses) {
  using quillmere::common::IoError;
  // Each row gives an error, its full text and its class. Most classes are plugin_error; timeout,
  // not_loaded and plugin_busy have their own, and call_failed passes on the class it was given,
  // here rate_limited, while its detail stays out of the text. For abi_mismatch the plugin's
  // version comes first and the host's second. The spawn row depends on the platform's wording for
  // errno 2, and a custom IoError adds no os error suffix. The flag given to cancelled is true
  // when the outcome is unknown.
  const std::tuple<LoaderError, std::string, std::string> cases[] = {
      {LoaderError::manifest_load("manifest not found"), "manifest not found", "plugin_error"},
      {LoaderError::executable_not_found("/x"), "plugin executable not found at /x", "plugin_error"},
      {LoaderError::executable_symlink("/x"), "plugin executable path is a symlink, refused: /x", "plugin_error"},
      {LoaderError::hash_mismatch("AB", "ab"),
       "plugin executable hash mismatch: manifest declares AB, on-disk is ab; refusing to spawn a binary that does "
       "not match the signed manifest",
       "plugin_error"},
      {LoaderError::abi_mismatch(2, 1), "plugin abi_version 2 != host abi_version 1; update the plugin or host",
       "plugin_error"},
      {LoaderError::host_too_old("0.8.0"), "plugin requires host >= 0.8.0; update the Quillmere host", "plugin_error"},
      {LoaderError::unparseable_version("1.2"), "unparseable version: 1.2", "plugin_error"},
      {LoaderError::spawn(IoError::from_errno(2)), "spawn failed: No such file or directory (os error 2)",
       "plugin_error"},
      {LoaderError::io(IoError::custom(std::errc::io_error, "keychain unavailable: locked")),
       "plugin io error: keychain unavailable: locked", "plugin_error"},
      {LoaderError::protocol("response frame exceeds size cap"),
       "malformed plugin frame: response frame exceeds size cap", "plugin_error"},
      {LoaderError::describe_mismatch("id x != manifest y"), "describe/manifest mismatch: id x != manifest y",
       "plugin_error"},
      {LoaderError::timeout(), "plugin deadline exceeded", "plugin_timeout"},
      {LoaderError::call_failed("rate_limited", "slow down", json::value(1)),
       "plugin call failed [rate_limited]: slow down", "rate_limited"},
      {LoaderError::not_loaded("acme"), "plugin not loaded: acme", "plugin_unavailable"},
      {LoaderError::plugin_busy("acme", 32), "plugin acme is at its in-flight request cap (32); retry shortly",
       "plugin_busy"},
      {LoaderError::missing_capability("effect_plan_enforce"),
       "plugin declares a plan-mandatory tool but did not advertise the required capability "
       "'effect_plan_enforce'; refusing to load",
       "plugin_error"},
      {LoaderError::cancelled(false), "call cancelled by the client (outcome clean)", "plugin_error"},
      {LoaderError::cancelled(true), "call cancelled by the client (outcome UNKNOWN)", "plugin_error"},
      {LoaderError::registration(LoaderError::RegisterKind::InvalidIdentifier, "Bad Tool"),
       "invalid identifier \"Bad Tool\": a plugin id and tool name must match ASCII [a-z0-9_.-]", "plugin_error"},
      {LoaderError::registration(LoaderError::RegisterKind::ToolCollision, "t"),
       "tool name collision: 't' is already registered", "plugin_error"},
  };
  for (const auto& [e, text, cls] : cases) {
    EXPECT_EQ(e.text(), text);
    // Several rows share a class, so the text is streamed to show which row failed.
    EXPECT_EQ(e.class_name(), cls) << text;
  }
}

// Redaction replaces each occurrence of a secret in text that came from the plugin, and it reaches
// into JSON values. Errors built from the host's own data, such as a path, pass through unchanged.
TEST(LoaderErrors, RedactionMasksPluginTextsOnly) {
  const std::vector<std::string> secrets{"hunter2", ""};
  // The secret sits in the middle of a quoted fragment; only its own characters are replaced, and
  // the surrounding text and quotes stay.
  auto p = quillmere::host::plugins::loader::redact_error(LoaderError::protocol("got Ok { result: \"hunter2\" }"), secrets);
  EXPECT_EQ(p.text(), "malformed plugin frame: got Ok { result: \"***redacted***\" }");
  auto c = quillmere::host::plugins::loader::redact_error(
      LoaderError::call_failed("bad_key", "key hunter2 refused", json::parse(R"({"hunter2":["hunter2",1]})")),
      secrets);
  EXPECT_EQ(c.text(), "plugin call failed [bad_key]: key ***redacted*** refused");
  // The detail is not part of text(), so it is checked separately. Both the member name and the
  // string in the array are masked, while the number 1 is left as it is.
  EXPECT_EQ(json::serialize(*c.detail), R"({"***redacted***":["***redacted***",1]})");
  // Member names are masked as values are; two names masked alike both stay,
  // each with its own value, and a name the masking leaves alone is kept.
  const std::pair<const char*, const char*> names[] = {
      {R"({"a":{"x-hunter2":1,"hunter2-y":2,"plain":3}})",
       R"({"a":{"x-***redacted***":1,"***redacted***-y":2,"plain":3}})"},
      {R"({"hunter2":1,"***redacted***":2,"hunter2 ":3})",
       R"({"***redacted***":1,"***redacted***#2":2,"***redacted*** ":3})"},
      {R"([{"k":"v"}])", R"([{"k":"v"}])"},
  };
  for (const auto& [in, out] : names) {
    // redact_json_value changes its argument in place, so each row needs its own mutable parsed
    // value.
    json::value v = json::parse(in);
    quillmere::host::plugins::loader::redact_json_value(v, secrets);
    // The comparison covers member order as well as content: masked members keep their original
    // positions. In the second row hunter2 becomes ***redacted***, which the next member is
    // already called, so that one is given the suffix #2. The third name keeps its trailing space,
    // so it differs from both and needs no suffix.
    EXPECT_EQ(json::serialize(v), out) << in;
  }
  // The path contains the same characters as a secret on purpose, to show that this kind of error
  // is not masked and the operator still sees the real location.
  auto path = quillmere::host::plugins::loader::redact_error(LoaderError::executable_not_found("/hunter2"), secrets);
  EXPECT_EQ(path.text(), "plugin executable not found at /hunter2");
}

}  // namespace
