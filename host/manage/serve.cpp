/*
 * Starts the manage plane and answers its HTTP requests. run_plane checks the bind, opens the
 * operator store and the audit log, fills one shared ManageServerState, binds the listener and
 * then awaits its accept loop. For a request, serve gets either a finished reply or a body plan
 * from before_body, reads the body within that plan and hands it to async_route, which awaits the
 * handlers that suspend and leaves the rest to route. The handler and the request coroutines share
 * the state by shared_ptr, and its surface has to be set before the accept loop runs.
 */
#include "host/manage/serve.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <limits>

#include "common/log.hpp"
#include "host/manage/audit.hpp"
#include "host/manage/exec_run.hpp"
#include "host/manage/files.hpp"
#include "host/manage/mdns.hpp"
#include "host/manage/process.hpp"

namespace quillmere::host::manage::server {

namespace asio = boost::asio;

http_server::Options server_options() {
  http_server::Options o;
  o.name = "manage plane";
  o.log_target = std::string(kLogTarget);
  o.head_deadline = std::chrono::seconds(10);
  o.max_connections = std::numeric_limits<std::size_t>::max();
  // Equal to kCapStage in server.cpp, the largest cap body_cap gives. The smaller caps of the
  // other routes come from the BodyPlan, so raising the stage cap means raising this value too.
  o.body_limit = 41'943'040;
  // Lets run() come back with the error, which run_plane turns into
  // ServeError::Kind::accept_failed.
  o.end_on_accept_failure = true;
  return o;
}

namespace {

// The routes whose handlers run children or do file work; every other route
// answers at once.
asio::awaitable<Reply> async_route(std::shared_ptr<ManageServerState> state, const Peer& peer, const RequestHead& head,
                                   std::string body) {
  // Method and path must both match exactly; a GET of this path falls through to route and gets
  // its 404. Taking peer and head by reference works because serve awaits this coroutine while its
  // own frame holds both, whereas the body and the authorization are passed on as owned strings.
  if (head.method == "POST" && (head.path == "/v1/manage/exec" || head.path == "/v1/manage/exec-stdin"))
    co_return co_await handle_exec(state, peer, authorization_of(head), std::move(body),
                                   head.path == "/v1/manage/exec-stdin");
  if (head.method == "POST" && head.path == "/v1/manage/files/config-import")
    co_return co_await config_import(state, peer, authorization_of(head), std::move(body));
  if (head.method == "POST" && head.path == "/v1/manage/files/config-export")
    co_return co_await config_export(state, peer, authorization_of(head), std::move(body));
  // This handler takes no body argument: whatever serve read for the request is dropped here.
  if (head.method == "POST" && head.path == "/v1/manage/files/stats-export")
    co_return co_await stats_export(state, peer, authorization_of(head));
  if (head.method == "POST" && head.path == "/v1/manage/process/start")
    co_return co_await process_start(state, peer, authorization_of(head), std::move(body));
  if (head.method == "POST" && head.path == "/v1/manage/process/stop")
    co_return co_await process_stop(state, peer, authorization_of(head), std::move(body));
  if (head.method == "GET" && head.path == "/v1/manage/process/status")
    co_return co_await process_status(state, authorization_of(head));
  co_return route(*state, peer, head, body);
}

}  // namespace

// The shared_ptr is taken by value so that the coroutine frame keeps the state alive across
// suspensions. The request and body are references, so the caller has to keep both until the
// coroutine finishes.
asio::awaitable<http_server::Response> serve(std::shared_ptr<ManageServerState> state, const http_server::Request& req,
                                             http_server::Body& body) {
  auto to_layer = [](Reply r) {
    http_server::Reply out = http_server::Reply::json(r.status, std::move(r.body));
    out.close = r.close;
    return http_server::Response(std::move(out));
  };
  Peer peer;
  if (auto p = parse_peer(req.remote)) peer = std::move(*p);
  RequestHead head{req.method, req.path, req.headers};
  auto first = before_body(*state, peer, head);
  // A Reply here ends the request with its body unread, be it a refusal or the health answer.
  // Otherwise the variant holds a BodyPlan, so the std::get below cannot throw.
  if (auto* reply = std::get_if<Reply>(&first)) co_return to_layer(std::move(*reply));
  const BodyPlan plan = std::get<BodyPlan>(first);
  // A stage streams its body into its files rather than holding it.
  if (plan.read && head.method == "POST" && head.path == "/v1/manage/files/plugin-stage")
    co_return to_layer(co_await plugin_stage(state, peer, authorization_of(head), body, plan));
  std::string bytes;
  bool close = false;
  if (plan.read) {
    // The deadline is one point on the steady clock, fixed before the read starts: 5 s or 60 s
    // from now, depending on the path.
    body.set_deadline(std::chrono::steady_clock::now() + plan.deadline);
    auto got = co_await body.read(plan.cap);
    if (!got) {
      Reply r = body_refusal(http_server::body_error_status(got.error()), plan.cap);
      // Part of the body may still be on the connection, where it would be taken for the start of
      // the next request.
      r.close = true;
      co_return to_layer(std::move(r));
    }
    bytes = std::move(*got);
  } else {
    // A body on a method that carries none is left unread: close after the reply.
    auto cl = body.content_length();
    // A GET with Content-Length 0 keeps its connection, while one with Content-Length 5 or with a
    // Transfer-Encoding header closes it, as leftover bytes would be read as the next request
    // head.
    close = (cl && *cl > 0) || head.header("Transfer-Encoding").has_value();
  }
  Reply r = co_await async_route(state, peer, head, std::move(bytes));
  // Either side may ask for the close; a handler's own request for it is kept.
  r.close = r.close || close;
  co_return to_layer(std::move(r));
}

http_server::Handler handler(std::shared_ptr<ManageServerState> state) {
  // A plain lambda, not a coroutine: it copies the captured pointer into serve's frame, so the
  // running request does not depend on the lambda object staying alive.
  return [state](const http_server::Request& req, http_server::Body& body) { return serve(state, req, body); };
}

asio::awaitable<std::expected<void, ServeError>> run_plane(asio::any_io_executor executor, ManageServeConfig config,
                                                       std::ostream& err) {
  if (auto refusal = check_bind(config)) co_return std::unexpected(ServeError{ServeError::Kind::bind_refused, *refusal, {}});
  const std::string bind_text = config.socket_text();
  const bool lab = config.insecure_lab && !is_loopback(config.address);
  if (lab) {
    common::log::warn(kLogTarget, "manage serve running with --insecure-lab on non-loopback (lab only)",
                      {{"bind", bind_text}});
    err << "WARNING: manage serve --insecure-lab on " << bind_text << " (plaintext, lab only)\n" << std::flush;
  }
  auto store = load_operator_store(config.config_dir);
  if (!store) {
    // The store's own class name is copied into the error, and ServeError::class_name() reports it
    // in place of the general "store_io".
    ServeError e{ServeError::Kind::store, store.error().text(), std::string(store.error().class_name())};
    co_return std::unexpected(std::move(e));
  }
  auto audit_path = audit::open_audit_log(config.config_dir);
  if (!audit_path) co_return std::unexpected(ServeError{ServeError::Kind::audit, audit_path.error().text(), {}});

  auto state = std::make_shared<ManageServerState>();
  state->store = *store;
  state->audit_path = *audit_path;
  state->config_dir = config.config_dir;
  state->limits = std::make_shared<ManageLimits>();
  state->own_uid = ::geteuid();
  state->runner.program = host_exe_path();
  state->runner.deadline = std::chrono::seconds(120);
  state->runner.stdin_deadline = std::chrono::seconds(120);
  // Started children run the same executable as the exec runner above.
  state->processes = std::make_shared<process::ProcessTable>(host_exe_path());

  // The handler shares the state before surface is filled in, since surface needs the port of the
  // bound server. That is sound as long as surface is assigned before run() is awaited.
  auto server = http_server::Server::bind(executor, config.address, config.port, server_options(), handler(state));
  if (!server) co_return std::unexpected(bind_error_text(bind_text, server.error().addr_in_use, server.error().message));
  // The names requests may give: what it is bound to, the mDNS host name it
  // announces, and the machine's name for a bind beyond the loopback.
  std::vector<std::string> announced;
  if (config.advertise) announced.push_back(mdns::sanitize_name(config.instance_name) + ".local");
  if (!is_loopback(config.address)) {
    // Zero-filled, and gethostname gets one byte less than the size, so the text stays terminated
    // even if a long name is cut. If the call fails, the machine names are left out and start-up
    // goes on.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) {
      announced.emplace_back(name);
      announced.push_back(std::string(name) + ".local");
    }
  }
  state->surface = http_server::local_guard::bound(config.address, (*server)->port(), std::move(announced));
  common::log::info(kLogTarget, "manage plane listening", {{"bind", bind_text}, {"insecure_lab", config.insecure_lab}});
  if (lab) common::log::warn(kLogTarget, "TLS fail-closed bypassed via --insecure-lab (plaintext non-loopback)");

  // Declared at function level so that the advertisement lives in the coroutine frame until run()
  // has returned. A failed advertisement leaves it empty and is only a warning.
  std::optional<mdns::ManageAdvertisement> advertisement;
  if (config.advertise) {
    auto adv = mdns::advertise(config.instance_name, config.port);
    if (adv) {
      advertisement = std::move(*adv);
      common::log::info(kLogTarget, "manage plane advertising via mDNS (_quillmere-manage._tcp)",
                        {{"name", config.instance_name}, {"port", static_cast<unsigned>(config.port)}});
      err << "mDNS: advertising as '" << config.instance_name << "' on port " << config.port
          << " (type _quillmere-manage._tcp)\n"
          << std::flush;
    } else {
      common::log::warn(kLogTarget, "manage mDNS advertise failed (serve continues)", {{"error", adv.error()}});
      err << "WARNING: manage mDNS advertise failed: " << adv.error() << "\n" << std::flush;
    }
  }
  // Running out of descriptors (EMFILE and the like) pauses the loop for
  // 100 ms, so a flood of idle connections cannot end the plane; they time
  // out after 10 s. A peer's own failure is skipped. Any other accept error
  // ends the serve.
  const std::error_code accept_error = co_await (*server)->run();
  if (accept_error) {
    co_return std::unexpected(ServeError{ServeError::Kind::accept_failed,
                                         "manage serve accept on " + bind_text + ": " + accept_error.message(), {}});
  }
  co_return std::expected<void, ServeError>{};
}

}  // namespace quillmere::host::manage::server
