// A malloc for LD_PRELOAD that refuses one allocation on chosen threads,
// so that the tests see what the tool does where memory runs out there.
//
// FAIL_ALLOCATION=N refuses the Nth allocation from main() on: on the main
// thread where FAIL_ON=main, else the Nth of each other thread.
// FAILED_ALLOCATION_MARK names a file created once one was refused.
// glibc's own allocator does the rest.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Set once main() is called: what the C library and the loader allocate
// before it is not the tool's.
bool counting = false;
bool on_main_thread = false;
unsigned long refused_at = 0;
const char* mark = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local unsigned long allocations = 0;

/// Whether this allocation is the one to refuse.
bool refuse() {
  if (!counting || (gettid() == getpid()) != on_main_thread) return false;
  if (++allocations != refused_at) return false;
  if (mark != nullptr) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  errno = ENOMEM;
  return true;
}

using main_function = int (*)(int, char**, char**);
main_function real_main = nullptr;

int counting_main(int argc, char** argv, char** environment) {
  const char* at = std::getenv("FAIL_ALLOCATION");
  const char* on = std::getenv("FAIL_ON");
  refused_at = at != nullptr ? std::strtoul(at, nullptr, 10) : 0;
  on_main_thread = on != nullptr && std::strcmp(on, "main") == 0;
  mark = std::getenv("FAILED_ALLOCATION_MARK");
  counting = refused_at > 0;
  return real_main(argc, argv, environment);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return refuse() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  return refuse() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  return refuse() ? nullptr : __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return refuse() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  if (refuse()) return ENOMEM;
  void* got = __libc_memalign(alignment, size);
  if (got == nullptr) return ENOMEM;
  *block = got;
  return 0;
}

// The program's start, wrapped so that counting begins at its main().
using start_function = int (*)(main_function, int, char**, void (*)(), void (*)(), void (*)(),
                               void*);

int __libc_start_main(main_function program_main, int argc, char** argv, void (*init)(),
                      void (*fini)(), void (*loader_fini)(), void* stack_end) {
  const auto real_start = reinterpret_cast<start_function>(dlsym(RTLD_NEXT, "__libc_start_main"));
  real_main = program_main;
  return real_start(counting_main, argc, argv, init, fini, loader_fini, stack_end);
}
}
