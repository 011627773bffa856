/* One analysis through the C interface, for tests that must run it in a
 * process of its own (under a preloaded fault):
 *   analyze-once [--route-log | --unrouted-again] VIDEO CAMERA_ID OUTPUT_FOLDER
 * (--route-log: FFmpeg's log routed first, as the program routes it;
 * --unrouted-again: routed, then given back to FFmpeg before the run)
 * prints "OUTCOME_NAME FRAMES_READ" on standard output and the diagnostic
 * lines on standard error; the exit status is 0 whatever the outcome. */
#include "motion_analyzer.h"

#include <stdio.h>
#include <string.h>

static void print_diagnostic(const char* line, void* user) {
  (void)user;
  fprintf(stderr, "%s\n", line);
}

int main(int argc, char** argv) {
  ma_request request = {0};
  ma_result result;
  if (argc == 5 &&
      (strcmp(argv[1], "--route-log") == 0 || strcmp(argv[1], "--unrouted-again") == 0)) {
    ma_route_ffmpeg_log();
    if (strcmp(argv[1], "--unrouted-again") == 0) ma_unroute_ffmpeg_log();
    --argc;
    ++argv;
  }
  if (argc != 4) {
    fputs("usage: analyze-once [--route-log | --unrouted-again] VIDEO CAMERA_ID OUTPUT_FOLDER\n",
          stderr);
    return 2;
  }
  request.video_path = argv[1];
  request.camera_id = argv[2];
  request.output_folder = argv[3];
  request.diagnostic = print_diagnostic;
  ma_analyze(&request, NULL, NULL, &result);
  printf("%s %d\n", ma_outcome_name(result.outcome), result.frames_read);
  return 0;
}
