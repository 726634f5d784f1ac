// Kavre's program entry. The desktop window arrives with the shell; until then the program
// starts the core, logs its start line and says what exists.
#include "app/folders.hpp"
#include "app/log.hpp"

#include <cstdio>
#include <unistd.h>

int main()
{
    kavre::log_info("kavre {} starting (pid {})", KAVRE_VERSION, ::getpid());
    std::printf("Kavre %s: the desktop window is not built yet. Data folder: %s\n", KAVRE_VERSION,
                kavre::data_dir().c_str());
    return 0;
}
