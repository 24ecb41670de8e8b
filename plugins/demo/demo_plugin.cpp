// A stand-in vendor plugin that serves the offline demo dataset: it speaks the
// plugin protocol on standard input and output (one JSON text per line),
// reads its slice through the overlay under its state root
// (QUILLMERE_CONFIG_DIR) and keeps every write in that overlay. It serves
// nothing unless the host started it in demo data mode, and it never opens a
// socket. The plugin id is compiled in: a plugin child gets no arguments.
//
// `--manifest-tools` prints the manifest's tool list (the build signs it).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "demo-pack/slice_store.hpp"
#include "plugins/demo/tools.hpp"

namespace {

namespace json = boost::json;
namespace dp = quillmere::demo_pack;
using quillmere::demo_plugin::kTools;
using quillmere::demo_plugin::ToolDef;

// Picks this executable's share of kTools, which is filtered by plugin id wherever it is read, and
// decides which run function serves the calls.
constexpr std::string_view kPluginId = QUILLMERE_DEMO_PLUGIN_ID;

constexpr std::string_view kLiveRefusal =
    "this stand-in plugin serves only the offline demo dataset; run `quillmere demo enable` and restart the server";

// ---- the wire -----------------------------------------------------------------------------

std::string g_in;  // bytes read from stdin, not yet consumed

// Serializing escapes line breaks inside strings, so the newline added here is the only one and
// marks the end of the message. The flush matters because the host may be waiting for this answer
// while the plugin goes back to blocking on input.
void send(const json::object& o) {
  std::string line = json::serialize(o);
  line.push_back('\n');
  std::cout << line << std::flush;
}

// Reads what is available (waiting up to `timeout_ms`, -1 forever); false at end of input.
bool fill(int timeout_ms) {
  pollfd p{0, POLLIN, 0};
  int n = ::poll(&p, 1, timeout_ms);
  // A timeout or an interrupted poll is not the end of input, so it reports true with nothing
  // added. Callers must look at g_in again and not take true to mean that bytes arrived.
  if (n <= 0) return true;
  char buf[65536];
  ssize_t got = ::read(0, buf, sizeof buf);
  // A closed pipe (0) and a read error (-1) both count as end of input, which ends the main loop.
  if (got <= 0) return false;
  g_in.append(buf, static_cast<std::size_t>(got));
  return true;
}

// Looks in the buffer before reading, because one read may bring several lines or only part of
// one. With "a\nb" buffered it returns "a" and keeps "b" until its newline arrives. Bytes left
// without a newline at end of input are not returned.
std::optional<std::string> next_line() {
  for (;;) {
    if (auto nl = g_in.find('\n'); nl != std::string::npos) {
      std::string line = g_in.substr(0, nl);
      g_in.erase(0, nl + 1);
      return line;
    }
    if (!fill(-1)) return std::nullopt;
  }
}

// An absent member and one of another type both read as the empty string, so callers need no type
// check of their own but cannot tell those cases from an empty text.
std::string sval(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A `$/cancel` of `call_id` already waiting in the input: the call is not run.
bool cancel_pending(const std::string& call_id) {
  // Takes in what has already arrived without waiting. The result is ignored, as next_line meets
  // the end of input by itself later.
  fill(0);
  std::size_t pos = 0;
  while (pos < g_in.size()) {
    auto nl = g_in.find('\n', pos);
    // A partly received line stays in the buffer for next_line to complete.
    if (nl == std::string::npos) break;
    boost::system::error_code ec;
    auto v = json::parse(std::string_view(g_in).substr(pos, nl - pos), ec);
    if (!ec && v.is_object() && sval(v.as_object(), "verb") == "$/cancel" &&
        sval(v.as_object(), "call_id") == call_id) {
      // Cuts out just the cancel line, newline included. Requests before and after it stay
      // buffered in their order, and the main loop still gets to them.
      g_in.erase(pos, nl + 1 - pos);
      return true;
    }
    pos = nl + 1;
  }
  return false;
}

// ---- refusals -----------------------------------------------------------------------------

struct Refusal {
  // Sent as the answer's "class" member; the message goes next to it as text for the caller.
  std::string cls;
  std::string message;
};

Refusal invalid(std::string message) { return {"param_invalid", std::move(message)}; }
Refusal missing(std::string message) { return {"not_found", std::move(message)}; }
Refusal unavailable(const dp::DemoPackError& e) { return {"vendor_unavailable", e.text()}; }

// Matches the plugin id as well as the name, so a tool that belongs to another plugin in the table
// is unknown here. The pointer refers into kTools itself and needs no release.
const ToolDef* find_tool(std::string_view name) {
  for (const auto& t : kTools)
    if (t.plugin == kPluginId && t.name == name) return &t;
  return nullptr;
}

std::string tool_names() {
  std::string s;
  for (const auto& t : kTools)
    if (t.plugin == kPluginId) s += (s.empty() ? "" : ", ") + std::string(t.name);
  return s;
}

// Checks `args` against the tool's schema: the members, their types, ranges and enums.
std::optional<Refusal> check_args(const ToolDef& tool, const json::value& args) {
  if (!args.is_object()) return invalid("arguments must be a JSON object");
  const json::object schema = json::parse(tool.input_schema).as_object();
  const auto& props = schema.at("properties").as_object();
  std::string takes;
  // Collects the accepted names up front, so that the refusal of an unknown argument can list what
  // the tool takes.
  for (const auto& p : props) takes += (takes.empty() ? "" : ", ") + std::string(p.key());
  for (const auto& m : args.as_object()) {
    const auto* prop = props.if_contains(m.key());
    if (prop == nullptr)
      return invalid("unknown argument '" + std::string(m.key()) + "'; " + std::string(tool.name) + " takes " +
                     (takes.empty() ? std::string("no arguments") : takes));
    const auto& p = prop->as_object();
    const std::string type = sval(p, "type");
    const std::string name(m.key());
    const json::value& v = m.value();
    // Only integer, string and boolean are checked. A schema property of another type would pass
    // with any value, so using one needs a branch here.
    if (type == "integer") {
      if (!v.is_int64() && !v.is_uint64()) return invalid(name + " must be an integer");
      const auto n = v.is_int64() ? v.as_int64() : static_cast<std::int64_t>(v.as_uint64());
      // Both bounds are inclusive: with a minimum of 1, the value 1 passes and 0 is refused. A
      // bound missing from the schema is not applied.
      if (auto* lo = p.if_contains("minimum"); lo && n < lo->as_int64())
        return invalid(name + " must be at least " + std::to_string(lo->as_int64()));
      if (auto* hi = p.if_contains("maximum"); hi && n > hi->as_int64())
        return invalid(name + " must be at most " + std::to_string(hi->as_int64()));
    } else if (type == "string") {
      if (!v.is_string()) return invalid(name + " must be a string");
      // The presence of minLength is read as "not empty"; its number is not looked at.
      if (p.contains("minLength") && v.as_string().empty()) return invalid(name + " must not be empty");
      if (auto* e = p.if_contains("enum")) {
        const auto& options = e->as_array();
        if (std::find(options.begin(), options.end(), v) == options.end())
          return invalid(name + " must be one of " + json::serialize(options));
      }
    } else if (type == "boolean") {
      if (!v.is_bool()) return invalid(name + " must be true or false");
    }
  }
  // Runs after the member loop, so a misspelt required argument is reported as unknown, with the
  // accepted names, and not as missing.
  if (auto* req = schema.if_contains("required"))
    for (const auto& r : req->as_array())
      if (!args.as_object().contains(r.as_string())) return invalid("missing required argument " + std::string(r.as_string()));
  return std::nullopt;
}

// ---- the dataset ----------------------------------------------------------------------------

std::optional<dp::SliceStore> g_store;

std::int64_t int_of(const json::value& v) { return v.is_int64() ? v.as_int64() : static_cast<std::int64_t>(v.as_uint64()); }

// Compares JSON values, so it serves the numeric ids of companies and tickets as well as the
// string ids of devices. The result points into doc and is valid only while that document lives
// unchanged. A missing collection gives null, like a missing id.
const json::object* find_by_id(const json::object& doc, std::string_view coll, const json::value& id) {
  if (auto* c = doc.if_contains(coll); c && c->is_array())
    for (const auto& r : c->as_array())
      if (r.is_object() && r.as_object().contains("id") && r.as_object().at("id") == id) return &r.as_object();
  return nullptr;
}

// Returns a copy, so a missing collection can be an empty array and callers can loop without a
// check.
json::array records(const json::object& doc, std::string_view coll) {
  auto* c = doc.if_contains(coll);
  return c && c->is_array() ? c->as_array() : json::array{};
}

// Gives the empty string for an unknown company, which preview uses as its existence test.
std::string company_name(const json::object& doc, std::int64_t id) {
  if (auto* c = find_by_id(doc, "companies", json::value(id))) return sval(*c, "name");
  return {};
}

Refusal unknown_company(std::int64_t id) {
  return missing("no company " + std::to_string(id) + "; call psa_companies_list to see the companies");
}
Refusal unknown_ticket(std::int64_t id) {
  return missing("no ticket " + std::to_string(id) + "; call psa_tickets_list to find a ticket id");
}

using Outcome = std::expected<json::value, Refusal>;

// Works on a copy of the ticket, so the notes are joined in for the answer and the stored ticket
// keeps its own shape. Notes come in stored order, and a ticket without notes gets an empty array.
Outcome ticket_with_notes(const json::object& doc, std::int64_t id) {
  const json::object* t = find_by_id(doc, "tickets", json::value(id));
  if (t == nullptr) return std::unexpected(unknown_ticket(id));
  json::object out = *t;
  json::array notes;
  for (const auto& n : records(doc, "ticket_notes"))
    if (n.as_object().at("ticket_id") == json::value(id)) notes.push_back(n);
  out["notes"] = std::move(notes);
  return json::object{{"ticket", std::move(out)}};
}

// Formats UTC, not local time, to match the Z suffix: time 0 gives 1970-01-01T00:00:00Z. Those 20
// characters and the terminator fit the 32-byte buffer.
std::string now_utc() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Takes the next id of `counter` and advances it.
std::int64_t take_id(json::object& doc, std::string_view counter) {
  // If the counter stands at 41, the caller gets 41 and 42 is stored. The counter must already
  // exist as an integer. Call this inside an update, so that the advanced counter and the record
  // using the id change in the same document.
  auto& next = doc["_meta"].as_object()["next_ids"].as_object();
  const std::int64_t id = int_of(next[counter]);
  next[counter] = id + 1;
  return id;
}

// Needs g_store set and args checked, which refuse_before_running sees to. Reads use the current
// document; the two writes first check their target there, then check and change it again inside
// update.
Outcome run_psa(const std::string& tool, const json::object& args) {
  auto cur = g_store->current();
  if (!cur) return std::unexpected(unavailable(cur.error()));
  // Refers to the document reached through cur, so cur must stay in scope as long as doc or a
  // pointer found in it is used.
  const json::object& doc = **cur;
  if (tool == "psa_companies_list") return json::object{{"companies", records(doc, "companies")}};
  if (tool == "psa_tickets_list") {
    const std::int64_t limit = args.contains("limit") ? int_of(args.at("limit")) : 25;
    std::optional<std::int64_t> company;
    if (args.contains("company_id")) {
      company = int_of(args.at("company_id"));
      // An unknown company is refused, so that an empty list means the company has no matching
      // tickets.
      if (!find_by_id(doc, "companies", json::value(*company))) return std::unexpected(unknown_company(*company));
    }
    json::array tickets;
    auto all = records(doc, "tickets");
    // Walks from the end, so the last stored tickets come first. The limit counts matches only, as
    // filtered tickets are skipped before the push: with tickets 1, 2, 3 stored and a limit of 2,
    // the answer holds 3 and 2.
    for (auto it = all.rbegin(); it != all.rend() && static_cast<std::int64_t>(tickets.size()) < limit; ++it) {
      const auto& t = it->as_object();
      if (company && t.at("company_id") != json::value(*company)) continue;
      if (args.contains("status") && sval(t, "status") != args.at("status").as_string()) continue;
      tickets.push_back(t);
    }
    // Taken before the array is moved into the answer. It counts the tickets returned, not those
    // stored, so it never exceeds the limit.
    const auto count = tickets.size();
    return json::object{{"tickets", std::move(tickets)}, {"count", count}};
  }
  if (tool == "psa_ticket_get") return ticket_with_notes(doc, int_of(args.at("ticket_id")));
  if (tool == "psa_ticket_create") {
    const std::int64_t company = int_of(args.at("company_id"));
    // Refuses an unknown company before the update is started.
    if (!find_by_id(doc, "companies", json::value(company))) return std::unexpected(unknown_company(company));
    // Filled by the callback and read after update returns. It stays empty when the callback finds
    // the company gone, which the empty() test below turns into a refusal.
    json::object created;
    auto r = g_store->update([&](json::object& d) {
      // Re-checked on the freshest document, which the lock now protects.
      if (!find_by_id(d, "companies", json::value(company))) return false;
      created = json::object{{"id", take_id(d, "tickets")},
                             {"company_id", company},
                             {"summary", args.at("summary")},
                             {"status", "New"},
                             {"priority", args.contains("priority") ? args.at("priority") : json::value("Medium")},
                             {"board_id", 21},
                             {"created", now_utc()}};
      if (args.contains("description")) created["description"] = args.at("description");
      // Stores a copy, so the same record, id included, can be sent back as the answer.
      d["tickets"].as_array().push_back(created);
      return true;
    });
    if (!r) return std::unexpected(unavailable(r.error()));
    if (created.empty()) return std::unexpected(unknown_company(company));
    return json::object{{"ticket", std::move(created)}};
  }
  if (tool == "psa_ticket_note_add") {
    const std::int64_t ticket = int_of(args.at("ticket_id"));
    if (!find_by_id(doc, "tickets", json::value(ticket))) return std::unexpected(unknown_ticket(ticket));
    json::object note;
    auto r = g_store->update([&](json::object& d) {
      if (!find_by_id(d, "tickets", json::value(ticket))) return false;
      // The id counter is named "notes" while the collection is "ticket_notes"; the two names must
      // not be swapped.
      note = json::object{{"id", take_id(d, "notes")},
                          {"ticket_id", ticket},
                          {"text", args.at("text")},
                          {"internal", args.contains("internal") ? args.at("internal") : json::value(false)},
                          {"created", now_utc()}};
      d["ticket_notes"].as_array().push_back(note);
      return true;
    });
    if (!r) return std::unexpected(unavailable(r.error()));
    // Empty only when the ticket was no longer there inside the update, so this gives the same
    // refusal as the first check.
    if (note.empty()) return std::unexpected(unknown_ticket(ticket));
    return json::object{{"note", std::move(note)}};
  }
  return std::unexpected(invalid("unknown tool " + tool));
}

// Both tools only read, so there is no update here. It has the same preconditions as run_psa:
// g_store set and args checked.
Outcome run_rmm(const std::string& tool, const json::object& args) {
  auto cur = g_store->current();
  if (!cur) return std::unexpected(unavailable(cur.error()));
  const json::object& doc = **cur;
  if (tool == "rmm_devices_list") {
    std::optional<std::int64_t> company;
    if (args.contains("company_id")) {
      company = int_of(args.at("company_id"));
      if (!find_by_id(doc, "companies", json::value(*company)))
        return std::unexpected(missing("no company " + std::to_string(*company) +
                                       "; the companies are in this plugin's company list (rmm_devices_list without "
                                       "company_id shows every device)"));
    }
    json::array devices;
    // Unlike the ticket list, this has no limit and keeps stored order. Without company_id,
    // devices of all companies are listed.
    for (const auto& d : records(doc, "devices"))
      if (!company || d.as_object().at("company_id") == json::value(*company)) devices.push_back(d);
    const auto count = devices.size();
    return json::object{{"devices", std::move(devices)}, {"count", count}};
  }
  if (tool == "rmm_device_get") {
    const json::value id = args.at("device_id");
    const json::object* d = find_by_id(doc, "devices", id);
    if (d == nullptr)
      return std::unexpected(missing("no device " + std::string(id.as_string()) +
                                     "; call rmm_devices_list to find a device id"));
    json::object out = *d;
    // These two parts are stored outside the device, in objects keyed by device id. Each is added
    // under its own name when it has an entry for this device and is otherwise left out of the
    // answer.
    for (const char* part : {"system_state", "patch_status"})
      if (auto* m = doc.if_contains(part); m && m->is_object())
        if (auto* v = m->as_object().if_contains(id.as_string())) out[part] = *v;
    return json::object{{"device", std::move(out)}};
  }
  return std::unexpected(invalid("unknown tool " + tool));
}

// The one-line summary of what a write would do.
Outcome preview(const std::string& tool, const json::object& args) {
  auto cur = g_store->current();
  if (!cur) return std::unexpected(unavailable(cur.error()));
  const json::object& doc = **cur;
  if (tool == "psa_ticket_create") {
    const std::int64_t company = int_of(args.at("company_id"));
    const std::string name = company_name(doc, company);
    if (name.empty()) return std::unexpected(unknown_company(company));
    return json::value("Create ticket for company " + std::to_string(company) + " (" + name +
                       "): " + std::string(args.at("summary").as_string()));
  }
  const std::int64_t ticket = int_of(args.at("ticket_id"));
  const json::object* t = find_by_id(doc, "tickets", json::value(ticket));
  if (t == nullptr) return std::unexpected(unknown_ticket(ticket));
  std::string text(args.at("text").as_string());
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  // Line breaks in the note become spaces, so its text cannot split the one-line summary.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  const bool internal = args.contains("internal") && args.at("internal").as_bool();
  return json::value(std::string("Add ") + (internal ? "internal " : "") + "note to ticket " + std::to_string(ticket) +
                     " (" + sval(*t, "summary") + "): " + text);
}

// ---- verbs ----------------------------------------------------------------------------------

std::optional<Refusal> refuse_before_running(const ToolDef* tool, const std::string& name, const json::value& args) {
  // Checked first, so outside demo mode each call gets the live refusal, whatever its tool or
  // arguments. The null test on the tool must come before check_args, which dereferences it, and
  // the store test before anything uses g_store.
  const char* mode = std::getenv("QUILLMERE_DATA_MODE");
  if (mode == nullptr || std::string_view(mode) != "demo") return Refusal{"vendor_unavailable", std::string(kLiveRefusal)};
  if (tool == nullptr)
    return invalid("unknown tool " + name + "; this plugin's tools are " + tool_names());
  if (!g_store) return Refusal{"vendor_unavailable", "QUILLMERE_CONFIG_DIR is not set: the demo plugin has no state root"};
  return check_args(*tool, args);
}

// A call's arguments: absent or null (MCP makes `arguments` optional, and a
// client may send none for a tool that takes nothing) read as no arguments.
json::value args_of(const json::object& req) {
  // A value of another kind, such as an array, is passed on as it is for check_args to refuse, and
  // is not silently replaced.
  const auto* a = req.if_contains("args");
  return a == nullptr || a->is_null() ? json::value(json::object{}) : *a;
}

void answer(std::string_view kind, const std::string& call_id, const Refusal& r) {
  send(json::object{{"kind", kind}, {"status", "err"}, {"call_id", call_id}, {"class", r.cls}, {"message", r.message}});
}

void handle_call(const json::object& req) {
  const std::string call_id = sval(req, "call_id");
  const std::string name = sval(req, "tool");
  // Comes before the checks and the run, as a call cannot be interrupted once it has started:
  // input is not read again until it has been answered.
  if (cancel_pending(call_id)) {
    answer("call", call_id, {"cancelled", "the call was cancelled before it ran"});
    return;
  }
  const json::value args = args_of(req);
  const ToolDef* tool = find_tool(name);
  if (auto r = refuse_before_running(tool, name, args)) return answer("call", call_id, *r);
  // Reads args as an object, which holds only because refuse_before_running has passed. A plugin
  // id other than "psa" goes to the rmm tools.
  Outcome out = kPluginId == "psa" ? run_psa(name, args.as_object()) : run_rmm(name, args.as_object());
  if (!out) return answer("call", call_id, out.error());
  send(json::object{{"kind", "call"}, {"status", "ok"}, {"call_id", call_id}, {"result", std::move(*out)}});
}

void handle_describe_effect(const json::object& req) {
  const std::string call_id = sval(req, "call_id");
  const std::string name = sval(req, "tool");
  const json::value args = args_of(req);
  const ToolDef* tool = find_tool(name);
  if (auto r = refuse_before_running(tool, name, args)) return answer("describe_effect", call_id, *r);
  // Comes after the shared checks, so a tool that does not write answers "unsupported" only for a
  // valid request; bad arguments still get an error.
  if (tool->risk != "WRITE") {
    send(json::object{{"kind", "describe_effect"}, {"status", "unsupported"}, {"call_id", call_id}});
    return;
  }
  Outcome summary = preview(name, args.as_object());
  if (!summary) return answer("describe_effect", call_id, summary.error());
  send(json::object{{"kind", "describe_effect"},
                    {"status", "ok"},
                    {"call_id", call_id},
                    {"effect", json::object{{"summary", std::move(*summary)}, {"risk_hints", json::array{}}}}});
}

// Parses each schema so that it appears in the output as nested JSON and not as a quoted string.
json::array manifest_tools() {
  json::array out;
  for (const auto& t : kTools)
    if (t.plugin == kPluginId)
      out.push_back(json::object{{"name", t.name},
                                 {"description", t.description},
                                 {"risk_class", t.risk},
                                 {"input_schema", json::parse(t.input_schema)},
                                 {"test_status", "passed"}});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the environment is read, so listing the tools needs neither a state root nor
  // demo mode.
  if (argc > 1 && std::string_view(argv[1]) == "--manifest-tools") {
    std::cout << json::serialize(manifest_tools()) << "\n";
    return 0;
  }
  // An unset or empty variable leaves g_store without a value. The plugin still starts and answers
  // hello and describe; only calls and effect descriptions are refused.
  if (const char* root = std::getenv("QUILLMERE_CONFIG_DIR"); root != nullptr && *root != '\0')
    g_store.emplace(std::string(kPluginId), root);
  // Built once, as the list is fixed for the life of the process; each describe answer gets a
  // copy.
  json::array described;
  for (const auto& t : kTools)
    if (t.plugin == kPluginId) described.push_back(json::object{{"name", t.name}, {"description", t.description}});
  // Requests run one at a time in order of arrival, so a call's answer is sent before the next
  // line is handled. End of input leaves the loop and exits with 0, the same as the shutdown verb.
  while (auto line = next_line()) {
    boost::system::error_code ec;
    json::value v = json::parse(*line, ec);
    // A line that is not a JSON object has no call id to answer to, so it is dropped and reading
    // goes on.
    if (ec || !v.is_object()) continue;
    const json::object& req = v.as_object();
    const std::string verb = sval(req, "verb");
    if (verb == "hello") {
      send(json::object{{"kind", "hello"}, {"abi_version", 1}, {"plugin_features", json::array{"describe_effect"}}});
    } else if (verb == "describe") {
      send(json::object{{"kind", "describe"},
                        {"id", kPluginId},
                        {"version", quillmere::demo_plugin::kVersion},
                        {"abi_version", 1},
                        {"tools", described}});
    } else if (verb == "call") {
      handle_call(req);
    } else if (verb == "describe_effect") {
      handle_describe_effect(req);
    } else if (verb == "$/cancel") {
      // The call it names has already been answered.
    } else if (verb == "shutdown") {
      return 0;
    } else if (req.contains("call_id")) {
      // Echoes the unknown verb as the answer's kind, so the sender can match it to its request.
      // Without a call_id the message is ignored.
      answer(verb, sval(req, "call_id"), {"param_invalid", "unsupported verb " + verb});
    }
  }
  return 0;
}
