// The compiled core of the Python package motion_analyzer: the C interface
// of libmotion-analyzer as one function and one result type, the tables the
// package's Python layer builds on (outcome names, result fields) and
// motion-report's history reader, record by record. The
// analysis runs without the GIL, so threads analyse videos in parallel; the
// GIL is taken back only for the progress callback and the interrupt check
// at each progress step.

#include "History.h"
#include "host/Format.h"
#include "OutputFiles.h"
#include "ResultFields.h"
#include "motion_analyzer.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace py = pybind11;

namespace {

// ma_progress_fn's answers.
constexpr int kGoOn = 0;
constexpr int kCancel = 1;

// The measures, under their results.json keys, with their docstrings.
struct FloatMeasure {
  Field key;
  float ma_result::*field;
  const char* doc;
};
const FloatMeasure kFloatMeasures[] = {
    {Field::FSCR, &ma_result::fscr,
     "Tail level: the mean of every second one of the smoothed series' last 20 values "
     "(motion units, as series)."},
    {Field::FVelocity, &ma_result::fvelocity,
     "ln(FSCR) - ln(FSCR - baseline), dimensionless; 0 when the baseline reaches FSCR."},
    {Field::FVSCR, &ma_result::fvscr,
     "FSCR * FVelocity / 1e6 (in 10^6 motion units); 0 for a low tail mean with a "
     "poor fit."},
    {Field::MSC, &ma_result::msc, "FVSCR mapped by the camera's calibration, dimensionless."},
    {Field::RSQR, &ma_result::rsqr,
     "R-squared of the two-exponential fit to the smoothed series, 0 to 1."},
    {Field::SLOPE, &ma_result::slope,
     "Slope of the smoothed series' tail (motion units per loop frame)."},
    {Field::WhiteFull, &ma_result::white_full,
     "Fraction of loop frame 1's pixels above the white threshold, 0 to 1."},
    {Field::BlackFull, &ma_result::black_full,
     "Fraction of loop frame 1's pixels below the black threshold, 0 to 1."},
};
struct FlagMeasure {
  Field key;
  int ma_result::*field;
  const char* doc;
};
const FlagMeasure kFlagMeasures[] = {
    {Field::QC, &ma_result::qc, "True when the run passed its quality check."},
    {Field::IsUnableToTest, &ma_result::unable_to_test,
     "True when the video could not give a test result."},
};

const char* keyOf(Field field) { return resultField(field).jsonKey; }

// The names of the field kinds, for the Python layer's conversions.
const char* kindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return "text";
    case FieldKind::Measure:
      return "measure";
    case FieldKind::Score:
      return "score";
    case FieldKind::Flag:
      break;
  }
  return "flag";
}

// As the result files print a measure and a flag, whatever the locale.
std::string measureText(float value) { return host::format("%f", static_cast<double>(value)); }
const char* flagText(int flag) { return flag != 0 ? "true" : "false"; }

struct Result {
  ma_result raw{};
  std::string json;  // ma_result_json of the run's request
  py::array_t<double> series;
  int damagedPackets = 0;  // the run handle's count
};

// Equal records, counters and series; the raw structure's padding is not
// compared, as the library may leave it undefined.
bool sameResult(const Result& a, const Result& b) {
  const ma_result& x = a.raw;
  const ma_result& y = b.raw;
  return a.json == b.json && x.outcome == y.outcome && x.baseline == y.baseline &&
         x.tail_mean == y.tail_mean && x.frames_read == y.frames_read &&
         x.series_count == y.series_count && a.damagedPackets == b.damagedPackets &&
         std::equal(x.series, x.series + x.series_count, y.series);
}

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

// FFmpeg's log is routed at the first analysis: only the routed log tells of
// every frame a multi-threaded decoder conceals, so the module then tells
// damage as the program does. This sets the process's one FFmpeg log callback.
void routeFfmpegLogOnce() {
  static std::once_flag routed;
  std::call_once(routed, ma_route_ffmpeg_log);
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
  routeFfmpegLogOnce();
  {
    py::gil_scoped_release released;
    ma_run_execute(run.get(), onProgress, &bridge, &result.raw);
  }
  result.damagedPackets = ma_run_damaged_packets(run.get());
  if (bridge.error) std::rethrow_exception(bridge.error);
  result.json = resultJson(request, result.raw);
  result.series = seriesOf(result.raw);
  return result;
}

std::string reprOf(const Result& r) {
  std::string text = std::string("<motion_analyzer.Result ") + ma_outcome_name(r.raw.outcome);
  for (const FloatMeasure& measure : kFloatMeasures) {
    text += std::string(" ") + keyOf(measure.key) + "=" + measureText(r.raw.*measure.field);
  }
  text += std::string(" ") + keyOf(Field::Score) + "=" + std::to_string(r.raw.score);
  for (const FlagMeasure& measure : kFlagMeasures) {
    text += std::string(" ") + keyOf(measure.key) + "=" + flagText(r.raw.*measure.field);
  }
  return text + ">";
}

// Pickled as the library's own structure and the record's text: a result
// goes back and forth between processes of one machine and build.
py::tuple stateOf(const Result& r) {
  return py::make_tuple(py::bytes(reinterpret_cast<const char*>(&r.raw), sizeof r.raw),
                        py::bytes(r.json), r.damagedPackets);
}

const char kNotAState[] = "not a pickled motion_analyzer.Result of this build";

Result resultOf(const py::tuple& state) {
  if (state.size() != 3) throw py::value_error(kNotAState);
  const std::string raw = state[0].cast<std::string>();
  if (raw.size() != sizeof(ma_result)) throw py::value_error(kNotAState);
  Result r;
  std::memcpy(&r.raw, raw.data(), sizeof r.raw);
  if (r.raw.series_count < 0 || r.raw.series_count > MA_SERIES_CAPACITY) {
    throw py::value_error(kNotAState);
  }
  r.json = state[1].cast<std::string>();
  r.damagedPackets = state[2].cast<int>();
  r.series = seriesOf(r.raw);
  return r;
}

void defineResult(py::module_& m) {
  py::class_<Result> result(m, "Result",
                            "What one analysis found: how it ended, the motion series and the\n"
                            "measures under their results.json keys (the single-precision values\n"
                            "the result files print). Results compare equal when their records,\n"
                            "counters and series are equal, and pickle, so they cross processes.");
  // Pickled and shown under the package's name, where the class is exported.
  result.attr("__module__") = "motion_analyzer";
  result
      .def_property_readonly(
          "outcome", [](const Result& r) { return ma_outcome_name(r.raw.outcome); },
          "How the run ended, by name: 'completed', 'saturated', 'cancelled', ...")
      .def_property_readonly(
          "outcome_code", [](const Result& r) { return r.raw.outcome; },
          "How the run ended, by number: a value of motion_analyzer.Outcome.")
      .def_readonly("series", &Result::series,
                    "The smoothed motion series (float64, read-only), series_count values, one\n"
                    "per fifth loop frame, in motion units: the sum over a frame's pixels of\n"
                    "|ref^1.5 - cmp^1.5| / sqrt(255), grey levels 0 to 255, against the\n"
                    "reference frame.")
      .def_property_readonly(
          "series_count", [](const Result& r) { return r.raw.series_count; },
          "Values in series: 80 after a completed sampling pass, fewer when the run stopped.")
      .def_property_readonly(
          "baseline", [](const Result& r) { return r.raw.baseline; },
          "Motion of loop frame 1 against the reference (motion units).")
      .def_property_readonly(
          "tail_mean", [](const Result& r) { return r.raw.tail_mean; },
          "Mean of the last 20 values of the smoothed series (motion units).")
      .def_property_readonly(
          "frames_read", [](const Result& r) { return r.raw.frames_read; },
          "Frames decoded (frames): 701 for a completed run.")
      .def_property_readonly(
          "damaged_packets", [](const Result& r) { return r.damagedPackets; },
          "Packets of the video the decoder found damaged (packets); a damaged video is\n"
          "decoded on one thread, so that it gives the same result every time.")
      .def_property_readonly(
          keyOf(Field::Score), [](const Result& r) { return r.raw.score; },
          "The score, 0 to 90 in steps of ten, from MSC.")
      .def(
          "to_dict",
          [](const Result& r) { return py::module_::import("json").attr("loads")(r.json); },
          "The run's results.json record as a dict.")
      .def(
          "__eq__", [](const Result& a, const Result& b) { return sameResult(a, b); },
          py::is_operator())
      // Hashable as before equality was defined: equal results hash alike.
      .def("__hash__", [](const Result& r) { return py::hash(py::bytes(r.json)); })
      .def(py::pickle(&stateOf, &resultOf))
      .def("__repr__", &reprOf,
           "The outcome and the measures as results.json prints them (\"%f\").");
  for (const FloatMeasure& measure : kFloatMeasures) {
    result.def_property_readonly(
        keyOf(measure.key), [field = measure.field](const Result& r) { return r.raw.*field; },
        measure.doc);
  }
  for (const FlagMeasure& measure : kFlagMeasures) {
    result.def_property_readonly(
        keyOf(measure.key), [field = measure.field](const Result& r) { return r.raw.*field != 0; },
        measure.doc);
  }
}

// Every outcome's name, by number.
py::list outcomeNames() {
  py::list names;
  for (int outcome = MA_COMPLETED; outcome <= MA_FAILED; ++outcome) {
    names.append(ma_outcome_name(outcome));
  }
  return names;
}

// The record's fields in results.json's order: (JSON key, history tag, kind).
py::list resultFields() {
  py::list fields;
  for (std::size_t position = 0; position < kResultFieldCount; ++position) {
    const ResultField& f = jsonField(static_cast<int>(position));
    fields.append(py::make_tuple(f.jsonKey, f.xmlTag, kindName(f.kind)));
  }
  return fields;
}

// OSError(errno, message), which Python makes FileNotFoundError and the
// like; a bare OSError(message) when no error number tells the cause.
[[noreturn]] void raiseOsError(int number, const std::string& message) {
  const py::handle type(PyExc_OSError);
  const py::object error = number != 0 ? type(number, message) : type(message);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Hands each record of the history at path to sink(number, fields, error):
// fields the (tag, text) pairs of a readable record, None for a damaged one,
// whose error says why. The file is read without the GIL (the reader may
// wait for a writer's lock), which is taken back for each record.
void readHistoryRecords(const py::object& path, const py::object& sink) {
  const std::string file = pathOf(path);
  std::string error;
  bool read = false;
  int number = 0;
  {
    py::gil_scoped_release released;
    errno = 0;
    read = report::readHistoryFile(
        file,
        [&sink](const report::HistoryRecord& record) {
          // The reader's errno must still tell its own failure afterwards.
          const int kept = errno;
          {
            py::gil_scoped_acquire gil;
            sink(record.number, record.ok ? py::cast(record.fields) : py::object(py::none()),
                 record.error);
          }
          errno = kept;
        },
        error);
    number = errno;
  }
  if (!read) raiseOsError(number, error);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled core of motion_analyzer, over libmotion-analyzer.";
  // pybind11 looks numpy's API up once, in a function-local static whose
  // first use imports numpy: done here, so that threads never race for it (a
  // thread waiting on that static while holding the GIL would block for ever).
  py::dtype::of<double>();
  // The package's Python layer gives the signatures: the docstrings are
  // only the text.
  py::options options;
  options.disable_function_signatures();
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
        "A NUL in a path or text is a ValueError.\n"
        "The first analysis routes FFmpeg's log as route_ffmpeg_log does, which replaces the\n"
        "process's FFmpeg log callback (that of cv2 or PyAV in the same process too).");
  m.def("version", &ma_version, "The algorithm version stored in every record.");
  m.def("route_ffmpeg_log", &ma_route_ffmpeg_log,
        "Process-wide, for the whole interpreter: FFmpeg logs at its error level, a run's\n"
        "decoder into the run's diagnostics (which this module does not show), the rest on\n"
        "standard error. analyze calls it at the first analysis, so that H.264 is first\n"
        "decoded on frame threads (damage they conceal is then told by the log, not the\n"
        "frame; without routing that pass keeps to one thread, with the same results).\n"
        "It replaces the process's FFmpeg log callback (cv2's or PyAV's too).");
  m.attr("HISTORY_FILE") = kHistoryFile;
  m.def("read_history_records", &readHistoryRecords, py::arg("path"), py::arg("sink"),
        "Reads the history file at path as motion-report --history does (a link or\n"
        "anything but a regular file is refused, the file is read as it was under a shared\n"
        "lock) and calls sink(number, fields, error) for each record in file order, 1 the\n"
        "oldest: fields a list of (tag, text) pairs, or None for a record that cannot be\n"
        "read, error then saying why. OSError when the file cannot be opened or read.");
  m.def("outcome_names", &outcomeNames, "Every outcome's name, by number.");
  m.def("result_fields", &resultFields,
        "The record's fields in results.json's order: (JSON key, history tag, kind), kind one\n"
        "of 'text', 'measure' (\"%f\"), 'score' and 'flag' (true or false).");
}
