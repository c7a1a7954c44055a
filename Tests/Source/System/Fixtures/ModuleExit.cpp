// A program linked with the core's system library only. It writes to the file
// named by its argument the modules present in the live registry when main
// starts ("present NAME"), then, at exit, each module as it stops ("stop NAME").
#include "Corvenal/Using.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace {

using System_Using::Registry;

int g_out = -1;
void (*g_original[Registry::k_maxModules])();

void Line(const char* what, const char* name)
{
    std::string line = std::string(what) + " " + name + "\n";
    if (g_out >= 0 && write(g_out, line.data(), line.size()) < 0)
        _exit(3);
}

// Each module's shutdown function is wrapped by the trampoline of its id.
template <unsigned Id>
void Stop()
{
    Line("stop", System_Using::Global().modules[Id].name);
    g_original[Id]();
}

template <unsigned... Ids>
constexpr auto Trampolines(std::integer_sequence<unsigned, Ids...>)
{
    return std::array<void (*)(), sizeof...(Ids)>{&Stop<Ids>...};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    g_out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (g_out < 0)
        return 2;
    static constexpr auto s_stops = Trampolines(std::make_integer_sequence<unsigned, Registry::k_maxModules>{});
    Registry& r = System_Using::Global();
    for (unsigned id = 0; id < r.moduleCount; ++id) {
        System_Using::ModuleRecord& rec = r.modules[id];
        Line("present", rec.name);
        if (rec.shutdownFn) {
            g_original[id] = rec.shutdownFn;
            rec.shutdownFn = s_stops[id];
        }
    }
    return 0;
}
