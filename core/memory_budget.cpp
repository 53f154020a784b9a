/*
 * Compares an estimated allocation with the smallest of physical memory and the process's soft
 * limits, and turns an excess into an error message.
 */
#include "core/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace fieldmend {

std::uint64_t memory_budget_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    std::uint64_t budget = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                                 : std::uint64_t{1} << 34;  // 16 GiB when the system will not say
    // The lowest limit wins; one that is unlimited or cannot be read leaves the budget unchanged.
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            budget = std::min<std::uint64_t>(budget, limit.rlim_cur);
    }
    return budget;
}

// Units are decimal, so the 16 GiB fallback (17179869184 bytes) reads "17.2 GB".
std::string bytes_text(double bytes) {
    if (bytes >= 1e9) return format("%.1f GB", bytes / 1e9);
    if (bytes >= 1e6) return format("%.0f MB", bytes / 1e6);
    return format("%.0f kB", bytes / 1e3);
}

// Nothing is reserved here: memory already in use isn't subtracted, and a need equal to the budget
// passes.
Status check_memory(double bytes, const std::string& what) {
    const double budget = static_cast<double>(memory_budget_bytes());
    if (bytes <= budget) return Status::success();
    return Error("ERROR: " + what + " needs " + bytes_text(bytes) + " of memory; this machine allows " +
                 bytes_text(budget) + ". Nothing done.");
}

}  // namespace fieldmend
