/* A host in C99 that links the installed library: it prints the outcome and
 * the record's JSON, as results.json holds it, for the first camera the
 * library knows. */
#include <motion_analyzer.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ma_request request = {argv[1], ma_camera_at(0), "2.0", argv[2], NULL};
  ma_result result;
  const int outcome = ma_analyze(&request, NULL, NULL, &result);
  const size_t size = ma_result_json(&request, &result, NULL, 0);
  char* json = malloc(size + 1);
  if (json == NULL) return 1;
  ma_result_json(&request, &result, json, size + 1);
  printf("%s\n%s\n", ma_outcome_name(outcome), json);
  free(json);
  return 0;
}
