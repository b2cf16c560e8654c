/*
 * Connects to the server named on the command line; exits 2 on bad arguments, 3 without
 * connection.
 */
#include <lpccomponent/lpccomponent.h>

int main(int argc, char** argv)
{
    std::string server;
    std::string id;
    if (!lpccomponent::Component::ParseCommandLine(argc, argv, &server, &id, nullptr)) {
        return 2;
    }
    lpccomponent::Component component;
    return component.Connect(server, id, 0) ? 0 : 3;
}
