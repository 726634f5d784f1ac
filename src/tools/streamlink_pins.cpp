/*
 * Builds pip's argument list and searches two texts: the requirements for hash lines, and pip's
 * error output for its last line. The installer asks requirements_have_hashes first and passes the
 * answer to pip_install_args, which uses it only when it isn't an update.
 */
#include "tools/streamlink_pins.hpp"

#include "app/utf8.hpp"

namespace kavre {

bool requirements_have_hashes(std::string_view requirements)
{
    std::size_t at = 0;
    while ((at = requirements.find("--hash=", at)) != std::string_view::npos) {
        // Only at the start of a line, after its indentation.
        std::size_t before = at;
        // In "a==1 --hash=" the walk back stops at the "1", so that match is passed over.
        while (before > 0 && (requirements[before - 1] == ' ' || requirements[before - 1] == '\t'))
            --before;
        if (before == 0 || requirements[before - 1] == '\n')
            return true;
        // Seven is the length of "--hash=", so the search resumes behind this match and can't find
        // it again.
        at += 7;
    }
    return false;
}

std::vector<std::string> pip_install_args(bool update, bool with_hashes,
                                          const std::filesystem::path& requirements)
{
    // -I makes Python ignore PYTHON* variables and the user's own site-packages.
    std::vector<std::string> args = {"-I",
                                     "-m",
                                     "pip",
                                     "install",
                                     "--upgrade",
                                     "--disable-pip-version-check",
                                     "--no-warn-script-location",
                                     "--no-input"};
    if (update) {
        args.emplace_back("--only-binary=:all:");
        args.emplace_back("streamlink");
        return args;
    }
    if (with_hashes)
        args.emplace_back("--require-hashes");
    args.emplace_back("--only-binary=:all:");
    args.emplace_back("-r");
    args.push_back(requirements.string());
    return args;
}

std::string pip_failure_line(std::string_view error_output)
{
    if (error_output.empty())
        return "unknown error";
    std::string_view text = error_output;
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    // Without a line feed the whole text is the line; "a\nb\r\n" gives "b".
    const std::size_t start = text.rfind('\n');
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return utf8_lossy(line);
}

} // namespace kavre
