// A second host for tests: inits in own-thread mode under argv[1] and tries
// to listen. Exit code 0 when it listened, 3 when StartListen failed, 2 on
// other failures. With "--hold", it keeps listening until stdin closes.
#include "lpcserver/lpcserver.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s NAME [--hold]\n", argv[0]);
        return 2;
    }
    if (!lpcserver::Init(argv[1], true)) {
        return 2;
    }
    const bool listening = lpcserver::StartListen();
    std::printf("%s\n", listening ? "listening" : "refused");
    std::fflush(stdout);
    if (listening && argc > 2 && std::strcmp(argv[2], "--hold") == 0) {
        std::string line;
        while (std::getline(std::cin, line)) { }
    }
    lpcserver::Uninit();
    return listening ? 0 : 3;
}
