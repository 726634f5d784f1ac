/*
 * Keeps the watch list's live states current by running one pass after another. A pass asks Twitch
 * about all its listed channels together, then lets a few workers check the due channels of the
 * other sites. Both phases only collect outcomes in one map keyed by channel_key; run_watch_pass
 * then goes through the list in order, writes each outcome to the channel's status and hands
 * successful ones on to the notice and auto-record steps. One start time serves the whole pass,
 * and the loop counts the pass's own duration towards the poll interval.
 */
#include "app/log.hpp"
#include "platforms/health.hpp"
#include "platforms/polite.hpp"
#include "watcher/watch_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <mutex>

namespace kavre {

namespace {

// A failed check's problem: the reader's own sentence for the user when it wrote one, the
// pause's text while the site is paused, else "Can't reach {site} right now".
std::string failure_text(const PacingGate& gate, Platform site, const AppError& failure)
{
    if (const ErrorLink* sentence = failure.find(ErrorKind::Sentence))
        return sentence->text;
    if (auto pause = gate.pause_left(site))
        return pause_message(site, *pause);
    return fmt::format("Can't reach {} right now", platform_display_name(site));
}

using OutcomeMap = std::unordered_map<std::string, CheckOutcome>;

CheckOutcome failed(std::string problem)
{
    return CheckOutcome{std::nullopt, std::move(problem)};
}

// The Twitch phase: one turn at the gate, then every batch.
Task<void> twitch_phase(const WatchSeams& seams, HttpClient client,
                        const std::vector<Channel>& channels, OutcomeMap& outcomes)
{
    std::vector<std::string> logins;
    for (const auto& c : channels) {
        if (c.platform == "twitch")
            logins.push_back(c.login);
    }
    if (logins.empty())
        co_return;
    PacingGate& gate = *seams.guards.gate;
    auto turn = gate.wait_for_turn(Platform::Twitch);
    std::optional<SitePause> paused = co_await std::move(turn);
    // During a pause no request is sent, and neither the gate nor the health record is told
    // anything; every login just gets the pause's text as its problem.
    if (paused) {
        const std::string text = pause_message(Platform::Twitch, *paused);
        for (const auto& login : logins)
            outcomes.insert_or_assign(channel_key("twitch", login), failed(text));
        co_return;
    }
    auto fetch = fetch_twitch_statuses(std::move(client), logins, seams.twitch_batch);
    auto answer = co_await std::move(fetch);
    if (!answer) {
        const std::string chain = answer.error().full_text();
        log_warn("watch list check failed (twitch): {}", chain);
        // The gate is told before failure_text asks it, so a pause that follows from this very
        // failure can show up in the problem text.
        gate.note_outcome(Platform::Twitch, classify_request_failure(answer.error()), chain);
        seams.guards.health->record_failure(Platform::Twitch, CheckKind::live_check, chain);
        const std::string text = failure_text(gate, Platform::Twitch, answer.error());
        for (const auto& login : logins)
            outcomes.insert_or_assign(channel_key("twitch", login), failed(text));
        co_return;
    }
    gate.note_outcome(Platform::Twitch, RequestOutcome::Ok, "");
    seams.guards.health->record_ok(Platform::Twitch, CheckKind::live_check);
    // Keys are built from the logins in the answer, so they must match the listed spelling. A
    // login the answer leaves out gets no outcome, and its status stays as it was.
    for (auto& [login, check] : *answer)
        outcomes.insert_or_assign(channel_key("twitch", login), CheckOutcome{std::move(check), {}});
}

// The Kick, YouTube and Rumble channels to check this pass, in check order.
std::vector<Channel> choose_checks(const Watcher& watcher, const std::vector<Channel>& channels,
                                   std::uint64_t interval, UtcTime pass_start)
{
    std::vector<std::vector<DueCandidate>> per_site(3);
    const Platform sites[] = {Platform::Kick, Platform::Youtube, Platform::Rumble};
    // One status lock for the whole choice.
    watcher.read_statuses([&](const StatusMap& statuses) {
        for (const auto& c : channels) {
            for (std::size_t i = 0; i < 3; ++i) {
                // Twitch channels match none of the three sites and drop out here; the Twitch
                // phase has already dealt with them.
                if (c.platform != platform_key(sites[i]))
                    continue;
                DueCandidate d{c, std::nullopt};
                if (auto it = statuses.find(channel_key(c.platform, c.login)); it != statuses.end())
                    d.last_checked = it->second.last_checked;
                per_site[i].push_back(std::move(d));
            }
        }
    });
    std::vector<Channel> out;
    for (std::size_t i = 0; i < 3; ++i) {
        for (auto& d : choose_due_channels(sites[i], interval, pass_start, std::move(per_site[i])))
            out.push_back(std::move(d.channel));
    }
    return out;
}

// Shared by the workers of one pass. The list is filled before the first worker starts and not
// changed after that, so it is read without a lock; `next` hands out its indexes and `mutex`
// guards `ended`.
struct CheckRun {
    std::vector<Channel> list;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::vector<std::pair<std::string, CheckOutcome>> ended; // in the order they ended
};

Task<void> check_worker(std::shared_ptr<CheckRun> run, WatchSeams seams, HttpClient client,
                        std::filesystem::path tools)
{
    for (;;) {
        // Each index goes to one worker. With three channels and two workers, 0 and 1 go out first
        // and 2 to whichever worker is free sooner; the later draws, 3 and 4, are past the end and
        // finish both workers.
        const std::size_t i = run->next.fetch_add(1);
        if (i >= run->list.size())
            co_return;
        // The reference stays valid across the await below because this coroutine holds `run` by
        // value.
        const Channel& c = run->list[i];
        const Platform site = platform_of_key(c.platform);
        ChannelRef target{site, c.login, {}};
        auto check = seams.check(seams.guards, tools, client, std::move(target));
        Result<LiveCheck> answer = co_await std::move(check);
        CheckOutcome outcome;
        if (answer) {
            outcome.result = std::move(answer).value();
        } else {
            log_warn("watch: {} check failed: {}", c.login, answer.error().full_text());
            outcome.problem = failure_text(*seams.guards.gate, site, answer.error());
        }
        // Locked only after the await and released at the end of the round, so the mutex is never
        // held while the coroutine is suspended.
        std::lock_guard lock(run->mutex);
        run->ended.emplace_back(channel_key(c.platform, c.login), std::move(outcome));
    }
}

Task<void> run_checks(const WatchSeams& seams, HttpClient client, const AppContext& app,
                      std::vector<Channel> list, OutcomeMap& outcomes)
{
    if (list.empty())
        co_return;
    auto run = std::make_shared<CheckRun>();
    run->list = std::move(list);
    const std::size_t workers = std::min(kWatchChecksInFlight, run->list.size());
    {
        // Each worker runs on a strand of its own; leaving early (a stopped loop) stops them.
        TaskScope scope(co_await asio::this_coro::executor);
        for (std::size_t i = 0; i < workers; ++i) {
            // The lambda captures nothing: a coroutine's parameters are kept in its frame, while
            // captures would stay in the lambda object, which may be gone by the time the
            // coroutine resumes.
            scope.spawn("watch check",
                        [](std::shared_ptr<CheckRun> r, WatchSeams s, HttpClient c,
                           std::filesystem::path t, Signal stop) -> Task<void> {
                            using namespace asio::experimental::awaitable_operators;
                            auto work = check_worker(std::move(r), std::move(s), std::move(c),
                                                     std::move(t));
                            auto stopped = stop.wait();
                            // Whichever side finishes first cancels the other, so a stop signal
                            // ends a check in flight and a finished worker doesn't linger on the
                            // signal.
                            co_await (std::move(work) || std::move(stopped));
                        }(run, seams, client, app.tools_dir(), scope.stop_signal()));
        }
        co_await scope.wait();
    }
    for (auto& [key, outcome] : run->ended)
        outcomes.insert_or_assign(std::move(key), std::move(outcome));
}

// Step 5 for one channel; true when its last_live_at must reach the file.
bool apply_outcome(const Watcher& watcher, const Channel& c, const std::string& key,
                   const CheckOutcome& outcome, UtcTime pass_start)
{
    bool was_live = false;
    bool now_live = false;
    // The flags are carried out of the callback so that the list is changed only after the status
    // lock is released; the two locks must not be held together.
    watcher.change_status(key, [&](ChannelStatus& s) {
        was_live = s.live == true;
        s.last_checked = pass_start;
        // A failed check keeps the last known live state, title and stream; the new check time
        // still counts when choose_checks looks for due channels.
        if (!outcome.result) {
            s.problem = outcome.problem;
            return;
        }
        const LiveCheck& r = *outcome.result;
        s.problem.reset();
        if (const LiveInfo* info = r.live_info()) {
            now_live = true;
            s.live = true;
            s.title = info->title;
            s.category = info->category;
            s.stream_id = info->stream_id;
            s.stream_started_at = info->started_at;
            s.recording_key = info->channel_key.empty() ? c.login : info->channel_key;
            return;
        }
        // `recording_key` is left in place, so channel_views can still match a recording that runs
        // on after the channel is seen offline.
        s.live = false;
        s.title.reset();
        s.category.reset();
        s.stream_id.reset();
        s.stream_started_at.reset();
        if (r.is_not_found())
            s.problem = "This channel doesn't exist any more (renamed or banned?)";
    });
    if (!now_live)
        return false;
    if (!was_live)
        log_info("watch: {} is live", key);
    bool dirty = false;
    // The list may have changed while the checks ran, so the entry is looked up again; a channel
    // no longer listed leaves `dirty` false.
    watcher.change_list([&](WatchList& list) {
        for (auto& listed : list.channels) {
            if (listed.platform != c.platform || listed.login != c.login)
                continue;
            // Must be judged before the assignment below, which would make the age zero. A channel
            // with no earlier time counts as dirty whatever the threshold.
            if (!listed.last_live_at ||
                std::chrono::duration_cast<std::chrono::seconds>(pass_start - *listed.last_live_at)
                        .count() >= kLastLiveSaveAgeSecs)
                dirty = true;
            listed.last_live_at = pass_start;
            break;
        }
    });
    return dirty;
}

} // namespace

Task<void> run_watch_pass(Watcher watcher, HttpClient client)
{
    const std::vector<Channel> channels = watcher.list().channels;
    if (channels.empty())
        co_return;
    const WatchSeams seams = resolve_watch_seams(watcher.watch_seams().get());
    const UtcTime pass_start = seams.clock->now();
    OutcomeMap outcomes;

    auto phase = twitch_phase(seams, client, channels, outcomes);
    co_await std::move(phase);

    const std::uint64_t interval = watcher.app().settings_snapshot().poll_interval_secs;
    std::vector<Channel> checks = choose_checks(watcher, channels, interval, pass_start);
    auto checking = run_checks(seams, client, watcher.app(), std::move(checks), outcomes);
    co_await std::move(checking);

    bool dirty = false;
    for (const auto& c : channels) {
        std::string key = channel_key(c.platform, c.login);
        auto found = outcomes.find(key);
        if (found == outcomes.end())
            continue;
        CheckOutcome outcome = std::move(found->second);
        outcomes.erase(found);
        if (apply_outcome(watcher, c, key, outcome, pass_start))
            dirty = true;
        // Only a real answer reaches these steps, so a failed check is never taken for a channel
        // gone or offline. The status already holds the new state when they run.
        if (outcome.result) {
            auto gone = notice_gone_channel(watcher, c, key, *outcome.result, pass_start);
            co_await std::move(gone);
            auto note = note_go_live_check(watcher, key, c, *outcome.result, pass_start, interval);
            co_await std::move(note);
            // Has to come last: it is given `key` and the result by move, and the two steps above
            // still need them.
            auto decide =
                decide_auto_record(watcher, c, std::move(key), std::move(*outcome.result));
            co_await std::move(decide);
        }
    }

    if (dirty) {
        auto save = [watcher] { watcher.save_watch_list(); };
        co_await blocking(std::move(save));
    }
    watcher.publish_watch_list();
}

Task<void> run_watch_loop(Watcher watcher, HttpClient client)
{
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        const WatchSeams seams = resolve_watch_seams(watcher.watch_seams().get());
        const auto started = seams.clock->steady_now();
        auto pass = run_watch_pass(watcher, client);
        co_await std::move(pass);
        // Read after the pass, so a poll interval changed meanwhile already counts for this wait.
        const auto interval =
            std::chrono::seconds(watcher.app().settings_snapshot().poll_interval_secs);
        const auto elapsed = seams.clock->steady_now() - started;
        const auto remaining =
            elapsed < interval ? interval - elapsed : std::chrono::steady_clock::duration::zero();
        // With a 60 s interval and a 12 s pass, 48 s remain (or kLeastWatchWait if that is
        // longer), plus up to 3.999 s of random delay. A 70 s pass leaves zero, and
        // kLeastWatchWait then sets the minimum.
        const auto wait =
            std::max<std::chrono::steady_clock::duration>(remaining, kLeastWatchWait) +
            std::chrono::milliseconds(seams.random_ms() % 4000);
        auto timer = seams.clock->sleep_for(wait);
        auto woken = watcher.wake_signal().wait();
        co_await (std::move(timer) || std::move(woken));
    }
}

} // namespace kavre
