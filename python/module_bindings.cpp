// The Python module motion_analyzer: the C interface of libmotion-analyzer
// as one function and one result type. The analysis runs without the GIL, so
// threads analyse videos in parallel; the GIL is taken back only for the
// progress callback and the interrupt check at each progress step.

#include "motion_analyzer.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace py = pybind11;

namespace {

// ma_progress_fn's answers.
constexpr int kGoOn = 0;
constexpr int kCancel = 1;

// The measures, under their results.json keys.
struct FloatMeasure {
  const char* key;
  float ma_result::*field;
};
const FloatMeasure kFloatMeasures[] = {
    {"FSCR", &ma_result::fscr},        {"FVelocity", &ma_result::fvelocity},
    {"FVSCR", &ma_result::fvscr},      {"MSC", &ma_result::msc},
    {"RSQR", &ma_result::rsqr},        {"SLOPE", &ma_result::slope},
    {"WhiteFull", &ma_result::white_full}, {"BlackFull", &ma_result::black_full},
};
struct FlagMeasure {
  const char* key;
  int ma_result::*field;
};
const FlagMeasure kFlagMeasures[] = {
    {"QC", &ma_result::qc},
    {"IsUnableToTest", &ma_result::unable_to_test},
};
const char kScoreKey[] = "SCORE";

struct Result {
  ma_result raw{};
  std::string json;  // ma_result_json of the run's request
  py::array_t<double> series;
};

// What the progress callback needs, and the exception that cancelled the run.
struct Bridge {
  py::object progress;
  std::exception_ptr error;
  // Steps already under way are still reported after a cancel: the callable
  // is not asked again once it has answered or raised.
  bool cancelled = false;
};

// Runs with the GIL released; takes it back to call Python. Nothing may be
// thrown into the library: an exception is kept and cancels the run.
int onProgress(int counter, float fraction, void* user) {
  Bridge& bridge = *static_cast<Bridge*>(user);
  if (bridge.cancelled) return kCancel;
  py::gil_scoped_acquire gil;
  try {
    // Ctrl-C: the interpreter's handler raises KeyboardInterrupt here.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (bridge.progress.is_none()) return kGoOn;
    const py::object answer = bridge.progress(counter, fraction);
    const int cancel = PyObject_IsTrue(answer.ptr());
    if (cancel < 0) throw py::error_already_set();
    bridge.cancelled = cancel != 0;
  } catch (...) {
    bridge.error = std::current_exception();
    bridge.cancelled = true;
  }
  return bridge.cancelled ? kCancel : kGoOn;
}

std::string resultJson(const ma_request& request, const ma_result& result) {
  std::string json(ma_result_json(&request, &result, nullptr, 0), '\0');
  // The terminating NUL goes into the string's own spare byte.
  ma_result_json(&request, &result, json.data(), json.size() + 1);
  return json;
}

py::array_t<double> seriesOf(const ma_result& raw) {
  py::array_t<double> series(raw.series_count, raw.series);
  series.attr("flags").attr("writeable") = false;
  return series;
}

struct RunDeleter {
  void operator()(ma_run* run) const { ma_run_free(run); }
};

// The library reads C texts: a NUL would cut one short ("312\0x" taken for
// camera 312), so it is refused as Python refuses one in a path.
const char* textOf(const std::string& text, const char* argument) {
  if (text.find('\0') != std::string::npos) {
    throw py::value_error(std::string("embedded null character in ") + argument);
  }
  return text.c_str();
}

// A path as open() takes one: str, bytes or os.PathLike, in the file
// system's encoding; a NUL in it is Python's own ValueError.
std::string pathOf(const py::handle& path) {
  PyObject* bytes = nullptr;
  if (PyUnicode_FSConverter(path.ptr(), &bytes) == 0) throw py::error_already_set();
  return std::string(py::reinterpret_steal<py::bytes>(bytes));
}

// A host version of None goes to the library as NULL: its default is the one.
Result analyze(const py::object& video, const std::string& cameraId,
               const std::optional<std::string>& hostVersion, const py::object& outputFolder,
               const py::object& progress) {
  const std::string videoText = pathOf(video);
  const bool writesFiles = !outputFolder.is_none();
  const std::string folderText = writesFiles ? pathOf(outputFolder) : std::string();
  ma_request request{};
  request.video_path = videoText.c_str();
  request.camera_id = textOf(cameraId, "camera_id");
  request.host_version = hostVersion ? textOf(*hostVersion, "host_version") : nullptr;
  request.output_folder = writesFiles ? folderText.c_str() : nullptr;

  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
    throw py::type_error("progress must be callable or None");
  }
  const std::unique_ptr<ma_run, RunDeleter> run(ma_run_new(&request));
  if (!run) throw std::bad_alloc();
  Bridge bridge{progress, nullptr, false};
  Result result;
  {
    py::gil_scoped_release released;
    ma_run_execute(run.get(), onProgress, &bridge, &result.raw);
  }
  if (bridge.error) std::rethrow_exception(bridge.error);
  result.json = resultJson(request, result.raw);
  result.series = seriesOf(result.raw);
  return result;
}

void defineResult(py::module_& m) {
  py::class_<Result> result(m, "Result",
                            "What one analysis found; measures under their results.json keys.");
  result
      .def_property_readonly(
          "outcome", [](const Result& r) { return ma_outcome_name(r.raw.outcome); },
          "How the run ended: 'completed', 'saturated', 'cancelled', ...")
      .def_readonly("series", &Result::series,
                    "The smoothed motion series (float64, read-only), series_count values")
      .def_property_readonly("series_count", [](const Result& r) { return r.raw.series_count; })
      .def_property_readonly("baseline", [](const Result& r) { return r.raw.baseline; })
      .def_property_readonly("tail_mean", [](const Result& r) { return r.raw.tail_mean; })
      .def_property_readonly("frames_read", [](const Result& r) { return r.raw.frames_read; })
      .def_property_readonly(kScoreKey, [](const Result& r) { return r.raw.score; })
      .def(
          "to_dict",
          [](const Result& r) { return py::module_::import("json").attr("loads")(r.json); },
          "The run's results.json record as a dict.")
      .def("__repr__", [](const Result& r) {
        return py::str("<motion_analyzer.Result {} MSC={} SCORE={}>")
            .format(ma_outcome_name(r.raw.outcome), r.raw.msc, r.raw.score);
      });
  for (const FloatMeasure& measure : kFloatMeasures) {
    result.def_property_readonly(measure.key,
                                 [field = measure.field](const Result& r) { return r.raw.*field; });
  }
  for (const FlagMeasure& measure : kFlagMeasures) {
    result.def_property_readonly(
        measure.key, [field = measure.field](const Result& r) { return r.raw.*field != 0; });
  }
}

}  // namespace

PYBIND11_MODULE(motion_analyzer, m) {
  m.doc() = "Motion measures of recorded test videos (libmotion-analyzer).";
  // pybind11 looks numpy's API up once, in a function-local static whose
  // first use imports numpy: done here, so that threads never race for it (a
  // thread waiting on that static while holding the GIL would block for ever).
  py::dtype::of<double>();
  defineResult(m);
  m.def("analyze", &analyze, py::arg("video"), py::arg("camera_id"),
        py::arg("host_version") = py::none(), py::arg("output_folder") = py::none(),
        py::arg("progress") = py::none(),
        "Analyses one video. host_version is stored in the record as App_Version; None\n"
        "stores the library's default, as the program does when given none.\n"
        "With output_folder, writes the files the program writes there.\n"
        "progress(counter, fraction) is called at each progress step; a true answer cancels\n"
        "the run (outcome 'cancelled'), an exception raised in it cancels it and is raised\n"
        "again here, and so is KeyboardInterrupt. The GIL is released while it runs.\n"
        "A NUL in a path or text is a ValueError.");
  m.def("version", &ma_version, "The algorithm version stored in every record.");
}
