#include "host/tunnel/server.hpp"

namespace quillmere::host::tunnel::server {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* first_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::string> bearer_from_authorization(const Headers& headers) {
  const std::string* value = first_header(headers, "authorization");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  std::string_view v = *value;
  if (v.size() <= 6 || !(v.starts_with("Bearer ") || v.starts_with("bearer "))) return std::nullopt;
  v.remove_prefix(7);
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::string resource_metadata_url(const Headers& headers) {
  const std::string* host = first_header(headers, "host");
  if (host && !host->empty() && visible_ascii_or_tab(*host)) return "https://" + *host + std::string(kProtectedResourcePath);
  return std::string(kProtectedResourcePath);
}

}  // namespace quillmere::host::tunnel::server
