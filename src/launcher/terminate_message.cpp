// The launcher's own definition of the C++ library's default terminate
// handler. The library's version names the exception's type through its
// demangler, which alone adds some 50 KB to every bundle; this one says what a
// standard exception carries and aborts. It is in force only until the
// launcher installs its cleanup handler (onTerminate), and only a fault of
// the launcher itself reaches it.
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
    static bool entered = false;
    if (!entered && std::current_exception()) {
        entered = true;
        try {
            throw;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "terminate called after an exception: %s\n", error.what());
        } catch (...) {
            std::fputs("terminate called after an exception\n", stderr);
        }
    } else {
        std::fputs("terminate called without an active exception\n", stderr);
    }
    std::abort();
}

}  // namespace __gnu_cxx
