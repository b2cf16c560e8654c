#include <lpccomponent/json.h>
#include <lpccomponent/lpccomponent.h>

int main(int argc, char** argv)
{
    std::string server;
    std::string id;
    if (!lpccomponent::Component::ParseCommandLine(argc, argv, &server, &id, nullptr)) {
        return 2;
    }
    lpccomponent::Component component;
    // The installed JSON header works with the installed package alone.
    const std::string body = lpccomponent::Component::DumpJson({{"id", id}});
    return component.Connect(server, id, 0) && !body.empty() ? 0 : 3;
}
