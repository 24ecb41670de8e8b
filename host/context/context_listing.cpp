// The MCP tool and prompt listings and the rendering of one prompt: what the
// bound profile may see of the tool and prompt registry.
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

// Every occurrence of `needle` in `text` replaced by `value`, left to right.
void replace_all(std::string& text, std::string_view needle, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    auto at = text.find(needle, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(value);
    from = at + needle.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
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
  std::string text;
  for (std::size_t i = 0; i < prompt.steps.size(); ++i) {
    std::string step = prompt.steps[i].text;
    for (const auto& a : prompt.arguments) {
      std::string value;
      if (const json::value* v = arguments ? arguments->if_contains(a.name) : nullptr)
        value = v->is_string() ? std::string(v->get_string()) : common::to_sorted_compact_json(*v);
      replace_all(step, "{" + a.name + "}", value);
    }
    if (i) text += "\n\n";
    text += step;
  }
  json::object result;
  if (!prompt.description.empty()) result["description"] = prompt.description;
  json::object message{{"content", json::object{{"text", text}, {"type", "text"}}}, {"role", "user"}};
  result["messages"] = json::array{std::move(message)};
  return result;
}

}  // namespace quillmere::host::context
