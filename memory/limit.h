#ifndef MEMORY_LIMIT_H_
#define MEMORY_LIMIT_H_

#include <cstddef>
#include <string>

namespace memory {


// The bytes of memory this process may use: the smaller of the physical
// memory and the memory limit of its control group and the groups above
// it (cgroup v2 memory.max or v1 memory.limit_in_bytes), where one is set.
size_t ProcessMemoryLimit();

// The same from the text of /proc/self/cgroup, the root of the cgroup
// file systems and the physical memory: the reading ProcessMemoryLimit does.
size_t MemoryLimitFrom(const std::string& proc_cgroup, const std::string& cgroup_root,
                       size_t physical);

}  // namespace memory

#endif  // MEMORY_LIMIT_H_
