// `POST /mcp`: authenticate, resolve the caller's profile, make sure its
// worker runs, relay the request with the worker's own bearer.
#include <unistd.h>

#include <algorithm>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/file_identity.hpp"
#include "common/log.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/change_watch.hpp"
#include "host/access_audit/access_log.hpp"
#include "host/command_hint.hpp"
#include "host/gateway/server.hpp"
#include "host/gateway/oauth_abuse.hpp"
#include "host/gateway/identity_map.hpp"
#include "host/gateway/worker_process.hpp"
#include "host/gateway/worker_routes.hpp"
#include "host/http_server/http_server.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/local_oauth/error.hpp"
#include "host/runtime.hpp"
#include "host/tunnel/server.hpp"

namespace quillmere::host::gateway::server {

namespace asio = boost::asio;
namespace log = common::log;

namespace {

// Runs `f` on the blocking pool. `f` captures by reference only: GCC 12
// destroys a lambda's by-value captures twice when the lambda is handed
// through a coroutine call.
template <typename F>
auto on_blocking(F f) -> asio::awaitable<decltype(f())> {
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<decltype(f())> { co_return f(); },
      asio::use_awaitable);
}

// Installs the stored vault as this process's (the worker bearers other
// processes wrote since); on failure the bearers held stay in use.
void reread_bearers() {
  if (auto reloaded = secrets::install_secrets::reload(); !reloaded)
    log::warn(kLogTarget, "gateway: could not read the worker bearers again", {{"error", reloaded.error().text()}});
}

}  // namespace

std::string worker_exit_message(const worker_process::WorkerExit& exit) {
  return "worker did not start: it exited with " + exit.how + " before it listened" +
         (exit.reason.empty() ? std::string() : ": " + exit.reason);
}

std::string worker_port_taken_message(std::uint16_t port, std::string_view holder) {
  return "worker port " + std::to_string(port) + " is held by " + std::string(holder) +
         "; nothing was sent to it (free the port, or give the worker another one in gateway.toml)";
}

namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

struct RelayFilePlan {
  std::uint64_t generation = 0;
  std::shared_ptr<const KeptSubjects> subjects;  // none before the first full resolve
  // The authenticator's file (when it has one), gateway.toml, then the
  // subjects' files.
  std::vector<std::filesystem::path> paths;
  bool auth_file = false;
  std::size_t config_at = 0;
  std::size_t subjects_at = 0;
};

namespace {

std::shared_ptr<const RelayFilePlan> relay_file_plan(GatewayState& state) {
  const std::uint64_t generation = kept_subjects_generation();
  {
    std::lock_guard g(state.relay_files->mu);
    if (state.relay_files->plan && state.relay_files->plan->generation == generation) return state.relay_files->plan;
  }
  auto plan = std::make_shared<RelayFilePlan>();
  plan->generation = generation;
  plan->subjects = kept_subjects(state.config_dir);
  if (const std::filesystem::path* file = state.auth ? state.auth->watched_file() : nullptr) {
    plan->paths.push_back(*file);
    plan->auth_file = true;
  }
  plan->config_at = plan->paths.size();
  plan->paths.push_back(gateway_config_path(state.config_dir));
  plan->subjects_at = plan->paths.size();
  if (plan->subjects) {
    const auto files = kept_subject_files(*plan->subjects);
    plan->paths.insert(plan->paths.end(), files.begin(), files.end());
  }
  std::lock_guard g(state.relay_files->mu);
  state.relay_files->plan = plan;
  return plan;
}

}  // namespace

asio::awaitable<OAuthResponse> handle_mcp(std::shared_ptr<GatewayState> state, std::string client_ip,
                                          const http_server::Request& request, http_server::Body& body) {
  // 1-3. Who is calling, from the headers alone: a refused caller's body is
  // never read (the connection closes after the answer), so it costs
  // neither memory nor a connection slot for longer than its head.
  // Arguments of a coroutine call are named first: GCC 12 may destroy a
  // temporary passed by value to a coroutine twice.
  //
  // Every file the answer depends on (the token store, gateway.toml, the
  // identities and their pinned profiles) is looked at once, here, through
  // the change watch: an edit finished before the request was sent shows in
  // this one look, and the checks below judge from it.
  const std::shared_ptr<const RelayFilePlan> plan = relay_file_plan(*state);
  const std::vector<common::FileIdentity> seen = change_watch::file_identities(plan->paths);
  auto bearer = tunnel::server::bearer_from_authorization(request.headers);
  std::optional<AuthOutcome> known;
  if (plan->auth_file) known = state->auth->authenticate_now(bearer, seen.front());
  AuthOutcome outcome;
  if (known)
    outcome = std::move(*known);
  else
    outcome = co_await state->auth->authenticate(std::move(bearer));
  if (!outcome.principal) {
    if (!oauth_abuse::check(*state->abuse, oauth_abuse::kMcpFailBucket, client_ip, oauth_abuse::kMcpFailLimit, oauth_abuse::kMcpFailWindow))
      co_return rate_limited_response();
    if (!outcome.token_presented)
      co_return unauthorized_response("Bearer resource_metadata=\"" +
                                      tunnel::server::resource_metadata_url(request.headers) + "\"");
    co_return unauthorized_response();
  }
  const GatewayPrincipal principal = std::move(*outcome.principal);

  // 4-5. The token was issued for this gateway, by the expected issuer.
  if (trim(principal.aud) != trim(state->config.audience)) {
    log::warn(kLogTarget, "gateway: audience mismatch (wire non-oracle 401); log class=aud_mismatch");
    co_return unauthorized_response();
  }
  const std::string_view expected_issuer = state->config.auth_mode == GatewayAuthMode::Oidc
                                               ? trim(state->config.issuer)
                                               : std::string_view(local_oauth::kLocalIssuerUrl);
  if (trim(principal.iss) != expected_issuer) {
    log::warn(kLogTarget, "gateway: issuer mismatch; log class=iss_mismatch");
    co_return unauthorized_response();
  }
  request.mark_trusted();

  // 6. The body (at most 1 MiB, within the server's body deadline).
  auto read = co_await read_body_capped(body);
  if (!read) co_return body_refusal(read.error());

  // 7. The access event, off the request's path (best effort): handed to the
  // serve's batched writer, or written on the blocking pool when none runs.
  {
    static const std::optional<std::string> kDetail = std::string("POST /mcp");
    auto client = access_audit::client_from_headers(client_ip, request.headers);
    const auto writer = state->audit_writer.lock();
    const bool queued =
        writer ? writer->queue(access_audit::AccessEventKind::McpAccess, principal.sub, client, kDetail, "ok")
               : access_audit::record_queued(state->config_dir, access_audit::AccessEventKind::McpAccess,
                                             principal.sub, client, kDetail, "ok");
    if (!queued)
      asio::post(blocking_pool(), [dir = state->config_dir, sub = principal.sub, client = std::move(client)] {
        access_audit::record(dir, access_audit::AccessEventKind::McpAccess, sub, client, std::string("POST /mcp"),
                             "ok");
      });
  }

  // 8-11. Profile, route, a running worker and its bearer.
  struct Routed {
    std::string profile_id;
    std::string upstream;
    std::string bearer;
  };
  // The common case: the worker is there with a kept-alive connection, the
  // identity, profile and gateway.toml are unchanged since they were read
  // (as the request's one look saw them) and its bearer is in the vault
  // already read. That is
  // answered here, on the connection's thread, without a trip to the
  // blocking pool. Nothing (an empty optional) when anything could block:
  // a missing route row or bearer, or no kept-alive connection (a probe,
  // perhaps a start); the full route below then runs on the pool.
  // (The vault is in memory by then: the full route that made the kept-alive
  // connection read it.)
  const auto loop = co_await asio::this_coro::executor;
  auto route_kept_alive = [&]() -> std::optional<Routed> {
    if (!plan->subjects) return std::nullopt;
    auto resolved = resolve_oidc_subject_kept(*plan->subjects, std::span(seen).subspan(plan->subjects_at),
                                              principal.iss, principal.sub);
    if (!resolved) return std::nullopt;
    auto upstream = state->routes->upstream_if_current(*resolved, seen[plan->config_at]);
    if (!upstream) return std::nullopt;
    auto port = upstream_port(*upstream);
    if (!port || !worker_connection_idle(loop, *port)) return std::nullopt;
    auto bearer = worker_bearer_loaded(*resolved);
    if (!bearer) return std::nullopt;
    return Routed{std::move(*resolved), std::move(*upstream), std::move(*bearer)};
  };
  auto route = [&]() -> std::expected<Routed, OAuthResponse> {
    // Workers this process started and that have exited since are reaped
    // here too, not only at the next start.
    worker_process::reap_exited_workers();
    auto resolved = resolve_oidc_subject(state->config_dir, principal.iss, principal.sub);
    if (!resolved && resolved.error() == SubjectRefusal::StoreUnavailable) {
      // Not the caller's doing: the identities or the pinned profile cannot
      // be read on this side. The caller is told so, as a server failure.
      log::error(kLogTarget, "gateway: resolve failed (wire 503 store_unavailable)",
                 {{"reason", subject_refusal_text(resolved.error())}});
      return std::unexpected(store_unavailable_response());
    }
    if (!resolved) {
      log::warn(kLogTarget, "gateway: resolve refused (wire 403 forbidden)",
                {{"reason", subject_refusal_text(resolved.error())}});
      return std::unexpected(forbidden_response());
    }
    Routed r{std::move(*resolved), {}, {}};
    auto upstream = state->routes->upstream(r.profile_id);
    if (!upstream) {
      // No row for the profile yet: reconcile, start the workers it lists,
      // and look again.
      if (auto report = resolve_worker_profile(state->config_dir)) {
        for (const auto& row : report->workers)
          (void)worker_process::spawn_worker(state->config_dir, row.profile_id, row.port);
        state->routes->force_reload();
        upstream = state->routes->upstream(r.profile_id);
      }
      if (!upstream) {
        log::warn(kLogTarget, "gateway: no worker upstream configured", {{"profile_id", r.profile_id}});
        return std::unexpected(worker_not_attached());
      }
    }
    r.upstream = std::move(*upstream);
    if (auto port = upstream_port(r.upstream);
        port && !worker_connection_idle(loop, *port) && !worker_process::port_accepting(*port)) {
      auto started = worker_process::ensure_worker(state->config_dir, r.profile_id, *port);
      if (!started) {
        log::warn(kLogTarget, "gateway: worker not started", {{"profile_id", r.profile_id}, {"error", started.error().text}});
        // A worker that exited will not answer: the caller is told why it
        // exited rather than that a relay to nothing failed.
        if (const auto& exit = started.error().exit)
          return std::unexpected(bad_gateway_response(worker_exit_message(*exit)));
      }
      // The worker just started read its bearer from the vault as stored
      // now; the gateway reads it afresh too (it may have been regenerated
      // since this process loaded the vault).
      reread_bearers();
    }
    auto bearer = worker_bearer(state->config_dir, r.profile_id);
    if (!bearer) {
      log::warn(kLogTarget, "gateway: failed to load worker transport bearer",
                {{"profile_id", r.profile_id}, {"error", bearer.error()}});
      return std::unexpected(bad_gateway_response("worker transport bearer unavailable"));
    }
    if (!*bearer) {
      log::warn(kLogTarget, "gateway: worker profile has no http transport bearer", {{"profile_id", r.profile_id}});
      return std::unexpected(
          bad_gateway_response("worker profile '" + r.profile_id +
                               "' has no HTTP bearer; run `" +
                               quillmere::host::command_in(state->config_dir,
                                                            "transport gateway reconcile --confirm") +
                               "` (or `" +
                               quillmere::host::command_in(state->config_dir,
                                                            "identity ensure-remote <id>") +
                               "` for the person it serves) to give it one"));
    }
    r.bearer = std::move(**bearer);
    return r;
  };
  std::expected<Routed, OAuthResponse> routed = std::unexpected(OAuthResponse{});
  if (auto fast = route_kept_alive())
    routed = std::move(*fast);
  else
    routed = co_await on_blocking(std::move(route));
  if (!routed) co_return std::move(routed.error());
  const std::string& profile_id = routed->profile_id;

  // 12-14. The relay. A worker that refuses its bearer (403) may hold one
  // regenerated since this process read the vault (`transport http token
  // regenerate`, then a worker restarted by someone else): the bearer is
  // read again once, and only a different one is tried, once. A worker
  // refuses a bearer before it reads the request, so nothing ran twice.
  RelayRequest forward{request.method, request.target, request.headers, std::move(*read), request.connection};
  forward.version = request.version;
  forward.sending_ended = request.sending_ended;
  std::string sent = routed->bearer;
  auto relayed = co_await relay_to_worker(routed->upstream, forward, std::move(routed->bearer), state->server_end_owner,
                                          state->own_uid,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(kRelayTimeout),
                                          state->serves_here, request.abandon);
  if (relayed && relayed->status == 403 && !(request.abandon && request.abandon->fired())) {
    auto reread = [&]() -> std::optional<std::string> {
      reread_bearers();
      auto bearer = worker_bearer(state->config_dir, profile_id);
      if (!bearer || !*bearer || **bearer == sent) return std::nullopt;
      return std::move(**bearer);
    };
    if (auto fresh = co_await on_blocking(std::move(reread))) {
      log::info(kLogTarget, "gateway: the worker refused a bearer that has changed since; relaying once more with the new one",
                {{"profile_id", profile_id}});
      relayed = co_await relay_to_worker(routed->upstream, std::move(forward), std::move(*fresh),
                                         state->server_end_owner, state->own_uid,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kRelayTimeout),
                                         state->serves_here, request.abandon);
    }
  }
  std::fill(sent.begin(), sent.end(), '\0');
  if (!relayed) {
    const auto& e = relayed.error();
    // The worker's port taken by a listener that is not this installation's
    // worker is told as such: the caller (and whoever it asks) can act on
    // it, where a relay failure says nothing.
    if (e.kind == RelayError::Kind::other_installation) {
      log::warn(kLogTarget, "gateway: worker port is held by another configuration directory's listener; nothing sent",
                {{"profile_id", profile_id}, {"port", static_cast<unsigned>(e.port)}});
      co_return bad_gateway_response(worker_port_taken_message(e.port, "a listener that is not this gateway's worker"));
    }
    if (e.kind == RelayError::Kind::foreign_listener) {
      log::warn(kLogTarget, "gateway: worker port is held by another user; nothing sent",
                {{"profile_id", profile_id}, {"port", static_cast<unsigned>(e.port)},
                 {"uid", e.uid ? std::to_string(*e.uid) : std::string("unknown")}});
      co_return bad_gateway_response(worker_port_taken_message(e.port, "another user's listener"));
    }
    log::warn(kLogTarget, "gateway proxy failed", {{"error", e.message}, {"profile_id", profile_id}});
    co_return bad_gateway_response(kUpstreamFailed);
  }
  co_return OAuthResponse{relayed->status, std::move(relayed->headers), std::move(relayed->body)};
}

}  // namespace quillmere::host::gateway::server
