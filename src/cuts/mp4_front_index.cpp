#include "cuts/mp4_front_index.hpp"

#include "os/file_blocks.hpp"
#include "os/spawn.hpp"
#include "tools/mp4_boxes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxTopBoxes = 64;                    // top-level boxes looked at
constexpr std::uint64_t kIndexLimit = 256ULL << 20; // the largest index read into memory
constexpr std::uint64_t kSmallestBlock = 4096;

void write_number(std::string& out, std::uint64_t v, std::size_t width)
{
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct BoxView {
    std::string_view type;
    std::string_view body;
    std::string_view whole;
};

// The box at the front of `rest`, which then starts after it; none when its size doesn't fit.
std::optional<BoxView> take_box(std::string_view& rest)
{
    auto head = mp4_box_head(rest, rest.size());
    if (!head)
        return std::nullopt;
    const auto size = static_cast<std::size_t>(head->size);
    const auto header = static_cast<std::size_t>(head->header);
    BoxView box{rest.substr(4, 4), rest.substr(header, size - header), rest.substr(0, size)};
    rest.remove_prefix(size);
    return box;
}

AppError broken_index(std::string_view what)
{
    return box_formatted_error(fmt::format("the index has a broken {} box", what));
}

bool is_container(std::string_view type)
{
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

void append_box(std::string& out, std::string_view type, std::string_view body)
{
    write_number(out, 8 + body.size(), 4);
    out.append(type);
    out.append(body);
}

// A chunk offset table ("stco" or "co64") with every offset moved on by `shift`, written as
// "co64" when an offset no longer fits in 32 bits.
Status append_shifted_offsets(std::string& out, const BoxView& box, std::uint64_t shift)
{
    const std::size_t width = box.type == "co64" ? 8 : 4;
    if (box.body.size() < 8)
        return broken_index(box.type);
    const std::uint64_t count = mp4_number(box.body, 4, 4);
    if (count != (box.body.size() - 8) / width || (box.body.size() - 8) % width != 0)
        return broken_index(box.type);
    std::vector<std::uint64_t> offsets(static_cast<std::size_t>(count));
    bool wide = width == 8;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        offsets[i] = mp4_number(box.body, 8 + i * width, width) + shift;
        wide = wide || offsets[i] > UINT32_MAX;
    }
    std::string body;
    body.reserve(8 + offsets.size() * (wide ? 8 : 4));
    body.append(box.body.substr(0, 8)); // version, flags and the count
    body[0] = 0;
    for (std::uint64_t offset : offsets)
        write_number(body, offset, wide ? 8 : 4);
    append_box(out, wide ? "co64" : "stco", body);
    return Status{};
}

Status append_shifted(std::string& out, const BoxView& box, std::uint64_t shift)
{
    if (box.type == "stco" || box.type == "co64")
        return append_shifted_offsets(out, box, shift);
    if (box.type == "mvex")
        return box_text_error("the index describes fragments");
    if (!is_container(box.type)) {
        out.append(box.whole);
        return Status{};
    }
    std::string body;
    std::string_view rest = box.body;
    while (!rest.empty()) {
        auto child = take_box(rest);
        if (!child)
            return broken_index(box.type);
        auto added = append_shifted(body, *child, shift);
        if (!added)
            return added;
    }
    append_box(out, box.type, body);
    return Status{};
}

std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t count)
{
    std::string out(static_cast<std::size_t>(count), '\0');
    if (os::read_all_at(fd, out.data(), out.size(), offset) != 0)
        return std::nullopt;
    return out;
}

struct TopBox {
    std::string type;
    std::uint64_t at = 0;
    std::uint64_t size = 0;
};

// The top-level boxes of the open file of `size` bytes; none when a size leads past its end.
std::optional<std::vector<TopBox>> top_boxes(int fd, std::uint64_t size)
{
    std::vector<TopBox> boxes;
    std::uint64_t at = 0;
    while (at < size) {
        if (boxes.size() == kMaxTopBoxes)
            return std::nullopt;
        auto bytes = read_at(fd, at, std::min<std::uint64_t>(16, size - at));
        auto head = bytes ? mp4_box_head(*bytes, size - at) : std::nullopt;
        if (!head)
            return std::nullopt;
        boxes.push_back(TopBox{std::move(head->type), at, head->size});
        at += head->size;
    }
    return boxes;
}

// The new start written over the first `shift` bytes, and the old index, now past the data, cut
// off.
int finish_in_place(int fd, const FrontIndex& front, std::uint64_t index_at)
{
    if (int e = os::write_all_at(fd, front.header.data(), front.header.size(), 0); e != 0)
        return e;
    if (::ftruncate(fd, static_cast<off_t>(front.shift + index_at)) != 0)
        return errno;
    return 0;
}

Status move_index(const os::UniqueFd& fd, IndexMove way)
{
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return box_io_error(errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto boxes = top_boxes(fd.get(), size);
    if (!boxes || boxes->empty() || boxes->front().type != "ftyp")
        return box_text_error("not an MP4 file");
    const TopBox* index = nullptr;
    bool data_before = false;
    for (const TopBox& box : *boxes) {
        if (box.type == "moov") {
            if (index != nullptr)
                return box_text_error("the file has two indexes");
            index = &box;
        } else if (box.type == "mdat" && index == nullptr) {
            data_before = true;
        }
    }
    if (index == nullptr)
        return box_text_error("the file has no index");
    if (!data_before)
        return Status{}; // in front already
    if (index != &boxes->back())
        return box_text_error("the index isn't the file's last box");
    if (index->size > kIndexLimit)
        return box_text_error("the index is too large");
    auto ftyp = read_at(fd.get(), 0, boxes->front().size);
    auto moov = read_at(fd.get(), index->at, index->size);
    if (!ftyp || !moov)
        return box_io_error(EIO);
    auto front = front_index(*ftyp, *moov, std::max(os::file_block_size(fd.get()), kSmallestBlock));
    if (!front)
        return std::move(front).error();
    int e =
        way == IndexMove::Blocks ? os::insert_room_at_start(fd.get(), front->shift) : EOPNOTSUPP;
    // A file system that can't shift blocks leaves the file as it was: the bytes move instead.
    if (e == EOPNOTSUPP || e == EINVAL)
        e = os::shift_bytes_up(fd.get(), index->at, front->shift);
    if (e == 0)
        e = finish_in_place(fd.get(), *front, index->at);
    if (e != 0)
        return box_io_error(e);
    return Status{};
}

} // namespace

Result<FrontIndex> front_index(std::string_view ftyp, std::string_view moov, std::uint64_t block)
{
    std::string_view rest = moov;
    auto box = take_box(rest);
    if (!box || box->type != "moov" || !rest.empty())
        return broken_index("moov");
    if (block == 0)
        block = kSmallestBlock;
    // The index grows when a table of 32-bit offsets has to widen, which can ask for a larger
    // shift; it never shrinks, so this settles in a step or two.
    std::uint64_t shift = 0;
    for (;;) {
        std::string index;
        auto shifted = append_shifted(index, *box, shift);
        if (!shifted)
            return std::move(shifted).error();
        const std::uint64_t needed = ftyp.size() + index.size() + 8;
        const std::uint64_t room = (needed + block - 1) / block * block;
        if (room <= shift) {
            // The "free" box ends where the old "ftyp", now `shift` bytes in, ends.
            FrontIndex front;
            front.shift = shift;
            front.header.reserve(static_cast<std::size_t>(shift));
            front.header.append(ftyp);
            front.header.append(index);
            write_number(front.header, shift - index.size(), 4);
            front.header.append("free");
            front.header.resize(static_cast<std::size_t>(shift), '\0');
            return front;
        }
        shift = room;
    }
}

Status move_mp4_index_to_front(const fs::path& file, IndexMove way)
{
    const os::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    Status moved = fd.valid() ? move_index(fd, way) : Status(box_io_error(errno));
    if (!moved)
        return box_error_with_formatted_context(
            fmt::format("couldn't put the index at the front of {}", file.filename().string()),
            std::move(moved).error());
    return moved;
}

Status move_mp4_index_to_front_of(int fd, const fs::path& shown, IndexMove way)
{
    // The file the descriptor holds, opened again for reading and writing: its /proc entry
    // always leads to that file.
    const os::UniqueFd again(
        ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDWR | O_CLOEXEC));
    Status moved = again.valid() ? move_index(again, way) : Status(box_io_error(errno));
    if (!moved)
        return box_error_with_formatted_context(
            fmt::format("couldn't put the index at the front of {}", shown.filename().string()),
            std::move(moved).error());
    return moved;
}

} // namespace kavre
