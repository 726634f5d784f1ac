#pragma once
// Grows the benchmark process to the program's working size with its window's web view loaded:
// about 160 MB resident in about 1,300 mappings, every page touched. Costs that grow with the
// process (copying it to start a child) show against the same work in the small process.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kavre::bench {

// The lines of /proc/self/maps: the process's mappings.
inline int mapping_count()
{
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        ++n;
    return n;
}

// The process's resident size in MB (VmRSS).
inline double resident_mb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

// Holds the added memory until it is released. Move-less: one per benchmark.
class GrownProcess {
public:
    explicit GrownProcess(std::size_t resident_mb = 160, int mappings = 1300)
    {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Each region is a writable run and an inaccessible page after it, two mappings that the
        // kernel can't merge with the next region's.
        const int regions = std::max(1, (mappings - mapping_count()) / 2);
        const std::size_t run = std::max<std::size_t>(
            page, (resident_mb << 20) / static_cast<std::size_t>(regions) / page * page);
        for (int i = 0; i < regions; ++i) {
            void* at = ::mmap(nullptr, run + page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (at == MAP_FAILED)
                break;
            auto* bytes = static_cast<unsigned char*>(at);
            ::mprotect(bytes + run, page, PROT_NONE);
            for (std::size_t off = 0; off < run; off += page)
                bytes[off] = static_cast<unsigned char>(i + 1);
            regions_.push_back(Region{at, run + page});
        }
    }
    ~GrownProcess()
    {
        for (const Region& r : regions_)
            ::munmap(r.at, r.bytes);
    }
    GrownProcess(const GrownProcess&) = delete;
    GrownProcess& operator=(const GrownProcess&) = delete;

private:
    struct Region {
        void* at;
        std::size_t bytes;
    };
    std::vector<Region> regions_;
};

} // namespace kavre::bench
