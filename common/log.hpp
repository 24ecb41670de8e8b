#pragma once
// The process-wide structured logging pipeline. Components emit levelled
// events with a target (module path such as "quillmere_host::context"), a
// message and named fields. Until `install` runs (serve modes only), every
// event is discarded; operator commands therefore never log.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere::common::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  FieldValue value;
  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, int v) : name(std::move(n)), value(std::int64_t{v}) {}
  Field(std::string n, long v) : name(std::move(n)), value(std::int64_t{v}) {}
  Field(std::string n, long long v) : name(std::move(n)), value(std::int64_t{v}) {}
  Field(std::string n, unsigned v) : name(std::move(n)), value(std::uint64_t{v}) {}
  Field(std::string n, unsigned long v) : name(std::move(n)), value(std::uint64_t{v}) {}
  Field(std::string n, unsigned long long v) : name(std::move(n)), value(std::uint64_t{v}) {}
  Field(std::string n, double v) : name(std::move(n)), value(v) {}
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
};

// ---- The level filter read from QUILLMERE_LOG --------------------------------

// A parsed filter: comma-separated directives `level`, `target`, `target=level`
// or `off`; the most specific (longest) matching target prefix decides.
class Filter {
 public:
  // Parses a directive list; nothing when any directive is malformed.
  static std::optional<Filter> parse(std::string_view text);
  // The filter used when the variable is unset or unparsable: `info`.
  static Filter default_info();
  bool allows(Level level, std::string_view target) const;

  struct Directive {
    std::string target;                 // empty: applies to every target
    std::optional<Level> max_verbosity; // nothing: `off`
  };
  std::vector<Directive> directives;
};

// ---- MCP forwarding ----------------------------------------------------------

// MCP logging level indices: debug 0, info 1, notice 2, warning 3, error 4,
// critical 5, alert 6, emergency 7.
std::uint8_t mcp_index(Level level);

struct McpLogRecord {
  std::string logger;
  std::uint8_t level = 0;
  std::string data_json;  // compact JSON object, keys sorted
};

// A bounded channel of forwarded records (at most `kCapacity` waiting). The
// MCP handler owns the receiving side; closing it makes offers fail.
class LogChannel {
 public:
  static constexpr std::size_t kCapacity = 256;
  bool try_send(McpLogRecord record);      // false when full or closed
  std::optional<McpLogRecord> try_receive();
  void close();
  bool closed() const;
  // Called (outside the channel lock) after a record is queued and on close.
  void set_notify(std::function<void()> fn);

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

// The process-wide gate between the forwarding layer and the MCP client.
class McpLogGate {
 public:
  using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds
  explicit McpLogGate(Clock clock = {});
  ~McpLogGate();
  McpLogGate(const McpLogGate&) = delete;
  McpLogGate& operator=(const McpLogGate&) = delete;

  // Admits a record through the 50-per-second window and hands it to the
  // current sender without waiting; otherwise discards it silently.
  void offer(McpLogRecord record);
  // Installs the channel of a new client session, dropping (closing) the previous one.
  void install_sender(std::shared_ptr<LogChannel> channel);
  void set_client_min_level(std::uint8_t mcp_level);
  std::uint8_t client_min_level() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The forwarding layer: for an event that passed its fixed debug-and-up filter,
// builds the record of allowed fields and offers it when marked `mcp_log=true`.
void mcp_layer_observe(McpLogGate& gate, Level level, std::string_view target,
                       const std::vector<Field>& fields);

// ---- The pipeline --------------------------------------------------------------

// Installs the pipeline once per process (stderr lines + MCP forwarding).
// `filter_text` is the raw value of QUILLMERE_LOG, nothing when unset/invalid.
void install(std::optional<std::string> filter_text);
bool installed();
// True when a record of `level` and `target` would be written to standard
// error by the installed pipeline (false before it is installed).
bool shows(Level level, std::string_view target);
// The gate of the installed pipeline (nullptr before install).
McpLogGate* gate();

// Formats one standard-error line (without the trailing line break).
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields);

// Emits one event; cheap when logging is not installed.
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::vector<Field> f = {}) { emit(Level::trace, t, m, std::move(f)); }
inline void debug(std::string_view t, std::string_view m, std::vector<Field> f = {}) { emit(Level::debug, t, m, std::move(f)); }
inline void info(std::string_view t, std::string_view m, std::vector<Field> f = {}) { emit(Level::info, t, m, std::move(f)); }
inline void warn(std::string_view t, std::string_view m, std::vector<Field> f = {}) { emit(Level::warn, t, m, std::move(f)); }
inline void error(std::string_view t, std::string_view m, std::vector<Field> f = {}) { emit(Level::error, t, m, std::move(f)); }

}  // namespace quillmere::common::log
