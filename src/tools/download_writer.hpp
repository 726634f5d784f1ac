#pragma once
// Internal to src/tools: the file side of a tool download. The transfer thread only copies each
// piece into a queue; a writer thread of the download's own feeds the SHA-256 and writes the
// file, starting the disk's writeback as it goes so that the closing flush is short. Hashing
// (about 1.5 GB/s) and the disk thus stay off the thread that serves every other request.

#include "app/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kavre {

class DownloadWriter {
public:
    explicit DownloadWriter(std::filesystem::path target);
    // Stops the writer thread and closes the file if `finish` never ran.
    ~DownloadWriter();
    DownloadWriter(const DownloadWriter&) = delete;
    DownloadWriter& operator=(const DownloadWriter&) = delete;

    // Transfer thread. The first piece creates (or truncates) the file. Gives the writer's first
    // failure once it has one. Waits only when more than kMaxQueuedBytes are queued, that is when
    // the disk is slower than the network.
    [[nodiscard]] Status push(std::string_view piece);

    // Blocks: lets the writer write what is queued, then, when `write_through`, creates the file
    // if no piece came and flushes it to the disk; closes it in every case. The first failure.
    [[nodiscard]] Status finish(bool write_through);

    // After `finish`: the digest of the bytes written, as 64 lower-case hex digits.
    [[nodiscard]] std::string digest();
    // Bytes handed to `push` so far, and when the first came (the file's creation). Read them
    // from the task while the transfer thread has published a report, or after the transfer.
    [[nodiscard]] std::uint64_t received() const { return received_; }
    [[nodiscard]] std::chrono::steady_clock::time_point created() const { return created_; }
    // Whether `push` or `finish` created the file. After the transfer.
    [[nodiscard]] bool opened() const
    {
        return created_ != std::chrono::steady_clock::time_point{};
    }

    static constexpr std::size_t kMaxQueuedBytes = 4u << 20;

private:
    void run();
    Status open();
    void fail(AppError error);

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t received_ = 0;
    std::chrono::steady_clock::time_point created_;

    std::mutex mutex_; // guards the queue, the flags and the failure
    std::condition_variable work_;
    std::condition_variable space_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool closing_ = false;
    std::optional<AppError> failure_;

    struct Hash;
    std::unique_ptr<Hash> hash_; // the writer thread's alone until it has ended
    std::thread thread_;
};

} // namespace kavre
