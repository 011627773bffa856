/* A short host of libmotion-analyzer: analyses one video, draws a progress
 * bar on standard error and prints the measures, one per line.
 *
 *   cc -std=c99 host.c $(pkg-config --cflags --libs motion-analyzer) -o host
 *   ./host VIDEO CAMERA_ID [OUTPUT_FOLDER]
 *
 * Without OUTPUT_FOLDER nothing is written. The exit status is 0 when the
 * run reached its measures (completed or saturated), 1 otherwise.
 */
#include <motion_analyzer.h>

#include <stdio.h>

#define BAR_WIDTH 40
#define LAST_COUNTER 100 /* the progress counter after the final measures */

static int draw_bar(int counter, float fraction, void *user) {
  int filled = counter * BAR_WIDTH / LAST_COUNTER, i;
  (void)fraction;
  (void)user;
  fputs("\r[", stderr);
  for (i = 0; i < BAR_WIDTH; ++i) fputc(i < filled ? '#' : ' ', stderr);
  fprintf(stderr, "] %3d%%", counter);
  return 0; /* non-zero would cancel the run */
}

static void print_measures(const ma_result *r) {
  printf("outcome %s\n", ma_outcome_name(r->outcome));
  printf("FSCR %f\n", r->fscr);
  printf("FVelocity %f\n", r->fvelocity);
  printf("FVSCR %f\n", r->fvscr);
  printf("MSC %f\n", r->msc);
  printf("SCORE %d\n", r->score);
  printf("QC %s\n", r->qc ? "true" : "false");
  printf("RSQR %f\n", r->rsqr);
  printf("frames_read %d\n", r->frames_read);
}

int main(int argc, char **argv) {
  ma_request request = {0};
  ma_result result;

  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s VIDEO CAMERA_ID [OUTPUT_FOLDER]\n", argv[0]);
    return 2;
  }
  /* Standard output is read by other programs: every line goes out whole. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  /* This host leaves FFmpeg's log to the library: damaged videos then give
   * the same result every time. */
  ma_route_ffmpeg_log();
  request.video_path = argv[1];
  request.camera_id = argv[2];
  request.output_folder = argc == 4 ? argv[3] : NULL;
  ma_analyze(&request, draw_bar, NULL, &result);
  fputc('\n', stderr);
  print_measures(&result);
  return result.outcome == MA_COMPLETED || result.outcome == MA_SATURATED ? 0 : 1;
}
