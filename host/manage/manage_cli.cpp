/*
 * Turns the `manage` command line into settings and carries them out. define registers the
 * subcommands, a parsed one leaves its arguments in ManageArgs::command, and run picks the handler
 * from that variant. The one-shot commands open the operator store or browse the LAN, print text
 * or JSON, and return their exit status through written, where a failed stream replaces the status
 * with an I/O error. `serve` takes another path: parse_bind checks the settings, the interrupt
 * handler is armed, the start-up line is printed, and only then is serve_task handed over to run
 * the plane on the worker pool.
 */
#include "host/manage/manage_cli.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/cli_async.hpp"
#include "host/command_hint.hpp"
#include "host/main.hpp"
#include "host/manage/mdns.hpp"
#include "host/manage/serve.hpp"
#include "host/runtime.hpp"
#include "host/version.hpp"

namespace quillmere::host::manage::manage_cli {

namespace asio = boost::asio;
namespace json = boost::json;

// The callbacks keep a reference to `args` and run during parsing, after this function has
// returned, so `args` must outlive the parse.
void define(CLI::App& cmd, ManageArgs& args) {
  // Exactly one subcommand must be given, so a bare `manage` is a usage error and does not reach
  // run with an empty variant.
  cmd.require_subcommand(1);
  auto sub = [](CLI::App& parent, const char* name, const char* help) {
    auto* s = parent.add_subcommand(name, help);
    s->set_help_flag("-h,--help", "Print help");
    return s;
  };
  {
    auto* s = sub(cmd, "serve", "Run the long-lived manage HTTP surface (`/v1/manage/*`)");
    // CLI11 writes parsed values straight into these fields, so they must live on after this
    // block. The callback's copy of the shared pointer keeps them alive and, once parsing has
    // filled them, copies the whole struct into args.command.
    auto a = std::make_shared<ManageServeArgs>();
    s->add_option("--bind", a->bind, "Bind host (default 127.0.0.1)")->option_text("<BIND>");
    s->add_option("--port", a->port, "Bind port (product default 9092)")->option_text("<PORT>");
    s->add_flag("--insecure-lab", a->insecure_lab, "Lab-only: allow non-loopback plaintext. Never default on");
    s->add_option("--tls-cert", a->tls_cert,
                  "TLS certificate PEM path (intent only). In-process TLS is not available; bind loopback and "
                  "terminate TLS at a reverse proxy instead")
        ->option_text("<TLS_CERT>");
    s->add_option("--tls-key", a->tls_key, "TLS private key PEM path (must pair with --tls-cert; see --tls-cert)")
        ->option_text("<TLS_KEY>");
    s->add_flag("--advertise", a->advertise,
                "Advertise this manage plane on the LAN via mDNS (`_quillmere-manage._tcp`). Default: on when bind "
                "is non-loopback, off for loopback-only");
    // Both advertise flags may be given together; parse_bind settles which one wins.
    s->add_flag("--no-advertise", a->no_advertise,
                "Do not advertise via mDNS (overrides default-on for non-loopback)");
    s->add_option("--name", a->name, "mDNS instance name (default: HOSTNAME / COMPUTERNAME / quillmere)")
        ->option_text("<NAME>");
    s->callback([&args, a] { args.command = *a; });
  }
  {
    auto* s = sub(cmd, "enroll-start", "Mint a one-time enroll code for a new operator (CLI / loopback bootstrap)");
    auto a = std::make_shared<ManageEnrollStartArgs>();
    s->add_option("--label", a->label, "Operator label stored with the pending code / completed record")
        ->option_text("<LABEL>");
    s->add_option("--ttl", a->ttl, "Code lifetime, e.g. `15m`, `1h` (default 15m)")->option_text("<TTL>");
    s->add_flag("--json", a->json);
    s->callback([&args, a] { args.command = *a; });
  }
  {
    auto* s = sub(cmd, "operator", "List or revoke enrolled operators");
    // `operator` has no callback of its own: one of its two leaves must be named, and that leaf
    // stores the ManageOperatorArgs with its own alternative inside.
    s->require_subcommand(1);
    auto* list = sub(*s, "list", "List enrolled operators (id, label, revoked; never tokens)");
    auto l = std::make_shared<ManageOperatorArgs::List>();
    list->add_flag("--json", l->json);
    list->callback([&args, l] { args.command = ManageOperatorArgs{*l}; });
    auto* revoke = sub(*s, "revoke", "Revoke an operator id (`op_…`); authenticate fails immediately after");
    auto r = std::make_shared<ManageOperatorArgs::Revoke>();
    revoke->add_option("operator_id", r->operator_id)->required()->option_text("<OPERATOR_ID>");
    revoke->add_flag("--json", r->json);
    revoke->callback([&args, r] { args.command = ManageOperatorArgs{*r}; });
  }
  {
    auto* s = sub(cmd, "status", "Show manage plane posture (operators, store path)");
    auto a = std::make_shared<ManageStatusArgs>();
    s->add_flag("--json", a->json);
    s->callback([&args, a] { args.command = *a; });
  }
  {
    auto* s = sub(cmd, "discover", "Browse the LAN (mDNS) for manage plane advertisements");
    auto a = std::make_shared<ManageDiscoverArgs>();
    s->add_option("--timeout", a->timeout, "How long to browse the LAN for advertisements (e.g. 3s, 2s)")
        ->option_text("<TIMEOUT>");
    s->add_flag("--json", a->json);
    s->callback([&args, a] { args.command = *a; });
  }
}

// Reads a lifetime by its last character: `15m` gives unit 60 and number "15", hence 900; `1h`
// gives 3600; a bare `45` stays 45. The unit also selects the refusal text, so "xh" is reported as
// invalid hours.
std::expected<std::uint64_t, TtlError> parse_ttl(std::string_view text) {
  const std::string_view t = common::trim_unicode_ws(text);
  if (t.empty()) return std::unexpected(TtlError{"empty ttl"});
  std::uint64_t unit = 1;
  std::string_view number = t;
  std::string refusal = "invalid ttl (use 15m, 1h, 30s, or seconds): ";
  switch (t.back()) {
    case 'h': unit = 3600, number.remove_suffix(1), refusal = "invalid ttl hours: "; break;
    case 'm': unit = 60, number.remove_suffix(1), refusal = "invalid ttl minutes: "; break;
    case 's': unit = 1, number.remove_suffix(1), refusal = "invalid ttl seconds: "; break;
    default: break;
  }
  // from_chars accepts no plus sign, so one is dropped here: "+5" reads as 5, while "++5" still
  // fails, as does "-5" for an unsigned value.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // The number must be used up to its end, which refuses "1.5h" and "15 m". The empty case is a
  // lone suffix such as "h". Digits that do not fit 64 bits are refused too; only the
  // multiplication below saturates.
  if (number.empty() || ec != std::errc() || p != number.data() + number.size())
    return std::unexpected(TtlError{refusal + std::string(t)});
  // Dividing first avoids the wrap-around that would turn a huge number of hours into a short
  // lifetime.
  if (n > UINT64_MAX / unit) return UINT64_MAX;
  return n * unit;
}

// Builds the complete configuration first and lets check_bind judge it last, since that check is
// given the whole struct. A refusal comes back as text for run to print.
std::expected<manage::ManageServeConfig, std::string> parse_bind(const std::filesystem::path& config_dir,
                                                                 const ManageServeArgs& args) {
  manage::ManageServeConfig c;
  // Sixteen bytes hold either address family: inet_pton writes 4 for IPv4 and 16 for IPv6.
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  // Only literal addresses pass; a host name such as "localhost" is refused. Converting to binary
  // and back gives one spelling per address, so "0:0:0:0:0:0:0:1" becomes "::1" before the
  // loopback test and the printed text see it.
  if (::inet_pton(AF_INET, args.bind.c_str(), buf) == 1) {
    ::inet_ntop(AF_INET, buf, text, sizeof text);
  } else if (::inet_pton(AF_INET6, args.bind.c_str(), buf) == 1) {
    ::inet_ntop(AF_INET6, buf, text, sizeof text);
  } else {
    return std::unexpected("Invalid --bind " + args.bind);
  }
  c.address = text;
  c.port = args.port;
  c.advertise = args.no_advertise ? false : args.advertise ? true : !manage::server::is_loopback(c.address);
  // A blank --name counts as not given. A real one is kept as typed here; mdns::advertise makes it
  // fit for a host label.
  if (args.name && !common::trim_unicode_ws(*args.name).empty())
    c.instance_name = *args.name;
  else
    c.instance_name = manage::mdns::hostname();
  c.config_dir = config_dir;
  c.tls_cert = args.tls_cert;
  c.tls_key = args.tls_key;
  c.insecure_lab = args.insecure_lab;
  if (auto refusal = manage::server::check_bind(c)) return std::unexpected(*refusal);
  return c;
}

namespace {

using IoResult = std::expected<int, common::IoError>;

// Flushes before testing the stream, because a buffered write can fail only when the buffer goes
// out. The handlers end here even with status 1 or 2, so a closed pipe is reported as an I/O error
// and not as that status.
IoResult written(std::ostream& s, int status) {
  s.flush();
  if (!s) return std::unexpected(common::last_io_error());
  return status;
}

IoResult line_json(std::ostream& out, const json::value& v, int status = 0) {
  out << common::to_sorted_compact_json(v) << "\n";
  return written(out, status);
}

// The prefix tells a store that could not be opened from a later failed operation on it, which
// store_error passes on without one.
std::expected<manage::OperatorStore, common::IoError> open_store(const std::filesystem::path& config_dir) {
  auto store = manage::load_operator_store(config_dir);
  if (!store)
    return std::unexpected(common::IoError::custom(std::errc::io_error, "open manage store: " + store.error().text()));
  return *store;
}

common::IoError store_error(const manage::StoreError& e) { return common::IoError::custom(std::errc::io_error, e.text()); }

IoResult enroll_start(const ManageEnrollStartArgs& a, const std::filesystem::path& dir, std::ostream& out,
                      std::ostream& err) {
  // The lifetime is parsed before the store is opened, so a mistyped --ttl ends with status 2 and
  // leaves the store untouched.
  auto ttl = parse_ttl(a.ttl);
  if (!ttl) {
    err << ttl.error().text() << "\n";
    return written(err, 2);
  }
  // Codes live between one minute and one hour: `30s` becomes 60 and `2h` becomes 3600. The JSON
  // form reports this adjusted value as ttl_secs, not the one typed.
  const std::uint64_t secs = std::clamp<std::uint64_t>(*ttl, 60, 3600);
  auto store = open_store(dir);
  if (!store) return std::unexpected(store.error());
  auto entry = manage::create_enroll_code(*store, a.label, secs);
  if (!entry) return std::unexpected(store_error(entry.error()));
  const std::string expires = manage::unix_to_rfc3339(entry->expires_at_unix);
  if (a.json)
    return line_json(out, json::object{{"code", entry->code},
                                       {"expires_at", expires},
                                       {"label", entry->label},
                                       {"ttl_secs", secs}});
  out << "Enroll code : " << entry->code << "\n"
      << "Label       : " << common::escape_for_terminal(entry->label) << "\n"
      << "Expires     : " << expires << "\n"
      << "Complete from the Tauri app (Add server) or:\n"
      << "  POST /v1/manage/enroll/complete " << common::to_sorted_compact_json(json::object{{"code", entry->code}})
      << "\n";
  return written(out, 0);
}

IoResult operator_list(bool as_json, const std::filesystem::path& dir, std::ostream& out) {
  auto store = open_store(dir);
  if (!store) return std::unexpected(store.error());
  // A store that cannot be read is an error and is not shown as an empty list.
  auto records = manage::read_operators(*store);
  if (!records) return std::unexpected(store_error(records.error()));
  if (as_json) {
    json::array list;
    for (const auto& r : *records) {
      json::object o;
      o["created_at"] = r.created_at;
      o["expires_at"] = manage::unix_to_rfc3339(r.expires_at_unix);
      o["label"] = r.label;
      o["operator_id"] = r.operator_id;
      // The key is present for active operators too, as null, so a reader of the JSON can test the
      // value without first testing for the key.
      o["revoked_at"] = r.revoked_at ? json::value(*r.revoked_at) : json::value(nullptr);
      list.push_back(std::move(o));
    }
    return line_json(out, json::object{{"operators", std::move(list)}});
  }
  // The sentence for an empty list belongs to the text form only; the JSON form prints an empty
  // array.
  if (records->empty()) out << "No enrolled manage operators.\n";
  for (const auto& r : *records)
    out << common::escape_for_terminal(r.operator_id) << "  " << common::escape_for_terminal(r.label) << "  ["
        << (r.revoked_at ? "revoked" : "active") << "]  created " << common::escape_for_terminal(r.created_at)
        << "\n";
  return written(out, 0);
}

IoResult operator_revoke(const ManageOperatorArgs::Revoke& a, const std::filesystem::path& dir, std::ostream& out,
                         std::ostream& err) {
  auto store = open_store(dir);
  if (!store) return std::unexpected(store.error());
  // There are three outcomes: the store failed (an error), the id was found and revoked (status
  // 0), or no such operator exists (status 1).
  auto found = manage::revoke_operator(*store, a.operator_id);
  if (!found) return std::unexpected(store_error(found.error()));
  if (*found) {
    if (a.json) return line_json(out, json::object{{"ok", true}, {"revoked", a.operator_id}});
    out << "Revoked " << common::escape_for_terminal(a.operator_id) << "\n";
    return written(out, 0);
  }
  // In JSON form the failure goes to `out`, so a script finds its answer on the same stream either
  // way; the text form uses `err`. Both return status 1.
  if (a.json)
    return line_json(out, json::object{{"error", "not_found"}, {"ok", false}, {"operator_id", a.operator_id}}, 1);
  err << "operator not found: " << common::escape_for_terminal(a.operator_id) << "\n";
  return written(err, 1);
}

IoResult status(bool as_json, const std::filesystem::path& dir, std::ostream& out) {
  auto store = open_store(dir);
  if (!store) return std::unexpected(store.error());
  auto records = manage::read_operators(*store);
  if (!records) return std::unexpected(store_error(records.error()));
  // Active means not revoked; the expiry time plays no part. Three records of which one is revoked
  // give 2 active and 3 in total.
  std::size_t active = 0;
  for (const auto& r : *records)
    if (!r.revoked_at) ++active;
  const std::string path = store->dir.string();
  if (as_json)
    return line_json(out, json::object{{"default_port", manage::kDefaultPort},
                                       {"operators_active", active},
                                       {"operators_total", records->size()},
                                       {"plane", "manage"},
                                       {"store_path", path},
                                       {"version", HOST_VERSION}});
  out << "Manage plane\n"
      << "  version          : " << HOST_VERSION << "\n"
      << "  default port     : " << manage::kDefaultPort << "\n"
      << "  operators active : " << active << "\n"
      << "  operators total  : " << records->size() << "\n"
      << "  store            : " << common::escape_for_terminal(path) << "\n";
  return written(out, 0);
}

// Whole seconds print as seconds, anything else as milliseconds: 3000 gives "3s" and 500 gives
// "500ms".
std::string short_duration(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + "s";
  return std::to_string(ms.count()) + "ms";
}

IoResult discover(const ManageDiscoverArgs& a, std::ostream& out, std::ostream& err) {
  // The timeout shares the --ttl grammar, so `2s`, `1m` and a bare `5` are all accepted, and a bad
  // value gives the same messages.
  auto secs = parse_ttl(a.timeout);
  if (!secs) {
    err << secs.error().text() << "\n";
    return written(err, 2);
  }
  // Zero still browses for half a second, and longer requests are cut to 30 seconds, so `2m`
  // browses for 30. Capping before the conversion also keeps a saturated value from overflowing
  // the duration.
  std::chrono::milliseconds browse_time =
      *secs == 0 ? std::chrono::milliseconds(500) : std::chrono::seconds(std::min<std::uint64_t>(*secs, 30));
  // Blocks the calling thread for the whole browse time, even if a server answers at once.
  auto found = manage::mdns::browse(browse_time);
  if (!found) {
    err << "manage discover failed: " << found.error() << "\n";
    return written(err, 2);
  }
  if (a.json) {
    json::array servers;
    for (const auto& e : *found) {
      json::array addrs;
      for (const auto& ad : e.addresses) addrs.push_back(json::value(ad));
      servers.push_back(json::object{{"addresses", std::move(addrs)},
                                     {"base_url", e.base_url},
                                     {"fullname", e.fullname},
                                     {"host", e.host},
                                     {"name", e.name},
                                     {"path", e.path},
                                     {"port", e.port},
                                     {"proto", e.proto}});
    }
    return line_json(out, json::object{{"servers", std::move(servers)},
                                       {"service_type", manage::mdns::kServiceType},
                                       {"timeout_ms", browse_time.count()}});
  }
  if (found->empty()) {
    out << "No manage servers found on the LAN (browsed " << manage::mdns::kServiceType << " for "
        << short_duration(browse_time) << ").\n"
        << "On the host: " << program_command("manage serve --bind 0.0.0.0 --insecure-lab") << "  (lab)\n"
        << "or bind loopback + reverse proxy with --advertise.\n";
    return written(out, 0);
  }
  for (const auto& e : *found) {
    // Names and URLs come from the network: no control character reaches the terminal.
    std::string name = common::escape_for_terminal(e.name);
    // Padding comes after escaping, so the column width is counted on the text that is really
    // printed. Longer names are kept whole and push their line to the right.
    if (name.size() < 20) name.append(20 - name.size(), ' ');
    out << name << "  " << common::escape_for_terminal(e.base_url) << "  (" << common::escape_for_terminal(e.fullname)
        << ")\n";
  }
  return written(out, 0);
}

// Ctrl-C stops the plane, with status 0, at any moment once its start-up
// line is out: the interrupt is caught, and its wait begun, before that line
// is written, and no later step of the start can swallow it. An advertising
// plane says its goodbyes first. The wait is cancelled when the plane ends
// on its own, so that nothing holds the main context.
std::shared_ptr<asio::signal_set> catch_interrupt(asio::io_context& main_context) {
  // The pending wait does not own the set: destroying the set would cancel it. The caller
  // therefore has to hold the pointer for as long as Ctrl-C should be caught.
  auto signals = std::make_shared<asio::signal_set>(main_context);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  // If the signal cannot be registered no wait is started. The set is still returned, so
  // serve_task can cancel it without a special case.
  if (ec) return signals;
  signals->async_wait([](const boost::system::error_code& e, int) {
    if (e) return;  // cancelled: the plane ended first
    // _exit runs no destructors, so the goodbyes have to be sent by hand, and the C++ and C output
    // buffers flushed, before it is called.
    manage::mdns::release_all();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(0);
  });
  return signals;
}

// `runtime` and `err` are held by reference across the suspension, so both must outlive the
// coroutine. The configuration is taken by value and moved on into the plane.
asio::awaitable<cli::Status> serve_task(manage::ManageServeConfig config, Runtime& runtime,
                                        std::shared_ptr<asio::signal_set> interrupt, std::ostream& err) {
  // The plane runs on the worker pool, while this coroutine resumes on its own executor once the
  // plane has ended.
  auto workers = runtime.workers().get_executor();
  auto served = co_await asio::co_spawn(workers, manage::server::run_plane(workers, std::move(config), err),
                                        asio::use_awaitable);
  boost::system::error_code ec;
  interrupt->cancel(ec);
  if (!served) {
    err << "manage serve failed: " << served.error().text() << "\n";
    err.flush();
    co_return 1;
  }
  co_return 0;
}

}  // namespace

// Tests the variant one alternative at a time. `serve` and the empty variant match none of them
// and end in the internal error with status 2.
std::expected<int, common::IoError> run_manage(const ManageCommand& command, const std::filesystem::path& config_dir,
                                               std::ostream& out, std::ostream& err) {
  if (const auto* a = std::get_if<ManageEnrollStartArgs>(&command)) return enroll_start(*a, config_dir, out, err);
  if (const auto* a = std::get_if<ManageOperatorArgs>(&command)) {
    if (const auto* l = std::get_if<ManageOperatorArgs::List>(&a->command)) return operator_list(l->json, config_dir, out);
    return operator_revoke(std::get<ManageOperatorArgs::Revoke>(a->command), config_dir, out, err);
  }
  if (const auto* a = std::get_if<ManageStatusArgs>(&command)) return status(a->json, config_dir, out);
  if (const auto* a = std::get_if<ManageDiscoverArgs>(&command)) return discover(*a, out, err);
  err << "internal error: `manage serve` must be routed via main async path\n";
  return written(err, 2);
}

cli::Outcome run(const ManageArgs& args, cli::RunEnv& env) {
  const auto* serve = std::get_if<ManageServeArgs>(&args.command);
  if (!serve) return cli::from_runner(run_manage(args.command, env.config_dir(), env.out, env.err));
  main::init_logging();
  // Settings are checked before anything is printed or any signal is caught, so a refused bind
  // leaves only its message and status 2.
  auto config = parse_bind(env.config_dir(), *serve);
  if (!config) return cli::refuse(env, config.error() + "\n", 2);
  // Taken now because the configuration is moved into serve_task at the end.
  const std::string bind_text = config->socket_text();
  std::shared_ptr<asio::signal_set> interrupt;
  if (env.runtime()) interrupt = catch_interrupt(env.runtime()->main_context());
  env.err << "Serving MANAGE plane on " << bind_text << " (operator Bearer; Ctrl-C to stop).\n";
  if (config->insecure_lab && !manage::server::is_loopback(config->address))
    env.err << "WARNING: --insecure-lab plaintext on non-loopback " << bind_text << " (lab only).\n";
  env.err.flush();
  // Without a runtime `interrupt` is still null, and serve_task would dereference both, so this
  // return has to come before it.
  if (!env.runtime()) return cli::needs_runtime(env, "manage serve");
  return cli::awaiting(serve_task(std::move(*config), *env.runtime(), std::move(interrupt), env.err));
}

}  // namespace quillmere::host::manage::manage_cli
