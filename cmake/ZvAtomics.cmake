# Whether the atomic operations the code uses link without libatomic. Some of them work on
# fields of packed records (the acquisition parameters shared with callers): the compiler
# cannot prove those aligned, and clang calls __atomic_load_4 and its kin from libatomic for
# them where GCC inlines the access. When the plain link fails and linking libatomic mends
# it, every target links it.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(ZV_ATOMICS_TEST_SOURCE [[
#include <atomic>
#include <cstdint>
#pragma pack(push, 1)
struct Packed {
    char tag;
    uint32_t count;
    uint64_t total;
    uint16_t flags;
};
#pragma pack(pop)
static Packed shared;
int main()
{
    __atomic_store_n(&shared.count, 3u, __ATOMIC_RELEASE);
    __atomic_fetch_add(&shared.total, 1u, __ATOMIC_ACQ_REL);
    std::atomic<uint64_t> wide{0};
    wide.fetch_add(__atomic_load_n(&shared.flags, __ATOMIC_ACQUIRE));
    return int(__atomic_load_n(&shared.count, __ATOMIC_ACQUIRE) + __atomic_load_n(&shared.total, __ATOMIC_ACQUIRE) +
               wide.load());
}
]])

cmake_push_check_state(RESET)
check_cxx_source_compiles("${ZV_ATOMICS_TEST_SOURCE}" ZV_ATOMICS_LINK_WITHOUT_LIBATOMIC)
if(NOT ZV_ATOMICS_LINK_WITHOUT_LIBATOMIC)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${ZV_ATOMICS_TEST_SOURCE}" ZV_ATOMICS_LINK_WITH_LIBATOMIC)
  if(NOT ZV_ATOMICS_LINK_WITH_LIBATOMIC)
    message(FATAL_ERROR "Atomic operations on packed fields link neither without nor with libatomic; "
                        "install the compiler's libatomic (Debian: libatomic1)")
  endif()
endif()
cmake_pop_check_state()
if(NOT ZV_ATOMICS_LINK_WITHOUT_LIBATOMIC)
  message(STATUS "Atomic operations need libatomic: every target links it")
  link_libraries(atomic)
endif()
