// Chat lines and chat files on arbitrary bytes: no crash, no hang, and every line that reads
// writes out and reads back equal. The bytes are read once as one line and once as a whole file
// (through an in-memory file), so the line splitting is fuzzed too.
// Seeds: tests/fuzz/seeds/chat_line/, copied from tests/data/chat/fuzz-seeds (lines the tests
// write, duplicate keys, deep nesting, bad times) by chat_seeds.py.
#include "chat/chat_line.hpp"
#include "chat/chat_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void check_round_trip(const kavre::ChatLine& line)
{
    std::string text = kavre::serialize_chat_line(line);
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1)
        std::abort();
    text.pop_back();
    auto again = kavre::deserialize_chat_line(text);
    if (!again || !(*again == line))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto line = kavre::deserialize_chat_line(bytes))
        check_round_trip(*line);

    static const int fd = ::memfd_create("chat_line_fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::uint64_t lines = 0;
    auto totals = kavre::scan_chat_file(path, true, [&](kavre::ChatLineInfo& info) {
        ++lines;
        if (info.offset + info.length > size)
            std::abort();
        if (info.line)
            check_round_trip(*info.line);
    });
    if (!totals || totals->lines != lines || totals->bytes != size || totals->bad_lines > lines)
        std::abort();
    return 0;
}
