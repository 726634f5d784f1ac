#include "commands/page_commands.hpp"

#include "app/json_reader.hpp"
#include "commands/state.hpp"
#include "cuts/jobs.hpp"

namespace kavre {

namespace {

LibraryCommandsContext library_context(const PageCommandsSetup& setup)
{
    LibraryCommandsContext c;
    c.settings = &setup.manager.settings();
    c.desktop = &setup.manager.desktop();
    c.scope = setup.scope;
    c.picked = setup.picked.get();
    c.opener = [seams = setup.seams]() -> os::Opener& { return *seams->opener; };
    c.running_ids = [m = setup.manager] { return m.running_recording_ids(); };
    c.pending_file = setup.pending_file;
    return c;
}

OpenLinkContext open_link_context(const PageCommandsSetup& setup)
{
    OpenLinkContext c;
    c.tools = setup.manager.tools_dir();
    c.settings = [m = setup.manager] { return m.settings_snapshot(); };
    c.jobs = setup.manager.jobs();
    c.start_recording = setup.seams->start_from_link;
    c.run_clip = setup.seams->run_clip;
    c.runtime = setup.runtime;
    return c;
}

// An at-once command whose one argument is the text `key`.
Router::AtOnceHandler with_text(std::string key, std::function<Answer(const std::string&)> handle)
{
    return [key = std::move(key), handle = std::move(handle)](const CallArgs& a) -> Answer {
        auto value = a.text(key);
        if (!value)
            return std::move(value).error();
        return handle(*value);
    };
}

Task<Answer> run_open_link(OpenLinkContext context, CallArgs args)
{
    auto url = args.text("url");
    if (!url)
        co_return std::move(url).error();
    auto quality =
        args.optional<std::string>("quality", [](json::Reader& r) { return r.string(); });
    if (!quality)
        co_return std::move(quality).error();
    auto save_chat = args.optional<bool>("saveChat", [](json::Reader& r) { return r.boolean(); });
    if (!save_chat)
        co_return std::move(save_chat).error();
    auto opened = open_link(std::move(context), std::move(url).value(), std::move(quality).value(),
                            *save_chat);
    co_return co_await std::move(opened);
}

Task<Answer> run_reveal(LibraryCommandsContext context, CallArgs args)
{
    auto path = args.text("path");
    if (!path)
        co_return std::move(path).error();
    auto work = [c = std::move(context), p = std::move(path).value()] {
        return reveal_command(c, p);
    };
    co_return co_await blocking(std::move(work));
}

} // namespace

void register_page_commands(Router& router, const PageCommandsSetup& setup)
{
    const LibraryCommandsContext lib = library_context(setup);

    // The recorder and the clip download install their entries before the first call, so the
    // context is built per call.
    router.add_task("open_link", [setup](CallArgs a) {
        return run_open_link(open_link_context(setup), std::move(a));
    });
    router.add("get_state",
               [m = setup.manager, w = setup.watcher, file = setup.pending_file](
                   const CallArgs&) -> Answer { return get_state(m, w, file); });
    router.add("save_folder", [lib](const CallArgs&) { return save_folder_command(lib); });
    router.add("set_save_folder", with_text("path", [lib](const std::string& path) {
                   return set_save_folder_command(lib, path);
               }));
    router.add("forget_folder", with_text("path", [lib](const std::string& path) {
                   return forget_folder_command(lib, path);
               }));
    router.add("preview_name", with_text("pattern", [lib](const std::string& pattern) {
                   return preview_name_command(lib, pattern);
               }));
    router.add("trash_recording", with_text("id", [lib](const std::string& id) {
                   return trash_recording_command(lib, id);
               }));
    router.add("set_keep", [lib](const CallArgs& a) -> Answer {
        auto id = a.text("id");
        if (!id)
            return std::move(id).error();
        auto keep = a.boolean("keep");
        if (!keep)
            return std::move(keep).error();
        return set_keep_command(lib, *id, *keep);
    });
    router.add("play_recording", with_text("id", [lib](const std::string& id) {
                   return play_recording_command(lib, id);
               }));
    router.add("cancel_pending", with_text("id", [lib](const std::string& id) {
                   return cancel_pending_command(lib, id);
               }));
    router.add("clear_jobs", [jobs = setup.manager.jobs()](const CallArgs&) -> Answer {
        clear_jobs(*jobs);
        return null_answer();
    });
    router.add_bridge_task("reveal", [lib](CallArgs a) { return run_reveal(lib, std::move(a)); });
}

} // namespace kavre
