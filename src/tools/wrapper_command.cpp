/*
 * Puts one wrapper run together as a Command and hands it back; nothing is started here.
 */
#include "tools/tool_paths.hpp"
#include "tools/wrapper_script.hpp"

namespace kavre {

namespace fs = std::filesystem;

Command streamlink_wrapper_command(const fs::path& tools, std::vector<std::string> streamlink_args)
{
    Command cmd(python_exe_path(tools), {"-I", streamlink_wrapper_path(tools).string()});
    // These go after the script path, so Python leaves them to the script instead of reading them
    // as its own options.
    cmd.args.insert(cmd.args.end(), std::make_move_iterator(streamlink_args.begin()),
                    std::make_move_iterator(streamlink_args.end()));
    cmd.in = Stdio::Pipe;
    cmd.out = Stdio::Null;
    cmd.err = Stdio::Pipe;
    tag_parent_pid(cmd);
    return cmd;
}

} // namespace kavre
