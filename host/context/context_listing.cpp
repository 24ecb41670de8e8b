// The MCP tool and prompt listings and the rendering of one prompt: what the
// bound profile may see of the tool and prompt registry.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "host/context/context.hpp"

namespace quillmere::host::context {

namespace json = boost::json;

namespace {

// Every tool a prompt requires is visible to the bound profile.
bool prompt_visible(const HostContext& context, const plugins::store::ManifestPrompt& prompt) {
  for (const auto& tool : prompt.requires_.tools)
    if (!context.component_meta(tool)) return false;
  return true;
}

json::object prompt_record(std::string_view name, const plugins::store::ManifestPrompt& prompt) {
  json::object o;
  if (!prompt.arguments.empty()) {
    json::array args;
    for (const auto& a : prompt.arguments) {
      json::object r;
      if (!a.description.empty()) r["description"] = a.description;
      r["name"] = a.name;
      r["required"] = a.required;
      args.push_back(std::move(r));
    }
    o["arguments"] = std::move(args);
  }
  if (!prompt.description.empty()) o["description"] = prompt.description;
  o["name"] = name;
  if (prompt.title) o["title"] = *prompt.title;
  return o;
}

// `step` with each `{name}` of a declared argument replaced by its value, in
// one pass over the step: a value is never searched again, so a value that
// names another argument stays as it was sent. A name may itself hold braces:
// at each `{` the longest declared name that follows it and is closed by `}`
// is the placeholder; a `{` that opens none stays, as do other braces.
// `values` holds the declared names longest first. Appends to `out`; false
// once `out` would pass `limit` bytes.
bool render_step(std::string_view step, const std::vector<std::pair<std::string, std::string>>& values,
                 std::size_t limit, std::string& out) {
  const auto append = [&](std::string_view piece) {
    if (piece.size() > limit - out.size()) return false;
    out.append(piece);
    return true;
  };
  std::size_t from = 0;
  for (std::size_t open = step.find('{'); open != std::string_view::npos;) {
    const std::string_view rest = step.substr(open + 1);
    const auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) {
      return rest.size() > v.first.size() && rest.starts_with(v.first) && rest[v.first.size()] == '}';
    });
    if (it == values.end()) {
      open = step.find('{', open + 1);
      continue;
    }
    if (!append(step.substr(from, open - from)) || !append(it->second)) return false;
    from = open + 1 + it->first.size() + 1;
    open = step.find('{', from);
  }
  return append(step.substr(from));
}

}  // namespace

json::array list_prompts(const HostContext& context) {
  std::vector<std::pair<std::string, plugins::store::ManifestPrompt>> prompts;
  {
    std::shared_lock lock(context.registry.mu);
    for (const auto& [name, entry] : context.registry.prompts) prompts.emplace_back(name, entry.prompt);
  }
  json::array out;
  for (const auto& [name, prompt] : prompts)
    if (prompt_visible(context, prompt)) out.push_back(prompt_record(name, prompt));
  return out;
}

std::expected<json::object, PromptError> get_prompt(const HostContext& context, std::string_view name,
                                                    const std::optional<json::object>& arguments) {
  plugins::store::ManifestPrompt prompt;
  {
    std::shared_lock lock(context.registry.mu);
    auto it = context.registry.prompts.find(std::string(name));
    if (it == context.registry.prompts.end()) return std::unexpected(PromptError{});
    prompt = it->second.prompt;
  }
  if (!prompt_visible(context, prompt)) return std::unexpected(PromptError{});
  for (const auto& a : prompt.arguments) {
    if (!a.required) continue;
    const json::value* v = arguments ? arguments->if_contains(a.name) : nullptr;
    if (!v || v->is_null()) return std::unexpected(PromptError{PromptError::Kind::MissingArgument, a.name});
  }
  std::vector<std::pair<std::string, std::string>> values;
  values.reserve(prompt.arguments.size());
  for (const auto& a : prompt.arguments) {
    std::string value;
    if (const json::value* v = arguments ? arguments->if_contains(a.name) : nullptr)
      value = v->is_string() ? std::string(v->get_string()) : common::to_sorted_compact_json(*v);
    values.emplace_back(a.name, std::move(value));
  }
  // Longest first: where one declared name begins another (`a` and `a}b`),
  // the placeholder is the longer one the template spells out.
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  std::string text;
  for (std::size_t i = 0; i < prompt.steps.size(); ++i) {
    if ((i && !render_step("\n\n", {}, kPromptTextMax, text)) ||
        !render_step(prompt.steps[i].text, values, kPromptTextMax, text))
      return std::unexpected(PromptError{PromptError::Kind::TooLarge, {}});
  }
  json::object result;
  if (!prompt.description.empty()) result["description"] = prompt.description;
  json::object message{{"content", json::object{{"text", text}, {"type", "text"}}}, {"role", "user"}};
  result["messages"] = json::array{std::move(message)};
  return result;
}

}  // namespace quillmere::host::context
