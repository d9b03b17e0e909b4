// Opens many connections to a loopback port and holds them, as a hostile local program would:
//
//   velmo-connection-flood <port> <count> [idle|page]
//
// "idle" (default) connects and sends nothing; "page" asks each for the page ("GET /") with a
// tiny receive buffer and never reads the reply. Prints "ready <opened>" once all are tried,
// then holds them until killed. It raises its own descriptor limit to the hard one first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <port> <count> [idle|page]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const bool page = argc > 3 && std::string(argv[3]) == "page";
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (page) {
            int small = 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            continue;
        }
        if (page) (void)!::write(fd, request.data(), request.size());
        held.push_back(fd);
    }
    std::printf("ready %zu\n", held.size());
    std::fflush(stdout);
    for (;;) ::pause();
}
