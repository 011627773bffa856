/* A host that loads the library as a plug-in does, routes FFmpeg's log to it,
 * unloads it and then logs once more: FFmpeg's callback still points into
 * the library, which must therefore still be there.
 *   unload-host LIBRARY
 * exits 0 once the line is logged (the default callback sends it to
 * standard error), 2 when the library cannot be loaded or lacks the call. */
#include <libavutil/log.h>

#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: unload-host LIBRARY\n", stderr);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  void (*route)(void) = (void (*)(void))dlsym(library, "ma_route_ffmpeg_log");
  if (route == NULL) return 2;
  route();
  dlclose(library);
  av_log(NULL, AV_LOG_ERROR, "logged after the library was unloaded\n");
  return 0;
}
