// Kavre's program entry: the desktop shell runs the program. A build without the shell (the
// sanitizer builds of the core) has nothing to show.
#ifdef KAVRE_HEADLESS
#include <cstdio>

int main()
{
    std::fputs("kavre: this build has no desktop shell (KAVRE_BUILD_SHELL=OFF)\n", stderr);
    return 1;
}
#else
#include "shell/shell.hpp"

int main(int argc, char** argv) { return kavre::run_shell(argc, argv); }
#endif
