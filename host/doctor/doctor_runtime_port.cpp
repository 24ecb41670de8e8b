// Who holds the HTTP transport's port: the doctor's "Transport port owner"
// section and the fatal text the serve mode logs when its bind finds the
// address in use. The holders come from `lsof` and /proc/<pid>/exe; nothing
// here stops a process or changes a file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/text.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "host/command_hint.hpp"
#include "host/group_spawn_attr.hpp"
#include "host/http_transport/http_transport.hpp"

extern char** environ;

namespace quillmere::host::doctor::doctor_runtime {

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Used when the transport configuration cannot be loaded, so the section still has a port to
// report on.
constexpr std::uint16_t kDefaultPort = 9090;
// One budget for both reading the child's output and waiting for its exit. The timeout message
// spells out "5 s" as a literal, so the two must change together.
constexpr auto kLsofLimit = std::chrono::seconds(5);
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Takes the error number as an argument instead of reading errno, because posix_spawnp returns its
// error rather than setting errno.
std::string errno_text(int err) { return common::IoError::from_errno(err).text(); }

std::string join_pids(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (std::size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i]);
  return out;
}

// ---- the `lsof` child ----

struct ChildOutput {
  std::string out;
  std::string err;
};

// Owns both ends of a pipe: index 0 reads, index 1 writes, and -1 marks an end that is closed or
// was not opened. The destructor closes what is left, so early returns need no cleanup. Hand it on
// by reference, since a copy would close the same descriptors again.
struct Pipe {
  std::array<int, 2> fd{-1, -1};
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  // Resetting to -1 makes a second call harmless, and it is also how the read loop in run_lsof
  // records that a stream has ended.
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Runs `lsof` with the probe's arguments, its standard input the null device,
// in a process group of its own so that the time limit also ends whatever it
// started. Its exit status is not looked at.
std::expected<ChildOutput, std::string> run_lsof(std::uint16_t port) {
  Pipe out, err;
  // If the second pipe fails, the first is closed by its destructor. O_CLOEXEC keeps the original
  // descriptors out of the program that is started; the duplicates made below for 1 and 2 do not
  // inherit that flag.
  if (::pipe2(out.fd.data(), O_CLOEXEC) != 0 || ::pipe2(err.fd.data(), O_CLOEXEC) != 0)
    return std::unexpected("could not run `lsof`: " + errno_text(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  const GroupSpawnAttr attr;

  // posix_spawnp wants an array of mutable char pointers, so the arguments live in named strings
  // that outlast the call. For port 9090 the command is `lsof -nP -iTCP:9090 -sTCP:LISTEN`; -nP
  // keeps addresses and ports numeric, which the parser and the address test depend on.
  std::string a0 = "lsof", a1 = "-nP", a2 = "-iTCP:" + std::to_string(port), a3 = "-sTCP:LISTEN";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "lsof", &fa, attr.get(), argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends before reading. While it held them, the pipes would not
  // reach end of file after the child exits, and the loop below would run into the time limit.
  out.close_end(1);
  err.close_end(1);
  if (rc != 0) return std::unexpected("could not run `lsof`: " + errno_text(rc));

  // The deadline is fixed once on the steady clock, so partial output does not extend it and
  // changes to the wall clock do not affect it.
  const auto deadline = Clock::now() + kLsofLimit;
  // Ends the child and whatever it started, and reaps it.
  const auto give_up = [&](std::string why) -> std::unexpected<std::string> {
    ::kill(-pid, SIGKILL);
    // Waits without WNOHANG, which is acceptable because SIGKILL has just been sent; EINTR only
    // restarts the wait. Without this call the killed child would remain a zombie in the
    // long-lived serve process.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("could not run `lsof`: " + why);
  };
  const auto timed_out = [&] { return give_up("no answer within 5 s"); };

  ChildOutput got;
  char buf[8192];
  // Both streams are drained together. Reading one to its end first could deadlock, with the child
  // blocked on a full pipe for the other.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    // The cast truncates, so less than one millisecond left counts as zero and ends the attempt.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return timed_out();
    std::array<pollfd, 2> polled{};
    nfds_t n = 0;
    if (out.fd[0] >= 0) polled[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) polled[n++] = {err.fd[0], POLLIN, 0};
    // Each wait is capped at one second and at the time left. A timeout or an interrupted poll
    // goes back to the top, where the deadline is checked again.
    const int pr = ::poll(polled.data(), n, static_cast<int>(std::min<long long>(left, 1000)));
    if (pr < 0 && errno != EINTR) return give_up(errno_text(errno));
    if (pr <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      // Tests for any event and not just POLLIN, because a closed pipe may report only POLLHUP.
      // The read then returns 0 and closes that end, which lets the loop finish.
      if (polled[i].revents == 0) continue;
      const bool is_out = polled[i].fd == out.fd[0];
      Pipe& p = is_out ? out : err;
      const ssize_t k = ::read(p.fd[0], buf, sizeof buf);
      if (k > 0)
        (is_out ? got.out : got.err).append(buf, static_cast<std::size_t>(k));
      else if (k == 0 || errno != EINTR)
        p.close_end(0);
    }
  }
  // End of file on both pipes does not prove that the child has exited, so it is polled every 5 ms
  // under the same deadline rather than waited for without limit.
  for (;;) {
    const pid_t w = ::waitpid(pid, nullptr, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;  // already reaped elsewhere: its output is complete
    if (Clock::now() >= deadline) return timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

// ---- /proc/net ----

// A listener's uid from the kernel's own socket tables, which every user may
// read: the fallback when `lsof` shows no holder.
std::optional<std::uint32_t> listener_uid_in_proc_net(std::uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (auto uid = kernel_listener_uid(text, port)) return uid;
  }
  return std::nullopt;
}

bool all_zero(std::string_view hex) { return hex.find_first_not_of('0') == std::string_view::npos; }

// ---- texts ----

// The file name of a holder's executable, as the advice tests it. A process
// whose file was replaced or removed reads "<path> (deleted)": that suffix is
// not part of the name (an upgraded host is still the host).
std::string advice_file_name(const fs::path& exe) {
  std::string text = exe.string();
  if (text.ends_with(kDeletedSuffix)) text.resize(text.size() - kDeletedSuffix.size());
  return fs::path(text).filename().string();
}

// The hyphen is part of the prefix test: "quillmere-old" counts as the host, "quillmered" does
// not.
bool is_host_file_name(std::string_view name) { return name == "quillmere" || name.starts_with("quillmere-"); }

// Chooses between two remedies by file name alone. One holder with a host name is enough for the
// launch agent advice; otherwise the text steers the operator away from killing a service that has
// nothing to do with the host.
std::string stale_advice(const PortOwnerReport& report, const PortStaleForeignBinary& stale) {
  bool host = false;
  std::vector<std::uint32_t> pids;
  for (const auto& h : stale.holders) {
    pids.push_back(h.pid);
    if (h.exe && is_host_file_name(advice_file_name(*h.exe))) host = true;
  }
  if (host)
    return "That path is a Quillmere binary, so this is very likely another generation of the host: under launchd "
           "every relaunch then fails identically and loops (the 2026-07-27 incident: 14446 failed relaunches, 15035 "
           "phantom sessions, 47.7 MB of log). Confirm first that you are not looking at a HEALTHY transport served by "
           "a second copy of the same version - the macOS pkg installs both /usr/local/bin/quillmere and "
           "Quillmere.app/Contents/Resources/quillmere, and either can be the one running (`" +
           quillmere::host::program_command("transport http status") +
           "`). If it is stale: stop the launch agent first so it cannot respawn the process you are about to "
           "kill (`launchctl bootout gui/$(id -u)/" +
           std::string(kHttpTransportLaunchAgent) + "`), then `kill " + join_pids(pids) +
           "`, then start the current binary (`" + quillmere::host::program_command("transport http serve") + "`).";
  return "That path is NOT a Quillmere binary, so nothing about the Quillmere launch agent applies here and killing "
         "it is not this doctor's call to make - port " +
         std::to_string(report.port) +
         " is also the default of several other tools. Either stop that service, or move the transport to a free "
         "port (`" + quillmere::host::program_command("transport http enable --confirm --port <n>") +
         "`, then restart the transport).";
}

// All three labels are padded to 11 characters, so the message starts in the same column whichever
// verdict is shown.
std::string_view status_label(const PortOwnerVerdict& verdict) {
  if (port_owner_healthy(verdict)) return "status:    ";
  if (port_owner_unknown(verdict)) return "UNKNOWN:   ";
  return "WARNING:   ";
}

// A configuration that fails to load is not reported here; the section then describes port 9090.
std::uint16_t section_port(const fs::path& config_dir) {
  auto config = http_transport::load_transport_config(config_dir);
  return config ? config->port : kDefaultPort;
}

}  // namespace

// The array is indexed by the variant's alternative number, so its order must follow the order in
// which the verdict type lists its alternatives. Reordering one without the other would silently
// mislabel verdicts.
std::string_view port_owner_verdict_name(const PortOwnerVerdict& verdict) {
  static constexpr std::string_view kNames[] = {"free", "owned_by_this_binary", "stale_foreign_binary",
                                                "unresolved_holder", "probe_unavailable"};
  return kNames[verdict.index()];
}

// Together with port_owner_unknown this splits the verdicts three ways. A stale foreign binary is
// in neither group, and that is what makes it a warning.
bool port_owner_healthy(const PortOwnerVerdict& verdict) {
  return std::holds_alternative<PortFree>(verdict) || std::holds_alternative<PortOwnedByThisBinary>(verdict);
}

bool port_owner_unknown(const PortOwnerVerdict& verdict) {
  return std::holds_alternative<PortUnresolvedHolder>(verdict) || std::holds_alternative<PortProbeUnavailable>(verdict);
}

// Turns `lsof` output into address and pid pairs. Headers, diagnostics and rows that are not
// listening are skipped, but one LISTEN row that cannot be read fails the whole parse: dropping it
// could make a held port look free.
std::expected<std::vector<ListenRow>, std::string> parse_lsof_listen(std::string_view stdout_text) {
  std::vector<ListenRow> rows;
  std::size_t start = 0;
  // The bound is inclusive, so a last line without a newline is still handled. Empty input makes
  // one pass over an empty line and gives no rows.
  while (start <= stdout_text.size()) {
    std::size_t end = stdout_text.find('\n', start);
    if (end == std::string_view::npos) end = stdout_text.size();
    std::string_view line = stdout_text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_unicode_ws(line);
    if (line.empty() || line.starts_with("COMMAND") || line.starts_with("lsof:")) continue;
    if (line.find("(LISTEN)") == std::string_view::npos) continue;

    std::vector<std::string_view> fields;
    for (std::string_view rest = line; !rest.empty();) {
      const auto b = rest.find_first_not_of(" \t\v\f\r");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      const auto e = rest.find_first_of(" \t\v\f\r");
      fields.push_back(rest.substr(0, e));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
    const auto unreadable = [&] {
      return std::unexpected("could not read this `lsof` LISTEN row, so the port cannot be reported as free: " +
                             std::string(line));
    };
    // Two fields are the minimum for the pid at index 1, and they also keep the index size() - 2
    // below from wrapping around.
    if (fields.size() < 2) return unreadable();
    std::string_view pid_text = fields[1];
    // std::from_chars does not accept a leading plus sign, so one is removed first.
    if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
    std::uint32_t pid = 0;
    const auto [ptr, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // The end pointer check refuses trailing characters such as "42x", and ec catches a value too
    // large for 32 bits.
    if (pid_text.empty() || ec != std::errc{} || ptr != pid_text.data() + pid_text.size()) return unreadable();
    const std::string_view name = fields[fields.size() - 2];
    if (name.find(':') == std::string_view::npos) return unreadable();
    rows.push_back(ListenRow{std::string(name), pid});
  }
  return rows;
}

bool name_binds_loopback_port(std::string_view name, std::uint16_t port) {
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  if (!name.ends_with(suffix)) return false;
  const std::string_view host = name.substr(0, name.size() - suffix.size());
  return host == "127.0.0.1" || host == "*";
}

// Reads the link without checking that its target still exists. Failure, for instance because the
// process has ended or belongs to another user, gives no path, and the classifier then treats the
// holder as unresolved.
std::optional<fs::path> process_exe(std::uint32_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// Returns the uid of the first listening row on this port whose address is loopback or a wildcard.
// Unlike the `lsof` parser it skips rows it cannot read, since it only adds evidence once `lsof`
// has shown no holder.
std::optional<std::uint32_t> kernel_listener_uid(std::string_view proc_net_table, std::uint16_t port) {
  constexpr std::string_view kListen = "0A";
  std::istringstream in{std::string(proc_net_table)};
  std::string line;
  std::getline(in, line);  // the column header
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream row(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid_text;
    if (!(row >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid_text)) continue;
    if (state != kListen) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view address = std::string_view(local).substr(0, colon);
    const std::string_view port_hex = std::string_view(local).substr(colon + 1);
    // The table prints ports in hexadecimal: port 9090 appears as 2382, so a loopback listener
    // reads "0100007F:2382" on a little-endian machine.
    unsigned local_port = 0;
    if (std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16).ec != std::errc{} ||
        local_port != port)
      continue;
    // An IPv4 address is its network-order word printed in host order:
    // 127.0.0.1 reads 0100007F on a little-endian machine. 0.0.0.0 and ::
    // are all zeros.
    constexpr std::string_view kLoopback = std::endian::native == std::endian::little ? "0100007F" : "7F000001";
    if (!all_zero(address) && address != kLoopback) continue;
    std::uint32_t uid = 0;
    if (std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid).ec != std::errc{}) continue;
    return uid;
  }
  return std::nullopt;
}

// An error means the owner is unknown, while an empty list means nothing was found that blocks the
// port. Callers must keep the two apart, because only the empty list becomes the free verdict.
PortProbe probe_listeners(std::uint16_t port) {
  auto ran = run_lsof(port);
  if (!ran) return std::unexpected(ran.error());
  const std::string out = common::utf8_lossy(ran->out);
  const std::string err = common::utf8_lossy(ran->err);
  auto rows = parse_lsof_listen(out);
  if (!rows) return std::unexpected(rows.error());

  std::vector<PortHolder> holders;
  // `lsof` also exits with a failure status when nothing matches, so its error output is what
  // separates a failed run from an empty result. Once there are rows, that output is ignored.
  if (rows->empty()) {
    const std::string_view complaint = common::trim_unicode_ws(err);
    if (!complaint.empty()) return std::unexpected("`lsof` reported: " + std::string(complaint));
  }
  for (const auto& row : *rows)
    if (name_binds_loopback_port(row.name, port)) holders.push_back(PortHolder{row.pid, process_exe(row.pid)});
  // Also reached when rows exist but are all bound to other addresses, so the kernel tables get a
  // say before the port counts as free.
  if (holders.empty()) {
    // `lsof` run by an ordinary user lists no socket of another user's process.
    if (auto uid = listener_uid_in_proc_net(port))
      return std::unexpected("`lsof` shows no process, but the kernel lists a listener on port " +
                             std::to_string(port) + " (owned by uid " + std::to_string(*uid) + ")");
  }
  return holders;
}

// Needs no system access beyond what same_binary does. A failed probe is settled first, then an
// empty one, so a free port is reported even when the path of the running binary is unknown.
PortOwnerReport classify_port_owner(std::uint16_t port, const std::optional<fs::path>& this_binary,
                                    const PortProbe& probe) {
  PortOwnerReport report{PortFree{}, port, this_binary};
  if (!probe) {
    report.verdict = PortProbeUnavailable{probe.error()};
    return report;
  }
  if (probe->empty()) return report;
  if (!this_binary) {
    report.verdict = PortProbeUnavailable{"the path of the running binary is unknown, so no comparison is possible"};
    return report;
  }
  PortStaleForeignBinary foreign;
  PortUnresolvedHolder unresolved;
  for (const auto& holder : *probe) {
    if (!holder.exe)
      unresolved.pids.push_back(holder.pid);
    else if (!same_binary(*holder.exe, *this_binary))
      foreign.holders.push_back(holder);
  }
  // Precedence matters with several holders: one foreign binary outweighs any unreadable one, and
  // an unreadable one outweighs a match. The port counts as ours only if every holder was resolved
  // and matched.
  if (!foreign.holders.empty())
    report.verdict = std::move(foreign);
  else if (!unresolved.pids.empty())
    report.verdict = std::move(unresolved);
  else
    report.verdict = PortOwnedByThisBinary{};
  return report;
}

std::string port_owner_message(const PortOwnerReport& report) {
  const std::string port = std::to_string(report.port);
  const std::string self = display_path_or_unknown(report.own_exe);
  // One overload per verdict, so a new alternative without its own text fails to compile at
  // std::visit. The members are references to locals and live only for that call.
  struct Message {
    const PortOwnerReport& report;
    const std::string& port;
    const std::string& self;
    std::string operator()(const PortFree&) const {
      return "OK - nothing that could take 127.0.0.1:" + port +
             " is listening (a listener on another address does not block the transport's loopback bind)";
    }
    std::string operator()(const PortOwnedByThisBinary&) const {
      return "OK - port " + port + " is held by this very binary (" + self + ")";
    }
    std::string operator()(const PortStaleForeignBinary& stale) const {
      std::vector<std::uint32_t> pids;
      std::string exes;
      for (const auto& h : stale.holders) {
        pids.push_back(h.pid);
        exes += (exes.empty() ? "" : ", ") + display_path_or_unknown(h.exe);
      }
      return "ANOTHER PROCESS HOLDS THE TRANSPORT PORT - pid " + join_pids(pids) + " is listening on 127.0.0.1:" +
             port + " but runs " + exes + ", not this binary (" + self + "), so this binary cannot bind that port. " +
             stale_advice(report, stale);
    }
    std::string operator()(const PortUnresolvedHolder& unresolved) const {
      return "could not check: pid " + join_pids(unresolved.pids) + " is listening on transport port " + port +
             " but its binary path is unreadable, so it cannot be compared with this binary (" + self +
             "). Inspect it by hand before assuming the port is yours.";
    }
    std::string operator()(const PortProbeUnavailable& unavailable) const {
      return "could not check who holds transport port " + port + ": " + unavailable.reason +
             ". Treat the port as unverified, not as free.";
    }
  };
  return std::visit(Message{report, port, self}, report.verdict);
}

WriteResult render_port_owner(const PortOwnerReport& report, bool json, std::ostream& out) {
  const std::string message = port_owner_message(report);
  const auto* stale = std::get_if<PortStaleForeignBinary>(&report.verdict);
  if (json) {
    // The bool parameter json does not hide the namespace alias here, because name lookup before
    // :: ignores variables.
    json::array holders;
    // Only foreign holders are listed. For an unresolved holder the array stays empty and the pids
    // appear in the message alone.
    if (stale)
      for (const auto& h : stale->holders)
        holders.push_back(json::object{{"exe", h.exe ? json::value(h.exe->string()) : json::value(nullptr)},
                                       {"pid", h.pid}});
    json::object doc{
        {"healthy", port_owner_healthy(report.verdict)},
        {"holders", std::move(holders)},
        {"message", message},
        {"own_exe", report.own_exe ? json::value(report.own_exe->string()) : json::value(nullptr)},
        {"port", report.port},
        {"section", "transport_port_owner"},
        {"unknown", port_owner_unknown(report.verdict)},
        {"verdict", port_owner_verdict_name(report.verdict)},
    };
    write_json_line(out, doc);
    return finish_section(out);
  }
  write_title(out, "Transport port owner");
  out << "port:      " << report.port << "\n";
  out << "this binary: " << display_path_or_unknown(report.own_exe) << "\n";
  if (stale) {
    for (const auto& h : stale->holders) {
      std::string pid = std::to_string(h.pid);
      // The size check matters because resize would cut a longer pid; "4242" gains four spaces,
      // while a nine-digit pid is left whole.
      if (pid.size() < 8) pid.resize(8, ' ');
      out << "  holder pid " << pid << " " << display_path_or_unknown(h.exe) << "\n";
    }
  }
  out << status_label(report.verdict) << message << "\n";
  return finish_section(out);
}

WriteResult port_owner_section(const fs::path& config_dir, bool json, std::ostream& out) {
  const std::uint16_t port = section_port(config_dir);
  const auto self = this_binary_path();
  return render_port_owner(classify_port_owner(port, self, probe_listeners(port)), json, out);
}

// Probes again after the bind has failed, so the holder may be gone by now. A healthy verdict
// would contradict the failure being logged, and is therefore replaced by text that explains both
// ways it can arise and gives the command to check by hand.
std::string transport_bind_conflict_report(std::uint16_t port) {
  const std::string p = std::to_string(port);
  const auto report = classify_port_owner(port, this_binary_path(), probe_listeners(port));
  const std::string detail =
      port_owner_healthy(report.verdict)
          ? "no foreign holder is visible now, which means the port was released after the bind failed, or the "
            "holder runs the same binary path as this process (a binary replaced in place). Identify it by hand: "
            "`lsof -nP -iTCP:" + p + " -sTCP:LISTEN`."
          : port_owner_message(report);
  return "FATAL: the HTTP/SSE transport cannot bind 127.0.0.1:" + p +
         " because another process already holds that port. This is terminal, not transient: every relaunch of "
         "this binary will fail identically until an operator resolves the conflict, so a supervisor that restarts "
         "on failure only loops. " +
         detail + " Then re-check with `" + quillmere::host::program_command("doctor") +
         "`, whose transport-port-owner section reports the same comparison.";
}

}  // namespace quillmere::host::doctor::doctor_runtime
