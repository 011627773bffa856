/* A host in C99 that links the installed library: it prints the outcome and
 * the record's JSON, as results.json holds it, for the first camera the
 * library knows. The JSON comes from the run handle, which holds every field
 * of the record, those ma_result has no member for too. */
#include <motion_analyzer.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ma_request request = {argv[1], ma_camera_at(0), "2.0", argv[2], NULL};
  ma_result result;
  ma_run* run = ma_run_new(&request);
  if (run == NULL) return 1;
  const int outcome = ma_run_execute(run, NULL, NULL, &result);
  const size_t size = ma_run_result_json(run, NULL, 0);
  char* json = malloc(size + 1);
  if (json == NULL) {
    ma_run_free(run);
    return 1;
  }
  ma_run_result_json(run, json, size + 1);
  printf("%s\n%s\n", ma_outcome_name(outcome), json);
  free(json);
  ma_run_free(run);
  return 0;
}
