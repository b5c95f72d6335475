#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

// The loopback address with a port, for the benchmarks' sockets.
inline sockaddr_in Loopback(unsigned short port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
