// A C++ host: the version and the outcome of one run of the first camera the
// library knows, compute only.
#include <motion_analyzer.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const ma_request request{argv[1], ma_camera_at(0), nullptr, nullptr, nullptr};
  ma_result result;
  const int outcome = ma_analyze(&request, nullptr, nullptr, &result);
  std::cout << ma_version() << ' ' << ma_outcome_name(outcome) << ' ' << result.score << '\n';
  return 0;
}
