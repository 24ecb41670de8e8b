// The static libdbus archive refers to systemd's socket-activation calls,
// which only a bus daemon started by systemd uses. The keychain client never
// is one: it reports "no sockets passed" so no libsystemd is needed.
extern "C" int sd_listen_fds(int /*unset_environment*/) { return 0; }
extern "C" int sd_is_socket(int /*fd*/, int /*family*/, int /*type*/, int /*listening*/) { return 0; }
