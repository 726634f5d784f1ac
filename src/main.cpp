// Kavre's program entry. "--version" and "--help" print and end before anything starts: no
// window, no single-instance hand-over, no tool, no display or session bus needed. Otherwise the
// desktop shell runs the program; a build without the shell (the sanitizer builds of the core)
// has nothing to show.
#include "app/command_line.hpp"

#include <cstdio>
#include <string>
#include <vector>

#ifndef KAVRE_HEADLESS
#include "shell/shell.hpp"
#endif

int main(int argc, char** argv)
{
    if (auto answer = kavre::command_line_answer(std::vector<std::string>(argv, argv + argc))) {
        std::fputs(answer->c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
#ifdef KAVRE_HEADLESS
    std::fputs("kavre: this build has no desktop shell (KAVRE_BUILD_SHELL=OFF)\n", stderr);
    return 1;
#else
    return kavre::run_shell(argc, argv);
#endif
}
