/*
 * Moves downloaded pieces through a bounded queue to a thread that hashes them and writes them to
 * the file. push() fills the queue and run() empties it; the mutex guards what they share, while
 * the hash state belongs to the writer until it is joined. A failed write is kept for the next
 * push() or for finish(). digest() may be called only after finish(), which joins the thread.
 */
#include "tools/download_writer.hpp"

#include "app/files.hpp"
#include "tools/sha256.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace kavre {

namespace {

// Pieces smaller than this are joined before they are queued: fewer hash and write calls.
constexpr std::size_t kJoinBelowBytes = 1u << 20;
// The writer starts the disk's writeback of every this many bytes.
constexpr std::uint64_t kWritebackBytes = 32u << 20;

} // namespace

// Bytes from `writeback_from` up to `written` are in the file but not yet handed to the disk's
// writeback.
struct DownloadWriter::Hash {
    Sha256 sha;
    std::uint64_t written = 0;
    std::uint64_t writeback_from = 0;
};

DownloadWriter::DownloadWriter(std::filesystem::path target)
    : path_(std::move(target)), hash_(std::make_unique<Hash>()), thread_([this] { run(); })
{
}

// Pieces still queued are written first, because run() leaves only when the queue is empty or a
// write has failed.
DownloadWriter::~DownloadWriter()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    work_.notify_one();
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

Status DownloadWriter::open()
{
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return box_io_error(errno);
    created_ = std::chrono::steady_clock::now();
    return {};
}

// Keeps the first failure and empties the queue, so that a push() waiting for space wakes and
// returns the failure instead of blocking on a writer that has ended.
void DownloadWriter::fail(AppError error)
{
    std::lock_guard lock(mutex_);
    if (!failure_)
        failure_ = std::move(error);
    queue_.clear();
    queued_bytes_ = 0;
    space_.notify_all();
}

Status DownloadWriter::push(std::string_view piece)
{
    // Opened before anything is queued; taking the mutex afterwards makes the descriptor visible
    // to the writer.
    if (fd_ < 0)
        if (Status st = open(); !st)
            return st;
    received_ += piece.size();
    std::unique_lock lock(mutex_);
    // The bound is tested before the piece is added, so one piece may take the queue past
    // kMaxQueuedBytes.
    space_.wait(lock, [&] { return failure_ || queued_bytes_ < kMaxQueuedBytes; });
    if (failure_)
        return failure_->clone();
    // The piece being written has already left the queue, so appending here can't change it.
    if (!queue_.empty() && queue_.back().size() < kJoinBelowBytes)
        queue_.back().append(piece);
    else
        queue_.emplace_back(piece);
    queued_bytes_ += piece.size();
    lock.unlock();
    work_.notify_one();
    return {};
}

void DownloadWriter::run()
{
    pthread_setname_np(pthread_self(), "kavre-download");
    for (;;) {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty())
            return; // closing, and everything is written
        std::string piece = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();

        Hash& h = *hash_;
        h.sha.update(piece);
        if (Status st = write_all(fd_, piece); !st) {
            fail(std::move(st).error());
            return;
        }
        h.written += piece.size();
        if (h.written - h.writeback_from >= kWritebackBytes) {
            // Starts writing these pages to the disk without waiting for it.
            ::sync_file_range(fd_, static_cast<off_t>(h.writeback_from),
                              static_cast<off_t>(h.written - h.writeback_from),
                              SYNC_FILE_RANGE_WRITE);
            h.writeback_from = h.written;
        }
        lock.lock();
        // Subtracted only after the write, so the piece in hand still counts against the bound.
        queued_bytes_ -= piece.size();
        lock.unlock();
        space_.notify_one();
    }
}

Status DownloadWriter::finish(bool write_through)
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    work_.notify_one();
    if (thread_.joinable())
        thread_.join();
    std::optional<AppError> failure;
    {
        std::lock_guard lock(mutex_);
        failure = std::move(failure_);
    }
    if (write_through && !failure && fd_ < 0)
        if (Status st = open(); !st)
            failure = std::move(st).error();
    // The thread has been joined by now, so the flush covers every queued piece.
    if (write_through && !failure && ::fsync(fd_) != 0)
        failure = box_io_error(errno);
    // Closes after a failure too, but an earlier failure is the one reported.
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && !failure)
        failure = box_io_error(errno);
    if (failure)
        return std::move(*failure);
    return {};
}

std::string DownloadWriter::digest()
{
    return hash_->sha.finish_hex();
}

} // namespace kavre
