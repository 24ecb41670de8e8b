/*
 * Writes host requests as compact JSON text and turns the text of a plugin's reply into a typed
 * response or an error string. On the way out, std::visit picks the Writer overload for the
 * request, which appends straight to the caller's buffer. On the way in, decode_response has
 * parse_top break the text into named members, takes out the `kind` tag and hands the rest to the
 * record reader for that kind; readers with several outcomes split off a `status` tag the same
 * way. The record readers share one scheme: read_fields passes each known member to a callback by
 * its index, then first_missing names a required one that never came. Nothing is kept between
 * calls, but the order of kKinds, of the response variant's alternatives and of the switch in
 * decode_response must stay the same.
 */
#include "host/plugins/loader/loader_wire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "common/canonical.hpp"
#include "common/json_exact.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace quillmere::host::plugins::loader::wire {

namespace json = boost::json;

namespace {

// ---- writing ---------------------------------------------------------------------------

struct Writer {
  // The caller's buffer, which may already hold other request lines. Text is appended as it is
  // produced, so a failure halfway leaves a partial request behind it; Waiter::send cuts its
  // outbox back to the earlier size for that reason.
  std::string& out;

  // Validity is checked before anything is appended, so a bad string adds not even its opening
  // quote. What the request wrote before this string stays in the buffer.
  std::expected<void, std::string> str(std::string_view s) {
    if (!common::is_valid_utf8(s)) return std::unexpected(std::string("string is not valid UTF-8"));
    common::canonical::append_json_string(out, s);
    return {};
  }

  // Recurses into arrays and objects and stops at the first string or number that JSON cannot
  // carry, passing that error up unchanged.
  std::expected<void, std::string> value(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        out += "null";
        return {};
      case json::kind::bool_:
        out += v.get_bool() ? "true" : "false";
        return {};
      case json::kind::int64: {
        // The longest int64, -9223372036854775808, takes 20 characters. std::to_chars writes no
        // terminating zero, so the end comes from the pointer it returns.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
        out.append(buf, r.ptr);
        return {};
      }
      case json::kind::uint64: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
        out.append(buf, r.ptr);
        return {};
      }
      case json::kind::double_: {
        const double d = v.get_double();
        // JSON has no form for infinity or NaN; std::to_chars would write them as words that no
        // JSON reader accepts.
        if (!std::isfinite(d)) return std::unexpected(std::string("number is not finite"));
        char buf[32];
        // Gives the shortest digits that read back as the same double. A whole number loses its
        // fraction here: 3.0 goes out as 3, which a reader may take for an integer.
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, r.ptr);
        return {};
      }
      case json::kind::string:
        return str(v.get_string());
      case json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v.get_array()) {
          if (!first) out += ',';
          first = false;
          if (auto r = value(item); !r) return r;
        }
        out += ']';
        return {};
      }
      case json::kind::object: {
        const auto& obj = v.get_object();
        // Sorting pointers gives members in ascending key order without copying or changing the
        // caller's object, so equal objects give equal text whatever order they were built in.
        std::vector<const json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& m : obj) members.push_back(&m);
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->key() < b->key(); });
        out += '{';
        bool first = true;
        for (const auto* m : members) {
          if (!first) out += ',';
          first = false;
          if (auto r = str(m->key()); !r) return r;
          out += ':';
          if (auto r = value(m->value()); !r) return r;
        }
        out += '}';
        return {};
      }
    }
    return {};
  }

  // `,"name":`
  void member(std::string_view name) {
    // The comma is unconditional and the name is copied without escaping, so call this after a
    // first member has been written and with a name that needs no escapes.
    out += ",\"";
    out += name;
    out += "\":";
  }

  // An empty group is left out altogether, so a context with neither config nor secrets becomes
  // `{}`. With config a=1 and no secrets the result is `{"config":{"a":1}}`.
  std::expected<void, std::string> ctx(const CallCtx& c) {
    out += '{';
    bool first = true;
    if (!c.config.empty()) {
      out += "\"config\":{";
      for (const auto& [k, v] : c.config) {
        if (!first) out += ',';
        first = false;
        if (auto r = str(k); !r) return r;
        out += ':';
        if (auto r = value(v); !r) return r;
      }
      out += '}';
    }
    if (!c.secrets.empty()) {
      // The comma between the two groups depends on whether the config group was written, not on
      // `first`, which tracks entries inside a group.
      if (!c.config.empty()) out += ',';
      out += "\"secrets\":{";
      // The config loop may have left this false; without the reset the first secret would be
      // preceded by a comma.
      first = true;
      for (const auto& [k, v] : c.secrets) {
        if (!first) out += ',';
        first = false;
        if (auto r = str(k); !r) return r;
        out += ':';
        if (auto r = str(v); !r) return r;
      }
      out += '}';
    }
    out += '}';
    return {};
  }

  // The number goes out as it is, with no change of unit and no check against the clock. Callers
  // skip the call when there is no deadline, so the member is absent rather than null.
  void deadline(std::int64_t d) {
    member("deadline");
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
  }

  // This and the overloads below are the alternatives that std::visit chooses from; a request type
  // without one does not compile. The feature list is written even when empty, as `[]`.
  std::expected<void, std::string> operator()(const HelloRequest& r) {
    out += "{\"verb\":\"hello\",\"abi_version\":";
    out += std::to_string(r.abi_version);
    out += ",\"host_features\":[";
    for (std::size_t k = 0; k < r.host_features.size(); ++k) {
      if (k) out += ',';
      if (auto w = str(r.host_features[k]); !w) return w;
    }
    out += "]}";
    return {};
  }
  std::expected<void, std::string> operator()(const DescribeRequest&) {
    out += "{\"verb\":\"describe\"}";
    return {};
  }
  // The identifier, tool and arguments are required and come first, so each optional member can
  // start with its own comma. An absent deadline, context or approved effect leaves no trace in
  // the text.
  std::expected<void, std::string> operator()(const CallRequest& r) {
    out += "{\"verb\":\"call\"";
    member("call_id");
    if (auto w = str(r.call_id); !w) return w;
    member("tool");
    if (auto w = str(r.tool); !w) return w;
    member("args");
    if (auto w = value(r.args); !w) return w;
    if (r.deadline) deadline(*r.deadline);
    if (r.ctx) {
      member("ctx");
      if (auto w = ctx(*r.ctx); !w) return w;
    }
    if (r.approved_effect) {
      member("approved_effect");
      if (auto w = value(*r.approved_effect); !w) return w;
    }
    out += '}';
    return {};
  }
  // Same layout as a call but without an approved effect, since this request asks what the effect
  // would be.
  std::expected<void, std::string> operator()(const DescribeEffectRequest& r) {
    out += "{\"verb\":\"describe_effect\"";
    member("call_id");
    if (auto w = str(r.call_id); !w) return w;
    member("tool");
    if (auto w = str(r.tool); !w) return w;
    member("args");
    if (auto w = value(r.args); !w) return w;
    if (r.deadline) deadline(*r.deadline);
    if (r.ctx) {
      member("ctx");
      if (auto w = ctx(*r.ctx); !w) return w;
    }
    out += '}';
    return {};
  }
  std::expected<void, std::string> operator()(const ValidateConfigRequest& r) {
    out += "{\"verb\":\"validate_config\"";
    member("call_id");
    if (auto w = str(r.call_id); !w) return w;
    if (r.ctx) {
      member("ctx");
      if (auto w = ctx(*r.ctx); !w) return w;
    }
    out += '}';
    return {};
  }
  // Carries the identifier of the call it is about and nothing else, so the plugin has to match it
  // with a request it received before.
  std::expected<void, std::string> operator()(const CancelRequest& r) {
    out += "{\"verb\":\"$/cancel\"";
    member("call_id");
    if (auto w = str(r.call_id); !w) return w;
    out += '}';
    return {};
  }
  std::expected<void, std::string> operator()(const ShutdownRequest&) {
    out += "{\"verb\":\"shutdown\"}";
    return {};
  }
};

// ---- reading: one JSON text into the frame's top-level members ---------------------------

// The frame's members in arrival order, a name given twice kept twice (the
// record readers decide about the frame's own members). Every value is read
// by the exact reader's rules, as a client's message is: a number a double
// cannot carry as sent, or a member named twice inside a value, fails the
// frame. Objects inside the values keep their members in ascending byte
// order of their names.
struct TopLevel {
  // False for an array as well as for a plain scalar. `members` is then empty, and decode_response
  // uses `scalar` just to name the wrong type in its error.
  bool is_object = false;
  json::value scalar;  // the value when the text is not an object
  std::vector<std::pair<std::string, json::value>> members;
};

// The shape of a frame without its values: whether it is an object, and the
// names of the object's own members in arrival order.
class OutlineHandler {
 public:
  // The parser reads these four constants from its handler type. The largest size_t means that the
  // outline adds no length limit of its own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool is_object = false;
  std::vector<std::string> names;

  // Returning true tells the parser to go on. The handler raises no error itself, so a failed
  // outline always comes from the parser's own syntax or depth checks.
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    // The test looks at the depth before the increment, so just the outermost container can set
    // the flag. For `[{"a":1}]` the array takes depth 0 and the object inside leaves the flag
    // false.
    if (depth_++ == 0) is_object = true;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // The parser may deliver one key in several pieces, so they are gathered until on_key brings
    // the last one. Depth 1 means a key of the outer object: `{"a":{"b":1}}` yields the single
    // name `a`.
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      names.push_back(std::move(key_));
      // A moved-from string has an unspecified value, so it is emptied before the next key is
      // gathered in it.
      key_.clear();
    }
    return true;
  }
  // Values are checked for syntax and then dropped; their contents are read later from the text
  // that member_value_texts cuts out.
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Number of arrays and objects now open. It must count both kinds, or keys of objects inside an
  // array would pass for the frame's own.
  std::size_t depth_ = 0;
  std::string key_;
};

// "line L column C" of the byte offset where reading stopped.
std::string position(std::string_view text, std::size_t at) {
  std::size_t line = 1, col = 0;
  for (std::size_t k = 0; k < at && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(col);
}

// The outline, or the syntax fault with its position.
std::expected<OutlineHandler, std::string> parse_outline(std::string_view text) {
  json::parse_options opt;
  // Deeper nesting ends the outline with the parser's own error, which is then reported with its
  // position like a syntax fault.
  opt.max_depth = 128;
  json::basic_parser<OutlineHandler> p(opt);
  json::error_code ec;
  // `false` says that no more input follows, so a text cut short ends in an `incomplete` error
  // instead of waiting for more. The count returned is where reading stopped and becomes the
  // position in the message.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // write_some stops without an error once one JSON value is complete. Bytes left after that value
  // are turned into a fault here, or a second value on the line would be dropped unnoticed.
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) {
    std::string what;
    if (ec == json::error::incomplete) {
      what = text.empty() ? "EOF while parsing a value" : "EOF while parsing";
    } else if (ec == json::error::extra_data) {
      what = "trailing characters";
    } else {
      what = ec.message();
    }
    return std::unexpected(what + " at " + position(text, n));
  }
  return std::move(p.handler());
}

// The text of each value of the object's own members, in arrival order, for
// a text already read as one JSON object (white space around a value kept).
std::vector<std::string_view> member_value_texts(std::string_view text) {
  // Follows brackets and strings without parsing anything else, which is enough because the
  // outline has accepted the syntax. For `{"a":1,"b":[2,3]}` the colon after `a` starts a value
  // and the comma ends it as `1`; the comma inside the array is at depth 2 and is passed over, so
  // the second value is `[2,3]`.
  std::vector<std::string_view> out;
  std::size_t depth = 0;
  std::size_t start = std::string_view::npos;
  // Ends the pending value if the scan is directly inside the outer object. The npos check keeps
  // an empty object from yielding a value at its closing brace.
  const auto close = [&](std::size_t end) {
    if (depth == 1 && start != std::string_view::npos) out.push_back(text.substr(start, end - start));
    if (depth == 1) start = std::string_view::npos;
  };
  for (std::size_t k = 0; k < text.size(); ++k) {
    switch (text[k]) {
      case '"':
        // Skips a whole string so that brackets, commas and colons inside it do not count. A
        // backslash takes the next character with it, so an escaped quote does not end the string;
        // `k` is left on the closing quote.
        for (++k; k < text.size() && text[k] != '"'; ++k)
          if (text[k] == '\\') ++k;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        // This must come before the decrement: the outer object's closing brace ends its last
        // value, and it is still at depth 1 at that point.
        close(k);
        --depth;
        break;
      case ',':
        close(k);
        break;
      case ':':
        if (depth == 1) start = k + 1;
        break;
      default:
        break;
    }
  }
  return out;
}

// Objects keep their members by name in ascending byte order.
json::object sorted(json::object o) {
  // An object already in order is handed back as it came, so the rebuild below is paid for just
  // when two neighbouring keys are out of order.
  bool in_order = true;
  for (auto it = o.begin(); it != o.end() && in_order; ++it)
    if (it != o.begin() && std::prev(it)->key() > it->key()) in_order = false;
  if (in_order) return o;
  std::vector<std::pair<std::string, json::value>> members;
  members.reserve(o.size());
  for (auto& kv : o) members.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  out.reserve(members.size());
  for (auto& [k, v] : members) out.emplace(k, std::move(v));
  return out;
}

// Children are sorted before the object that holds them, and array items keep their places.
// `{"b":{"d":1,"c":2},"a":3}` becomes `{"a":3,"b":{"c":2,"d":1}}`. The value is taken and returned
// by value, so callers move it through.
json::value sorted_at_every_depth(json::value v) {
  if (auto* a = v.if_array()) {
    for (auto& item : *a) item = sorted_at_every_depth(std::move(item));
  } else if (auto* o = v.if_object()) {
    for (auto& kv : *o) kv.value() = sorted_at_every_depth(std::move(kv.value()));
    *o = sorted(std::move(*o));
  }
  return v;
}

// Tries one reading of the whole text first and falls back to reading member by member when that
// fails. The fallback lets `{"kind":"hello","kind":"call"}` reach decode_response with both
// members, where it fails as a duplicate field instead of with a general reading error.
std::expected<TopLevel, std::string> parse_top(std::string_view text) {
  TopLevel top;
  // One exact reading of the whole text serves every frame that names none
  // of its own members twice.
  auto whole = common::json_exact::read(text);
  if (whole) {
    if (!whole->is_object()) {
      top.scalar = std::move(*whole);
      return top;
    }
    top.is_object = true;
    top.members.reserve(whole->get_object().size());
    for (auto& kv : whole->get_object())
      top.members.emplace_back(std::string(kv.key()), sorted_at_every_depth(std::move(kv.value())));
    return top;
  }
  // Otherwise the frame's own members are read one by one, so that a member
  // given twice reaches the record readers; a syntax fault is reported with
  // its position, and a fault inside a value fails the frame with the exact
  // reader's message.
  auto outline = parse_outline(text);
  if (!outline) return std::unexpected(outline.error());
  // The syntax is sound but the text is not an object, so there are no members to read singly and
  // the first reading's error stands.
  if (!outline->is_object) return std::unexpected(whole.error().text());
  const auto values = member_value_texts(text);
  // Names and values come from two separate scans and are paired by index below, so unequal counts
  // must not go on.
  if (values.size() != outline->names.size()) return std::unexpected(whole.error().text());
  top.is_object = true;
  top.members.reserve(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    auto value = common::json_exact::read(values[k]);
    if (!value) return std::unexpected(value.error().text());
    top.members.emplace_back(std::move(outline->names[k]), sorted_at_every_depth(std::move(*value)));
  }
  return top;
}

// ---- reading: records -------------------------------------------------------------------

std::string backticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// Adds `.0` to a whole number so that messages tell a double from an integer: 3.0 prints as `3.0`,
// not `3`. Text with a point or an exponent, and infinity or NaN, is left alone. This form serves
// messages and diagnostics; Writer does not use it.
std::string float_text(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// How the reader names a value it did not expect.
std::string unexpected(const json::value& v) {
  // Scalars are shown with their value, while arrays and objects are named by kind alone, so a
  // message does not grow with a large container.
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64:
      return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64:
      return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_:
      return "floating point `" + float_text(v.get_double()) + "`";
    case json::kind::string:
      return "string " + common::debug_quote(std::string_view(v.get_string()));
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  return "value";
}

// For the integer 5 where text was wanted this gives: invalid type: integer `5`, expected a
// string.
std::string invalid_type(const json::value& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}
std::string duplicate(std::string_view name) { return "duplicate field " + backticked(name); }
std::string missing(std::string_view name) { return "missing field " + backticked(name); }

using Members = std::vector<std::pair<std::string, json::value>>;
using Fail = std::unexpected<std::string>;

// Walks the members of one record: known names are handed to `take` once
// (a second occurrence fails as a duplicate), unknown names are skipped. A
// `take` given members it may change can move their values out.
template <typename M, std::size_t N, typename Take>
std::expected<std::array<bool, N>, std::string> read_fields(M&& members, const std::array<std::string_view, N>& names,
                                                            Take take) {
  // One flag per entry of `names`, at the same index. A member counts as seen even when its value
  // is null, so null can satisfy a required field if the callback accepts it.
  std::array<bool, N> seen{};
  for (auto& [name, value] : members) {
    for (std::size_t k = 0; k < N; ++k) {
      if (name != names[k]) continue;
      // Checked before the callback runs, so a repeated member cannot overwrite the first value.
      // This depends on parse_top keeping both occurrences.
      if (seen[k]) return Fail(duplicate(names[k]));
      seen[k] = true;
      // The callback gets the index and not the name, so its cases must follow the order of
      // `names`; reordering that array without the callback would store values in the wrong
      // fields.
      if (auto r = take(k, value); !r) return Fail(r.error());
      break;
    }
  }
  return seen;
}

// The first required field (flag set in `required`) that was not seen.
template <std::size_t N>
std::optional<std::string> first_missing(const std::array<bool, N>& seen, const std::array<bool, N>& required,
                                         const std::array<std::string_view, N>& names) {
  // When several required fields are absent, the first in the order of `names` is reported,
  // whatever the order in the frame. With `abi_version` required and `plugin_features` optional,
  // an empty hello reports `abi_version`.
  for (std::size_t k = 0; k < N; ++k)
    if (required[k] && !seen[k]) return missing(names[k]);
  return std::nullopt;
}

// Null is refused like any other kind, and `out` is untouched on failure. Copying by length keeps
// zero characters that an escape may have put in the text.
std::expected<void, std::string> as_string(const json::value& v, std::string& out) {
  if (!v.is_string()) return Fail(invalid_type(v, "a string"));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

// An explicit null and an absent member both end as no value, so readers of the record cannot tell
// them apart.
std::expected<void, std::string> as_opt_string(const json::value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return Fail(invalid_type(v, "a string"));
  out.emplace(v.get_string().data(), v.get_string().size());
  return {};
}

// An integer may be stored signed or unsigned, so both kinds are range-checked before the
// narrowing cast: 4294967295 passes, while -1 and 4294967296 fail as an invalid value. A double
// fails as an invalid type even when whole, such as 1.0.
std::expected<void, std::string> as_u32(const json::value& v, std::uint32_t& out) {
  if (v.is_int64()) {
    const auto i = v.get_int64();
    if (i < 0 || i > 0xFFFFFFFFLL) return Fail("invalid value: " + unexpected(v) + ", expected u32");
    out = static_cast<std::uint32_t>(i);
    return {};
  }
  if (v.is_uint64()) {
    const auto u = v.get_uint64();
    if (u > 0xFFFFFFFFULL) return Fail("invalid value: " + unexpected(v) + ", expected u32");
    out = static_cast<std::uint32_t>(u);
    return {};
  }
  return Fail(invalid_type(v, "u32"));
}

// Accepts integers as well, so a plugin may send 1 or 1.0. An integer beyond 2^53 may be rounded
// in the conversion.
std::expected<void, std::string> as_f64(const json::value& v, double& out) {
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return Fail(invalid_type(v, "f64"));
  }
  return {};
}

// The list must be an array; null is an error, not an empty list. If an item is not a string the
// earlier ones are already in `out`, which is harmless as the callers then drop the whole record.
std::expected<void, std::string> as_string_list(const json::value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return Fail(invalid_type(v, "a sequence"));
  out.clear();
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return Fail(invalid_type(item, "a string"));
    out.emplace_back(item.get_string().data(), item.get_string().size());
  }
  return {};
}

// Copies a nested object into the pair list that read_fields walks, so nested records follow the
// same duplicate and missing-field rules as the frame itself.
Members object_members(const json::object& o) {
  Members m;
  m.reserve(o.size());
  for (const auto& kv : o) m.emplace_back(std::string(kv.key()), kv.value());
  return m;
}

// Checks that the version fits 32 bits but does not compare it with the host's; that decision
// belongs to the caller. The feature list may be absent.
std::expected<HelloResponse, std::string> read_hello(const Members& members) {
  static constexpr std::array<std::string_view, 2> names{"abi_version", "plugin_features"};
  HelloResponse r;
  auto seen = read_fields(members, names, [&](std::size_t k, const json::value& v) -> std::expected<void, std::string> {
    if (k == 0) return as_u32(v, r.abi_version);
    return as_string_list(v, r.plugin_features);
  });
  if (!seen) return Fail(seen.error());
  if (auto m = first_missing(*seen, {true, false}, names)) return Fail(*m);
  return r;
}

// The description is optional, but a null description is an error, because as_string does not take
// null.
std::expected<ToolDescriptor, std::string> read_tool(const json::value& v) {
  if (!v.is_object()) return Fail(invalid_type(v, "struct ToolDescriptor"));
  static constexpr std::array<std::string_view, 2> names{"name", "description"};
  ToolDescriptor t;
  auto seen = read_fields(object_members(v.get_object()), names,
                          [&](std::size_t k, const json::value& x) -> std::expected<void, std::string> {
                            return as_string(x, k == 0 ? t.name : t.description);
                          });
  if (!seen) return Fail(seen.error());
  if (auto m = first_missing(*seen, {true, false}, names)) return Fail(*m);
  return t;
}

// All four members are required. An empty tool array is accepted, and one faulty tool fails the
// whole reply rather than being skipped.
std::expected<DescribeResponse, std::string> read_describe(const Members& members) {
  static constexpr std::array<std::string_view, 4> names{"id", "version", "abi_version", "tools"};
  DescribeResponse r;
  auto seen = read_fields(members, names, [&](std::size_t k, const json::value& v) -> std::expected<void, std::string> {
    switch (k) {
      case 0:
        return as_string(v, r.id);
      case 1:
        return as_string(v, r.version);
      case 2:
        return as_u32(v, r.abi_version);
      default: {
        if (!v.is_array()) return Fail(invalid_type(v, "a sequence"));
        r.tools.clear();
        for (const auto& item : v.get_array()) {
          auto t = read_tool(item);
          if (!t) return Fail(t.error());
          r.tools.push_back(std::move(*t));
        }
        return {};
      }
    }
  });
  if (!seen) return Fail(seen.error());
  if (auto m = first_missing(*seen, {true, true, true, true}, names)) return Fail(*m);
  return r;
}

// Does not judge whether the value rises from one notification to the next; the reporter called by
// deliver() in the loader does that.
std::expected<ProgressNotification, std::string> read_progress(const Members& members) {
  static constexpr std::array<std::string_view, 4> names{"call_id", "progress", "total", "message"};
  ProgressNotification r;
  auto seen = read_fields(members, names, [&](std::size_t k, const json::value& v) -> std::expected<void, std::string> {
    switch (k) {
      case 0:
        return as_string(v, r.call_id);
      case 1:
        return as_f64(v, r.progress);
      case 2:
        if (v.is_null()) {
          r.total.reset();
          return {};
        }
        // The optional needs a value before as_f64 can write into it. If the conversion fails, the
        // half-filled record is thrown away with the error.
        r.total.emplace();
        return as_f64(v, *r.total);
      default:
        return as_opt_string(v, r.message);
    }
  });
  if (!seen) return Fail(seen.error());
  if (auto m = first_missing(*seen, {true, true, false, false}, names)) return Fail(*m);
  return r;
}

// Splits off the `status` tag: the variant index it selects, and the other members.
// Members it may change are moved into the rest, others copied.
template <typename M>
std::expected<std::pair<std::size_t, Members>, std::string> split_status(M& members,
                                                                        const std::vector<std::string_view>& variants) {
  // Empty until a `status` member has been accepted, which serves both to catch a second one and
  // to notice that none came.
  std::optional<std::size_t> index;
  Members rest;
  rest.reserve(members.size());
  for (auto& [name, value] : members) {
    if (name != "status") {
      // With a const list std::move has no effect and the strings and values are copied. With a
      // list that may change they are moved out, so the caller must not read `members` afterwards.
      rest.emplace_back(std::move(name), std::move(value));
      continue;
    }
    if (index) return Fail(duplicate("status"));
    // The tag may be a variant name or its position in `variants`. With `ok` and `err`, the number
    // 1 selects `err`, and 2 fails because the index must be below 2.
    if (value.is_string()) {
      std::string_view s(value.get_string().data(), value.get_string().size());
      auto it = std::find(variants.begin(), variants.end(), s);
      if (it == variants.end())
        return Fail("unknown variant " + backticked(s) + ", expected " + common::record::expected_list(variants));
      index = static_cast<std::size_t>(it - variants.begin());
    } else if (value.is_uint64() || (value.is_int64() && value.get_int64() >= 0)) {
      const std::uint64_t u = value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64());
      if (u >= variants.size())
        return Fail("invalid value: " + unexpected(value) + ", expected variant index 0 <= i < " +
                    std::to_string(variants.size()));
      index = static_cast<std::size_t>(u);
    } else {
      return Fail(invalid_type(value, "variant identifier"));
    }
  }
  if (!index) return Fail(missing("status"));
  return std::pair{*index, std::move(rest)};
}

// All three fields are required strings. The same record serves effect previews and configuration
// checks.
std::expected<CheckErr, std::string> read_check_err(const Members& m) {
  static constexpr std::array<std::string_view, 3> names{"call_id", "class", "message"};
  CheckErr r;
  auto seen = read_fields(m, names, [&](std::size_t k, const json::value& v) -> std::expected<void, std::string> {
    return as_string(v, k == 0 ? r.call_id : (k == 1 ? r.class_ : r.message));
  });
  if (!seen) return Fail(seen.error());
  if (auto x = first_missing(*seen, {true, true, true}, names)) return Fail(*x);
  return r;
}

std::expected<Unsupported, std::string> read_unsupported(const Members& m) {
  static constexpr std::array<std::string_view, 1> names{"call_id"};
  Unsupported r;
  auto seen = read_fields(m, names, [&](std::size_t, const json::value& v) { return as_string(v, r.call_id); });
  if (!seen) return Fail(seen.error());
  if (auto x = first_missing(*seen, {true}, names)) return Fail(*x);
  return r;
}

// The result, effect and detail are moved out of the frame's members.
std::expected<CallResponse, std::string> read_call(Members& members) {
  // The position in this list is the index tested below, so `ok` must stay first. The frame's
  // members are moved into the split result and are spent after this line.
  auto split = split_status(members, {"ok", "err"});
  if (!split) return Fail(split.error());
  auto& [index, m] = *split;
  if (index == 0) {
    static constexpr std::array<std::string_view, 4> names{"call_id", "result", "text_render", "executed_effect"};
    CallOk r;
    auto seen = read_fields(m, names, [&](std::size_t k, json::value& v) -> std::expected<void, std::string> {
      switch (k) {
        case 0:
          return as_string(v, r.call_id);
        case 1:
          // A value of any kind is taken, null included, but the member must be present: a null
          // result passes and a missing one fails in first_missing.
          r.result = std::move(v);
          return {};
        case 2:
          return as_opt_string(v, r.text_render);
        default:
          // Null means that no effect was reported, the same as leaving the member out.
          if (v.is_null()) {
            r.executed_effect.reset();
          } else {
            r.executed_effect = std::move(v);
          }
          return {};
      }
    });
    if (!seen) return Fail(seen.error());
    if (auto x = first_missing(*seen, {true, true, false, false}, names)) return Fail(*x);
    return CallResponse(std::move(r));
  }
  // Reached just for index 1, since split_status yields no index beyond the two names given.
  // `detail` may be absent or null with the same outcome.
  static constexpr std::array<std::string_view, 4> names{"call_id", "class", "message", "detail"};
  CallErr r;
  auto seen = read_fields(m, names, [&](std::size_t k, json::value& v) -> std::expected<void, std::string> {
    switch (k) {
      case 0:
        return as_string(v, r.call_id);
      case 1:
        return as_string(v, r.class_);
      case 2:
        return as_string(v, r.message);
      default:
        if (v.is_null()) {
          r.detail.reset();
        } else {
          r.detail = std::move(v);
        }
        return {};
    }
  });
  if (!seen) return Fail(seen.error());
  if (auto x = first_missing(*seen, {true, true, true, false}, names)) return Fail(*x);
  return CallResponse(std::move(r));
}

// Takes the preview as an object or as an array in field order, with one callback for both because
// an array position equals the index in `names`. `["Delete 2 rows", null]` sets the summary,
// leaves no effect plan and does not touch the hints.
std::expected<EffectPreview, std::string> read_preview(const json::value& v) {
  static constexpr std::array<std::string_view, 3> names{"summary", "effect_plan", "risk_hints"};
  EffectPreview p;
  auto take = [&](std::size_t k, const json::value& x) -> std::expected<void, std::string> {
    switch (k) {
      case 0:
        return as_string(x, p.summary);
      case 1:
        if (x.is_null()) {
          p.effect_plan.reset();
        } else {
          p.effect_plan = x;
        }
        return {};
      default:
        return as_string_list(x, p.risk_hints);
    }
  };
  if (v.is_array()) {
    const auto& a = v.get_array();
    // The summary is required and is the first element, so an empty array cannot be a preview; one
    // or two elements are enough, as the other fields are optional.
    if (a.empty()) return Fail("invalid length 0, expected struct EffectPreview with 3 elements");
    if (a.size() > 3) return Fail("invalid length " + std::to_string(a.size()) + ", expected 3 elements in sequence");
    for (std::size_t k = 0; k < a.size(); ++k)
      if (auto r = take(k, a[k]); !r) return Fail(r.error());
    return p;
  }
  if (!v.is_object()) return Fail(invalid_type(v, "struct EffectPreview"));
  auto seen = read_fields(object_members(v.get_object()), names, take);
  if (!seen) return Fail(seen.error());
  if (auto x = first_missing(*seen, {true, false, false}, names)) return Fail(*x);
  return p;
}

// The ok / err / unsupported answer shared by effect previews and configuration
// checks; `read_ok` reads the members of the ok form.
template <typename Response, typename ReadOk>
std::expected<Response, std::string> read_check_reply(const Members& members, ReadOk read_ok) {
  // `members` is const here, so the split copies the values. The ok form has index 0 and is
  // handled last, after the two shared forms have returned.
  auto split = split_status(members, {"ok", "err", "unsupported"});
  if (!split) return Fail(split.error());
  const auto& [index, m] = *split;
  if (index == 1) {
    auto e = read_check_err(m);
    if (!e) return Fail(e.error());
    return Response(std::move(*e));
  }
  if (index == 2) {
    auto u = read_unsupported(m);
    if (!u) return Fail(u.error());
    return Response(std::move(*u));
  }
  auto ok = read_ok(m);
  if (!ok) return Fail(ok.error());
  return Response(std::move(*ok));
}

std::expected<DescribeEffectResponse, std::string> read_describe_effect(const Members& members) {
  // The ok form needs both the identifier and the effect. An error found inside the preview is
  // passed on as it is, without the name of the enclosing field.
  const auto read_ok = [](const Members& m) -> std::expected<DescribeEffectOk, std::string> {
    static constexpr std::array<std::string_view, 2> names{"call_id", "effect"};
    DescribeEffectOk r;
    auto seen = read_fields(m, names, [&](std::size_t k, const json::value& v) -> std::expected<void, std::string> {
      if (k == 0) return as_string(v, r.call_id);
      auto p = read_preview(v);
      if (!p) return Fail(p.error());
      r.effect = std::move(*p);
      return {};
    });
    if (!seen) return Fail(seen.error());
    if (auto x = first_missing(*seen, {true, true}, names)) return Fail(*x);
    return r;
  };
  return read_check_reply<DescribeEffectResponse>(members, read_ok);
}

std::expected<ValidateConfigResponse, std::string> read_validate_config(const Members& members) {
  const auto read_ok = [](const Members& m) -> std::expected<ValidateConfigOk, std::string> {
    static constexpr std::array<std::string_view, 2> names{"call_id", "detail"};
    ValidateConfigOk r;
    auto seen = read_fields(m, names, [&](std::size_t k, const json::value& v) -> std::expected<void, std::string> {
      if (k == 0) return as_string(v, r.call_id);
      // Stored as sent, so an explicit null stays a JSON null here, unlike the optional `detail`
      // of a failed call.
      r.detail = v;
      return {};
    });
    if (!seen) return Fail(seen.error());
    if (auto x = first_missing(*seen, {true, false}, names)) return Fail(*x);
    return r;
  };
  return read_check_reply<ValidateConfigResponse>(members, read_ok);
}

// The position of a name is its meaning: decode_response switches on it and kind_of looks up the
// variant's index in it. A new kind has to take the same place in the response variant and in that
// switch.
constexpr std::array<std::string_view, 6> kKinds{"hello",           "describe",   "call", "describe_effect",
                                                 "validate_config", "$/progress"};

// ---- diagnostic form --------------------------------------------------------------------

std::string q(std::string_view s) { return common::debug_quote(s); }

std::string jv(const json::value& v) { return json::serialize(v); }

std::string opt_jv(const std::optional<json::value>& v) { return v ? "Some(" + jv(*v) + ")" : "None"; }
std::string opt_q(const std::optional<std::string>& v) { return v ? "Some(" + q(*v) + ")" : "None"; }
std::string opt_f(const std::optional<double>& v) { return v ? "Some(" + float_text(*v) + ")" : "None"; }

std::string list_q(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    out += q(items[k]);
  }
  return out + "]";
}

// Builds text for people to read, not for the wire; nothing here parses it back. Quoting strings
// keeps control characters and line feeds from breaking up the output.
struct Diag {
  std::string operator()(const HelloResponse& r) const {
    return "Hello(HelloResponse { abi_version: " + std::to_string(r.abi_version) +
           ", plugin_features: " + list_q(r.plugin_features) + " })";
  }
  std::string operator()(const DescribeResponse& r) const {
    std::string tools = "[";
    for (std::size_t k = 0; k < r.tools.size(); ++k) {
      if (k) tools += ", ";
      tools += "ToolDescriptor { name: " + q(r.tools[k].name) + ", description: " + q(r.tools[k].description) + " }";
    }
    tools += "]";
    return "Describe(DescribeResponse { id: " + q(r.id) + ", version: " + q(r.version) +
           ", abi_version: " + std::to_string(r.abi_version) + ", tools: " + tools + " })";
  }
  std::string operator()(const CallResponse& r) const {
    if (auto* ok = std::get_if<CallOk>(&r))
      return "Call(Ok { call_id: " + q(ok->call_id) + ", result: " + jv(ok->result) +
             ", text_render: " + opt_q(ok->text_render) + ", executed_effect: " + opt_jv(ok->executed_effect) + " })";
    const auto& e = std::get<CallErr>(r);
    return "Call(Err { call_id: " + q(e.call_id) + ", class: " + q(e.class_) + ", message: " + q(e.message) +
           ", detail: " + opt_jv(e.detail) + " })";
  }
  static std::string check(const CheckErr& e) {
    return "Err { call_id: " + q(e.call_id) + ", class: " + q(e.class_) + ", message: " + q(e.message) + " }";
  }
  static std::string unsupported(const Unsupported& u) { return "Unsupported { call_id: " + q(u.call_id) + " }"; }
  std::string operator()(const DescribeEffectResponse& r) const {
    std::string inner;
    if (auto* ok = std::get_if<DescribeEffectOk>(&r)) {
      inner = "Ok { call_id: " + q(ok->call_id) + ", effect: EffectPreview { summary: " + q(ok->effect.summary) +
              ", effect_plan: " + opt_jv(ok->effect.effect_plan) + ", risk_hints: " + list_q(ok->effect.risk_hints) +
              " } }";
    } else if (auto* e = std::get_if<CheckErr>(&r)) {
      inner = check(*e);
    } else {
      // With the other two alternatives ruled out, std::get can rely on the third. A fourth
      // alternative would make it throw std::bad_variant_access.
      inner = unsupported(std::get<Unsupported>(r));
    }
    return "DescribeEffect(" + inner + ")";
  }
  std::string operator()(const ValidateConfigResponse& r) const {
    std::string inner;
    if (auto* ok = std::get_if<ValidateConfigOk>(&r)) {
      inner = "Ok { call_id: " + q(ok->call_id) + ", detail: " + jv(ok->detail) + " }";
    } else if (auto* e = std::get_if<CheckErr>(&r)) {
      inner = check(*e);
    } else {
      inner = unsupported(std::get<Unsupported>(r));
    }
    return "ValidateConfig(" + inner + ")";
  }
  std::string operator()(const ProgressNotification& r) const {
    return "Progress(ProgressNotification { call_id: " + q(r.call_id) + ", progress: " + float_text(r.progress) +
           ", total: " + opt_f(r.total) + ", message: " + opt_q(r.message) + " })";
  }
};

}  // namespace

// Adds no line feed; the transport appends it to end the frame. On an error `out` keeps whatever
// was written before the fault, so a caller with a shared buffer must cut it back.
std::expected<void, std::string> append_plugin_request(const PluginRequest& request, std::string& out) {
  Writer w{out};
  return std::visit(w, request);
}

// Works in a string of its own, so on failure the partial text is dropped and just the error comes
// back.
std::expected<std::string, std::string> serialize_plugin_request(const PluginRequest& request) {
  std::string out;
  out.reserve(128);
  if (auto r = append_plugin_request(request, out); !r) return std::unexpected(r.error());
  return out;
}

// Expects text whose UTF-8 has been checked already, as decode_frame does before calling. The
// `kind` member may stand anywhere in the object, and members that its record does not know are
// ignored.
std::expected<PluginResponse, std::string> decode_response(std::string_view text) {
  auto top = parse_top(text);
  if (!top) return std::unexpected(top.error());
  if (!top->is_object) return Fail(invalid_type(top->scalar, "internally tagged enum PluginResponse"));

  std::optional<std::size_t> kind;
  Members rest;
  rest.reserve(top->members.size());
  for (auto& [name, value] : top->members) {
    if (name != "kind") {
      // Everything but the tag is moved on without looking at it, because the reader for it is not
      // known until the tag has been found.
      rest.emplace_back(std::move(name), std::move(value));
      continue;
    }
    if (kind) return Fail(duplicate("kind"));
    // Stricter than the `status` tag: a number is not accepted as a position here.
    if (!value.is_string()) return Fail(invalid_type(value, "variant identifier"));
    std::string_view s(value.get_string().data(), value.get_string().size());
    auto it = std::find(kKinds.begin(), kKinds.end(), s);
    if (it == kKinds.end())
      return Fail("unknown variant " + backticked(s) + ", expected " +
                  common::record::expected_list({kKinds.begin(), kKinds.end()}));
    kind = static_cast<std::size_t>(it - kKinds.begin());
  }
  if (!kind) return Fail(missing("kind"));

  // The readers return different record types; this turns each result into the common variant or
  // passes its error on.
  auto wrap = [](auto r) -> std::expected<PluginResponse, std::string> {
    if (!r) return Fail(r.error());
    return PluginResponse(std::move(*r));
  };
  switch (*kind) {
    case 0:
      return wrap(read_hello(rest));
    case 1:
      return wrap(read_describe(rest));
    case 2:
      return wrap(read_call(rest));
    case 3:
      return wrap(read_describe_effect(rest));
    case 4:
      return wrap(read_validate_config(rest));
    // Index 5, the progress notification; no larger index can occur because `kind` was found in
    // the six names.
    default:
      return wrap(read_progress(rest));
  }
}

std::string diagnostic(const PluginResponse& response) { return std::visit(Diag{}, response); }

// The view points at static text, so it stays valid after the response is gone.
std::string_view kind_of(const PluginResponse& response) { return kKinds[response.index()]; }

// Returns nothing for well-formed text, else a message with the byte offset at which the faulty
// sequence starts. An empty input is well formed.
std::optional<std::string> utf8_error(std::string_view bytes) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers in the
  // range tests below.
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The range allowed for the second byte. Some lead bytes narrow it below; later bytes may take
    // the full 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could start just overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // After 0xE0 a lower second byte would be an overlong form; after 0xED a second byte above
      // 0x9F would encode a surrogate, which UTF-8 does not allow.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // After 0xF0 a lower second byte would be overlong, and after 0xF4 one above 0x8F would pass
      // U+10FFFF, the last code point.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A continuation byte with no lead before it, or a byte that can start no sequence, such as
      // 0xC0 or 0xFF.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      // The text ends inside a sequence. For the bytes 61 E2 82 the lead at index 1 needs two
      // more, the second is past the end, and the message names index 1.
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char b = s[i + k];
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      // `k` is the number of bytes that fitted before the bad one: E2 28 reports 1 byte, E2 82 28
      // reports 2, both from the index of E2.
      if (b < l || b > h) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
                                 std::to_string(i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace quillmere::host::plugins::loader::wire
