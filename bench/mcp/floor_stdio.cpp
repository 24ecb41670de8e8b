// The floor of the MCP stdio benchmark: the least a stdio server can do.
// It answers `initialize`, `tools/list` and `tools/call` with canned lines
// (the call echoes nothing back but a fixed text) and ignores the rest.
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string id_of(const std::string& line) {
  const auto k = line.find("\"id\":");
  if (k == std::string::npos) return "null";
  auto end = line.find_first_of(",}", k + 5);
  return line.substr(k + 5, end - k - 5);
}

void write_line(const std::string& s) {
  std::string out = s + "\n";
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(1, out.data() + off, out.size() - off);
    if (n <= 0) _exit(0);
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  std::string line;
  int c;
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.find("\"method\":\"initialize\"") != std::string::npos) {
        write_line("{\"jsonrpc\":\"2.0\",\"id\":" + id_of(line) +
                   ",\"result\":{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{\"tools\":{}},"
                   "\"serverInfo\":{\"name\":\"floor\",\"version\":\"1\"}}}");
      } else if (line.find("\"method\":\"tools/list\"") != std::string::npos) {
        write_line("{\"jsonrpc\":\"2.0\",\"id\":" + id_of(line) +
                   ",\"result\":{\"tools\":[{\"name\":\"echo\",\"inputSchema\":{\"type\":\"object\"}}]}}");
      } else if (line.find("\"method\":\"tools/call\"") != std::string::npos) {
        write_line("{\"jsonrpc\":\"2.0\",\"id\":" + id_of(line) +
                   ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}");
      }
      (void)c;
    }
  }
}
