/*
 * Writes boost::json values as text in two layouts, one indented in member order and one without
 * white space and with sorted members. Both append to a single string while walking the value
 * recursively, and the sorted writer hands scalars to the indented one, so numbers and strings
 * look the same in both. Doubles go through the shared formatter in its compact style.
 */
#include "common/json_pretty.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/json_parse.hpp"

namespace quillmere::common {

namespace {

namespace json = boost::json;

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Starts where out ends and adds no newline after the value; depth is the level of the line the
// value begins on, which its closing bracket returns to.
void write(const json::value& v, int depth, std::string& out) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: out += std::to_string(v.get_int64()); return;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case json::kind::double_:
      // JSON has no form for NaN or infinity, and format_double() needs a finite number. A finite
      // integral double keeps its ".0", so 2.0 does not read back as an integer.
      if (std::isfinite(v.get_double())) {
        detail::format_double(v.get_double(), detail::DoubleStyle::Compact, out);
      } else {
        out += "null";
      }
      return;
    case json::kind::string: canonical::append_json_string(out, v.get_string()); return;
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t k = 0; k < a.size(); ++k) {
        indent(out, depth + 1);
        write(a[k], depth + 1, out);
        out += k + 1 < a.size() ? ",\n" : "\n";
      }
      indent(out, depth);
      out += ']';
      return;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      std::size_t k = 0;
      for (const auto& kv : o) {
        indent(out, depth + 1);
        canonical::append_json_string(out, kv.key());
        out += ": ";
        write(kv.value(), depth + 1, out);
        // The counter is raised before the comparison, so the last member gets a newline without a
        // comma.
        out += ++k < o.size() ? ",\n" : "\n";
      }
      indent(out, depth);
      out += '}';
      return;
    }
  }
}

void write_sorted(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_sorted(item, out);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      std::vector<const json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      // Sorts pointers, leaving the value itself untouched and uncopied. Keys compare byte by
      // byte, so "B" comes before "a" and "a10" before "a2"; since an object holds each key once,
      // the order is fully determined.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        canonical::append_json_string(out, kv->key());
        out += ':';
        write_sorted(kv->value(), out);
      }
      out += '}';
      return;
    }
    default:
      // Only scalars get here, and they ignore the depth.
      write(v, 0, out);
      return;
  }
}

}  // namespace

std::string to_sorted_compact_json(const boost::json::value& value) {
  std::string out;
  write_sorted(value, out);
  return out;
}

std::string to_pretty_json(const boost::json::value& value) {
  std::string out;
  write(value, 0, out);
  return out;
}

// Unlike write(), this has no branch for NaN or infinity, so d must be finite.
std::string compact_double(double d) {
  std::string out;
  detail::format_double(d, detail::DoubleStyle::Compact, out);
  return out;
}

}  // namespace quillmere::common
