// Preloaded into a run (LD_PRELOAD), makes FFmpeg run short of what it
// cannot do without, as it does at the limit of the process's threads or
// address space. DECODER_FAULT chooses one:
//
//   threads          every thread libavcodec starts fails (EAGAIN)
//   memory:FUNCTION  while FUNCTION (avformat_open_input,
//                    avformat_find_stream_info or avcodec_open2) runs, every
//                    allocation FFmpeg's libraries make fails
//   log-line         the first C++ allocation after each line of FFmpeg's log
//                    is formatted (the log callback keeping it) throws
//                    std::bad_alloc, on whichever thread logged
//
// Each injected failure is told on standard error, once, as
// "decoder-faults: <fault>", so that a test knows the fault was met.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const char kVariable[] = "DECODER_FAULT";
const char kThreads[] = "threads";
const char kMemoryPrefix[] = "memory:";
const char kLogLine[] = "log-line";
// FFmpeg's libraries: libavcodec, libavformat, libavutil, libswscale.
const char kFfmpegLibrary[] = "/libav";
const char kDecoderLibrary[] = "/libavcodec";

bool chosen(const char* fault) {
  const char* value = std::getenv(kVariable);
  return value != nullptr && std::strcmp(value, fault) == 0;
}

bool memoryChosenFor(const char* function) {
  const char* value = std::getenv(kVariable);
  const size_t n = sizeof kMemoryPrefix - 1;
  return value != nullptr && std::strncmp(value, kMemoryPrefix, n) == 0 &&
         std::strcmp(value + n, function) == 0;
}

void tell(const char* fault) {
  static bool told = false;
  if (told) return;
  told = true;
  char line[128];
  const int n = std::snprintf(line, sizeof line, "decoder-faults: %s\n", fault);
  if (::write(STDERR_FILENO, line, static_cast<size_t>(n)) < 0) {  // the test sees no fault
  }
}

bool calledFrom(const void* returnAddress, const char* library) {
  Dl_info caller;
  return dladdr(returnAddress, &caller) != 0 && caller.dli_fname != nullptr &&
         std::strstr(caller.dli_fname, library) != nullptr;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

thread_local bool failAllocations = false;  // inside the chosen function
thread_local bool failNextNew = false;      // after a log line was formatted

using PosixMemalign = int (*)(void**, size_t, size_t);
using Realloc = void* (*)(void*, size_t);
using New = void* (*)(size_t);
// Looked up at their first use (which may come before this library's
// constructors have run).
PosixMemalign realPosixMemalign;
Realloc realRealloc;
New realNew;

bool failsHere(const void* returnAddress) {
  if (!failAllocations || !calledFrom(returnAddress, kFfmpegLibrary)) return false;
  tell("memory");
  return true;
}

// Runs FFmpeg's function with allocations failing when it is the one chosen.
template <typename Fn, typename... Args>
int during(const char* name, Args... args) {
  static const Fn real = next<Fn>(name);
  const bool failing = memoryChosenFor(name);
  failAllocations = failing;
  const int result = real(args...);
  if (failing) failAllocations = false;
  return result;
}

}  // namespace

// The build hides every symbol by default; these must take the place of
// the libraries' own.
#define INTERPOSED __attribute__((visibility("default")))

extern "C" {

INTERPOSED int posix_memalign(void** memory, size_t alignment, size_t size) {
  if (failsHere(__builtin_return_address(0))) return ENOMEM;
  if (realPosixMemalign == nullptr) realPosixMemalign = next<PosixMemalign>("posix_memalign");
  return realPosixMemalign(memory, alignment, size);
}

INTERPOSED void* realloc(void* memory, size_t size) {
  if (failsHere(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  if (realRealloc == nullptr) realRealloc = next<Realloc>("realloc");
  return realRealloc(memory, size);
}

INTERPOSED int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = next<Create>("pthread_create");
  if (chosen(kThreads) && calledFrom(__builtin_return_address(0), kDecoderLibrary)) {
    tell(kThreads);
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

INTERPOSED int avformat_open_input(void** context, const char* url, const void* format,
                                   void** options) {
  using Fn = int (*)(void**, const char*, const void*, void**);
  return during<Fn>("avformat_open_input", context, url, format, options);
}

INTERPOSED int avformat_find_stream_info(void* context, void** options) {
  using Fn = int (*)(void*, void**);
  return during<Fn>("avformat_find_stream_info", context, options);
}

INTERPOSED int avcodec_open2(void* context, const void* codec, void** options) {
  using Fn = int (*)(void*, const void*, void**);
  return during<Fn>("avcodec_open2", context, codec, options);
}

INTERPOSED int av_log_format_line2(void* context, int level, const char* format, va_list args,
                                   char* line, int size, int* printPrefix) {
  using Fn = int (*)(void*, int, const char*, va_list, char*, int, int*);
  static const Fn real = next<Fn>("av_log_format_line2");
  const int length = real(context, level, format, args, line, size, printPrefix);
  if (chosen(kLogLine)) failNextNew = true;
  return length;
}

}  // extern "C"

INTERPOSED void* operator new(size_t size) {
  if (failNextNew) {
    failNextNew = false;
    tell(kLogLine);
    throw std::bad_alloc();
  }
  if (realNew == nullptr) realNew = next<New>("_Znwm");
  return realNew(size);
}
