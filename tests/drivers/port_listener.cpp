// A small TCP listener the port-owner tests copy under other names (a host
// generation, an unrelated program) to hold a port.
//
//   port_listener <address> <port>
// Listens on the address (an IPv6 one only on IPv6), prints "listening" and
// waits until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: port_listener <address> <port>\n");
    return 2;
  }
  const char* address = argv[1];
  const int port = std::atoi(argv[2]);
  const bool v6 = std::strchr(address, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = -1;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<unsigned short>(port));
    if (::inet_pton(AF_INET6, address, &a.sin6_addr) == 1) rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    if (::inet_pton(AF_INET, address, &a.sin_addr) == 1) rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 16) != 0) {
    std::perror("port_listener");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
