// The compiled core of the Python package motion_analyzer: the C interface
// of libmotion-analyzer as one function and one result type, the tables the
// package's Python layer builds on (outcome names, result fields) and
// motion-report's history reader, record by record. The
// analysis runs without the GIL, so threads analyse videos in parallel; the
// GIL is taken back only for the progress callback and the interrupt check
// at each progress step.

#include "host/Format.h"
#include "host/HistoryRecords.h"
#include "host/Paths.h"
#include "motion_analyzer.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// ma_progress_fn's answers.
constexpr int kGoOn = 0;
constexpr int kCancel = 1;

// The names of the field kinds, for the Python layer's conversions.
const char* kindName(int kind) {
  switch (static_cast<ma_field_kind>(kind)) {
    case MA_FIELD_TEXT:
      return "text";
    case MA_FIELD_MEASURE:
      return "measure";
    case MA_FIELD_SCORE:
      return "score";
    case MA_FIELD_FLAG:
      break;
  }
  return "flag";
}

// A field's member of ma_result, at the offset the library gives it.
template <typename T>
T memberOf(const ma_result& raw, const ma_result_field& f) {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&raw) + f.offset, sizeof value);
  return value;
}

// A field's value as ma_run_field_value gives it, from its member; 0 for a
// field without one.
double memberValue(const ma_result& raw, const ma_result_field& f) {
  if (f.offset == MA_FIELD_NO_MEMBER) return 0;
  switch (static_cast<ma_field_kind>(f.kind)) {
    case MA_FIELD_TEXT:
      break;
    case MA_FIELD_MEASURE:
      return memberOf<float>(raw, f);
    case MA_FIELD_SCORE:
    case MA_FIELD_FLAG:
      return memberOf<int>(raw, f);
  }
  return 0;
}

// As the result files print a measure and a flag, whatever the locale.
std::string measureText(float value) { return host::format("%f", static_cast<double>(value)); }
const char* flagText(int flag) { return flag != 0 ? "true" : "false"; }

struct Result {
  ma_result raw{};
  std::string json;  // ma_run_result_json of the run
  // Every field's value by results.json position (ma_run_field_value; 0 for
  // a text): the fields past ma_result's frozen layout have no other place.
  std::vector<double> values;
  py::array_t<double> series;
  int damagedPackets = 0;                   // the run handle's count
  std::vector<std::string> diagnostics;     // the run's diagnostic lines, in order
  std::optional<std::string> outputFolder;  // as given, in the file system's bytes
  std::string reason;                       // ma_run_reason of the run, "" for none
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
  std::vector<std::string> diagnostics;
  // The frames callable, and the run it cancels when it raises.
  py::object frames = py::none();
  ma_run* run = nullptr;
};

// A frame's role as the frames callable is told it.
const char* roleName(int role) { return role == MA_FRAME_REFERENCE ? "reference" : "sample"; }

// Runs with the GIL released, on the run's thread; takes it back to call
// Python with a read-only view of the library's pixels, valid for the call
// only. An exception cancels the run and is raised again by analyze.
void onFrame(const ma_frame* frame, void* user) {
  Bridge& bridge = *static_cast<Bridge*>(user);
  if (bridge.cancelled) return;
  py::gil_scoped_acquire gil;
  try {
    // A base object keeps pybind11 from copying: the view is the frame.
    const py::capsule base(frame, [](void*) {});
    py::array_t<std::uint8_t> pixels(
        {static_cast<py::ssize_t>(frame->height), static_cast<py::ssize_t>(frame->width)},
        {static_cast<py::ssize_t>(frame->step), static_cast<py::ssize_t>(1)}, frame->pixels, base);
    pixels.attr("flags").attr("writeable") = false;
    bridge.frames(roleName(frame->role), frame->index, pixels);
  } catch (...) {
    bridge.error = std::current_exception();
    bridge.cancelled = true;
    ma_run_cancel(bridge.run);
  }
}

// Runs without the GIL, on the run's thread: the lines are kept, and handed
// to Python with the result.
void onDiagnostic(const char* line, void* user) {
  try {
    static_cast<Bridge*>(user)->diagnostics.emplace_back(line);
  } catch (...) {
    // Out of memory: the line is lost, the run goes on.
  }
}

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

// The run's own text; a run that gave no record (it failed before it began)
// has its result's.
std::string resultJson(const ma_request& request, const ma_run* run, const ma_result& result) {
  std::string json(ma_run_result_json(run, nullptr, 0), '\0');
  // The terminating NUL goes into the string's own spare byte.
  ma_run_result_json(run, json.data(), json.size() + 1);
  if (!json.empty()) return json;
  json.assign(ma_result_json(&request, &result, nullptr, 0), '\0');
  ma_result_json(&request, &result, json.data(), json.size() + 1);
  return json;
}

// The run's values, its result's where it gave no record.
std::vector<double> valuesOf(const ma_run* run, const ma_result& raw) {
  std::vector<double> values;
  for (std::size_t position = 0; const ma_result_field* f = ma_result_field_at(position);
       ++position) {
    double value = memberValue(raw, *f);
    ma_run_field_value(run, position, &value);
    values.push_back(value);
  }
  return values;
}

// The values of a result pickled without them: from its members, and a
// field without one from the record's text (as results.json prints it; 0
// where the build that pickled it had no such field).
std::vector<double> valuesOf(const ma_result& raw, const std::string& json) {
  const py::dict record = py::module_::import("json").attr("loads")(json);
  std::vector<double> values;
  for (std::size_t position = 0; const ma_result_field* f = ma_result_field_at(position);
       ++position) {
    double value = memberValue(raw, *f);
    if (f->kind != MA_FIELD_TEXT && f->offset == MA_FIELD_NO_MEMBER &&
        record.contains(f->json_key) && !record[f->json_key].is_none()) {
      value = record[f->json_key].cast<double>();
    }
    values.push_back(value);
  }
  return values;
}

// A field's value, of a result pickled by a build whose record had fewer
// fields too.
double valueAt(const Result& r, std::size_t position) {
  return position < r.values.size() ? r.values[position] : 0;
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

// A diagnostic line as str: its bytes as UTF-8, any other byte a lone
// surrogate (as os.fsdecode gives a path's).
py::str lineText(const std::string& line) {
  PyObject* text =
      PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// FFmpeg's lines of no run, from any thread, for the logger: kept here and
// handed to Python by a pending call in the main thread, so that a thread
// that logs never waits for the GIL (its holder may be waiting for it).
struct OtherFfmpegLines {
  std::mutex mutex;
  std::deque<std::string> lines;
  bool callPending = false;
};
OtherFfmpegLines& otherFfmpegLines() {
  // Never destroyed: FFmpeg may log while the process ends.
  static auto* lines = new OtherFfmpegLines;
  return *lines;
}

// The package's Python layer logs each line; an error there is not raised
// into whatever code the main thread was running.
int logOtherFfmpegLines(void*) {
  OtherFfmpegLines& other = otherFfmpegLines();
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(other.mutex);
    lines.swap(other.lines);
    other.callPending = false;
  }
  try {
    const py::object log =
        py::module_::import("motion_analyzer._diagnostics").attr("log_ffmpeg_line");
    for (const std::string& line : lines) log(lineText(line));
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("motion_analyzer: logging FFmpeg's lines");
  } catch (...) {
  }
  return 0;
}

void onOtherFfmpegLine(const char* line, void*) {
  OtherFfmpegLines& other = otherFfmpegLines();
  try {
    std::lock_guard<std::mutex> lock(other.mutex);
    other.lines.emplace_back(line);
    if (other.callPending) return;
    // Fails only when the interpreter's queue is full: tried at the next line.
    other.callPending = Py_AddPendingCall(&logOtherFfmpegLines, nullptr) == 0;
  } catch (...) {
  }
}

// FFmpeg's log is routed at the first analysis, unless the host turned it
// off before: only the routed log tells of every frame a multi-threaded
// decoder conceals, so the module then tells damage as the program does.
// This sets the process's one FFmpeg log callback. Under the GIL.
enum class Routing { Unset, On, Off };
Routing routing = Routing::Unset;

void routeFfmpegLog() {
  ma_route_ffmpeg_log();
  ma_set_ffmpeg_log_fn(&onOtherFfmpegLine, nullptr);
  routing = Routing::On;
}

void unrouteFfmpegLog() {
  ma_set_ffmpeg_log_fn(nullptr, nullptr);
  ma_unroute_ffmpeg_log();
  routing = Routing::Off;
}

void routeFfmpegLogOnce() {
  if (routing == Routing::Unset) routeFfmpegLog();
}

// At the interpreter's exit the lines go to standard error again: no
// pending call may be made into an interpreter that is gone.
void stopLoggingFfmpegLines() { ma_set_ffmpeg_log_fn(nullptr, nullptr); }

// A host version of None goes to the library as NULL: its default is the one.
Result analyze(const py::object& video, const std::string& cameraId,
               const std::optional<std::string>& hostVersion, const py::object& outputFolder,
               const py::object& progress, const std::optional<int>& threads,
               const py::object& frames) {
  if (threads && *threads < 1) throw py::value_error("threads must be at least 1, or None");
  const std::string videoText = pathOf(video);
  const bool writesFiles = !outputFolder.is_none();
  const std::string folderText = writesFiles ? pathOf(outputFolder) : std::string();
  ma_request request{};
  request.video_path = videoText.c_str();
  request.camera_id = textOf(cameraId, "camera_id");
  request.host_version = hostVersion ? textOf(*hostVersion, "host_version") : nullptr;
  request.output_folder = writesFiles ? folderText.c_str() : nullptr;
  request.diagnostic = &onDiagnostic;

  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
    throw py::type_error("progress must be callable or None");
  }
  if (!frames.is_none() && !PyCallable_Check(frames.ptr())) {
    throw py::type_error("frames must be callable or None");
  }
  const std::unique_ptr<ma_run, RunDeleter> run(ma_run_new(&request));
  if (!run) throw std::bad_alloc();
  ma_run_set_threads(run.get(), threads.value_or(0));
  Bridge bridge{progress, nullptr, false, {}, frames, run.get()};
  if (!frames.is_none()) ma_run_set_frame_fn(run.get(), onFrame, &bridge);
  Result result;
  routeFfmpegLogOnce();
  {
    py::gil_scoped_release released;
    ma_run_execute(run.get(), onProgress, &bridge, &result.raw);
  }
  result.damagedPackets = ma_run_damaged_packets(run.get());
  result.reason = ma_run_reason(run.get());
  result.diagnostics = std::move(bridge.diagnostics);
  if (writesFiles) result.outputFolder = folderText;
  if (bridge.error) std::rethrow_exception(bridge.error);
  result.json = resultJson(request, run.get(), result.raw);
  result.values = valuesOf(run.get(), result.raw);
  result.series = seriesOf(result.raw);
  return result;
}

// A record's value as the result files print it.
std::string valueText(const ma_result_field& f, double value) {
  switch (static_cast<ma_field_kind>(f.kind)) {
    case MA_FIELD_TEXT:
      break;
    case MA_FIELD_MEASURE:
      return measureText(static_cast<float>(value));
    case MA_FIELD_SCORE:
      return std::to_string(static_cast<int>(value));
    case MA_FIELD_FLAG:
      return flagText(static_cast<int>(value));
  }
  return "";
}

// The measures, then the score, then the flags, each in results.json's order.
const ma_field_kind kShownKinds[] = {MA_FIELD_MEASURE, MA_FIELD_SCORE, MA_FIELD_FLAG};

// The reason last, as a Python str's repr, and only where there is one.
std::string reprOf(const Result& r) {
  std::string text = std::string("<motion_analyzer.Result ") + ma_outcome_name(r.raw.outcome);
  for (const ma_field_kind kind : kShownKinds) {
    for (std::size_t position = 0; const ma_result_field* f = ma_result_field_at(position);
         ++position) {
      if (f->kind == kind) {
        text += std::string(" ") + f->json_key + "=" + valueText(*f, valueAt(r, position));
      }
    }
  }
  if (!r.reason.empty()) text += " reason=" + py::repr(lineText(r.reason)).cast<std::string>();
  return text + ">";
}

py::tuple linesOf(const std::vector<std::string>& lines) {
  py::tuple texts(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) texts[i] = lineText(lines[i]);
  return texts;
}

// Pickled as the library's own structure and the record's text: a result
// goes back and forth between processes of one machine and build. The
// diagnostic lines (as bytes) and the output folder came later, as two more
// items, and the reason (as bytes) after them: a result pickled without
// them is read back with no lines, no folder and no reason. The fields'
// values came last: without them they are taken from the structure's
// members and the record's text.
constexpr std::size_t kOlderStateItems = 3;
constexpr std::size_t kFolderStateItems = 5;
constexpr std::size_t kReasonStateItems = 6;
constexpr std::size_t kStateItems = 7;

py::tuple stateOf(const Result& r) {
  py::tuple lines(r.diagnostics.size());
  for (std::size_t i = 0; i < r.diagnostics.size(); ++i) lines[i] = py::bytes(r.diagnostics[i]);
  return py::make_tuple(py::bytes(reinterpret_cast<const char*>(&r.raw), sizeof r.raw),
                        py::bytes(r.json), r.damagedPackets, lines,
                        r.outputFolder ? py::object(py::bytes(*r.outputFolder)) : py::none(),
                        py::bytes(r.reason), py::cast(r.values));
}

const char kNotAState[] = "not a pickled motion_analyzer.Result of this build";

Result resultOf(const py::tuple& state) {
  if (state.size() != kOlderStateItems && state.size() != kFolderStateItems &&
      state.size() != kReasonStateItems && state.size() != kStateItems) {
    throw py::value_error(kNotAState);
  }
  const std::string raw = state[0].cast<std::string>();
  if (raw.size() != sizeof(ma_result)) throw py::value_error(kNotAState);
  Result r;
  std::memcpy(&r.raw, raw.data(), sizeof r.raw);
  if (r.raw.series_count < 0 || r.raw.series_count > MA_SERIES_CAPACITY) {
    throw py::value_error(kNotAState);
  }
  r.json = state[1].cast<std::string>();
  r.damagedPackets = state[2].cast<int>();
  if (state.size() >= kFolderStateItems) {
    for (const py::handle line : state[3].cast<py::tuple>()) {
      r.diagnostics.push_back(line.cast<std::string>());
    }
    if (!state[4].is_none()) r.outputFolder = state[4].cast<std::string>();
  }
  if (state.size() >= kReasonStateItems) r.reason = state[5].cast<std::string>();
  r.values =
      state.size() == kStateItems ? state[6].cast<std::vector<double>>() : valuesOf(r.raw, r.json);
  r.series = seriesOf(r.raw);
  return r;
}

// A property under the field's results.json key, of the Python type of its
// kind, documented by the table; texts are only in to_dict.
void defineRecordProperty(py::class_<Result>& result, const ma_result_field& f,
                          std::size_t position) {
  switch (static_cast<ma_field_kind>(f.kind)) {
    case MA_FIELD_TEXT:
      break;
    case MA_FIELD_MEASURE:
      result.def_property_readonly(
          f.json_key,
          [position](const Result& r) { return static_cast<float>(valueAt(r, position)); },
          f.description);
      break;
    case MA_FIELD_SCORE:
      result.def_property_readonly(
          f.json_key,
          [position](const Result& r) { return static_cast<int>(valueAt(r, position)); },
          f.description);
      break;
    case MA_FIELD_FLAG:
      result.def_property_readonly(
          f.json_key, [position](const Result& r) { return valueAt(r, position) != 0; },
          f.description);
      break;
  }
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
          "diagnostics", [](const Result& r) { return linesOf(r.diagnostics); },
          "The run's diagnostic log, line by line (a tuple of str; bytes that are not UTF-8\n"
          "as lone surrogates): what the program writes on standard error.")
      .def_property_readonly(
          "reason", [](const Result& r) { return lineText(r.reason); },
          "Why the run gave no result (str, as the diagnostics decode it): the first\n"
          "diagnostic line the library marks as a cause, such as FFmpeg's \"moov atom not\n"
          "found\" or a file's error when the record could not be saved; \"\" for a run that\n"
          "gave its result and for an outcome with no such line (a video not found).")
      .def_property_readonly(
          "output_folder",
          [](const Result& r) {
            return r.outputFolder
                       ? py::module_::import("os").attr("fsdecode")(py::bytes(*r.outputFolder))
                       : py::object(py::none());
          },
          "The output_folder the run wrote into, as str (os.fsdecode), or None.")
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
           "The outcome and the measures as results.json prints them (\"%f\"), then the\n"
           "reason when there is one.");
  for (std::size_t position = 0; const ma_result_field* f = ma_result_field_at(position);
       ++position) {
    defineRecordProperty(result, *f, position);
  }
}

// Each score above the lowest with the lowest MSC that gives it, as the
// scale's own edges (motion-report's bands).
py::list scoreBands() {
  py::list bands;
  int score = 0;
  double lowestMsc = 0;
  for (std::size_t index = 0; ma_score_band(index, &score, &lowestMsc) != 0; ++index) {
    bands.append(py::make_tuple(score, lowestMsc));
  }
  return bands;
}

// The file names a run's video gives: its signal dump, and motion-report's
// chart of it, which takes the dump's stem.
constexpr char kChartExtension[] = "png";
using NameFn = size_t (*)(const char*, char*, size_t);
std::string nameOf(NameFn name, const std::string& fileName) {
  const std::string file = host::lastPathComponent(fileName);
  std::string text(name(file.c_str(), nullptr, 0), '\0');
  name(file.c_str(), text.data(), text.size() + 1);
  return text;
}
std::string dumpNameOf(const std::string& fileName) {
  return nameOf(ma_signal_dump_name, fileName);
}
std::string chartNameOf(const std::string& fileName) {
  return nameOf(ma_signal_dump_stem, fileName) + kChartExtension;
}

// Every outcome's name, by number.
// The camera IDs a request may name, in the library's order.
py::list cameraIds() {
  py::list ids;
  for (std::size_t index = 0; const char* id = ma_camera_at(index); ++index) ids.append(id);
  return ids;
}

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
  for (std::size_t position = 0; const ma_result_field* f = ma_result_field_at(position);
       ++position) {
    fields.append(py::make_tuple(f->json_key, f->history_tag, kindName(f->kind)));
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
    read = host::readHistoryFile(
        file,
        [&sink](const host::HistoryRecord& record) {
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
        py::arg("progress") = py::none(), py::arg("threads") = py::none(),
        py::arg("frames") = py::none(),
        "Analyses one video. host_version is stored in the record as App_Version; None\n"
        "stores the library's default, as the program does when given none.\n"
        "With output_folder, writes the files the program writes there.\n"
        "progress(counter, fraction) is called at each progress step; a true answer cancels\n"
        "the run (outcome 'cancelled'), an exception raised in it cancels it and is raised\n"
        "again here, and so is KeyboardInterrupt. The GIL is released while it runs.\n"
        "threads: the decoder's threads (ma_run_set_threads); None takes the CPUs this\n"
        "process may run on. A host running many analyses at once gives each its share.\n"
        "frames(role, index, pixels) is called with each frame the run measures, in order:\n"
        "role 'reference' (index 0) once, then 'sample' with the index in the series (0 to\n"
        "79); pixels is a read-only 2-D uint8 numpy view (height x width) of the grey frame,\n"
        "valid only during the call: copy it (pixels.copy()) to keep it. A pass decoded\n"
        "again starts over at its reference frame. An exception raised in it cancels the run\n"
        "and is raised again here. The result is the same with or without it.\n"
        "A NUL in a path or text is a ValueError.\n"
        "The first analysis routes FFmpeg's log as route_ffmpeg_log does, which replaces the\n"
        "process's FFmpeg log callback (that of cv2 or PyAV in the same process too).");
  m.def("version", &ma_version, "The algorithm version stored in every record.");
  m.def("route_ffmpeg_log", &routeFfmpegLog,
        "Process-wide, for the whole interpreter: FFmpeg logs at its error level, a run's\n"
        "decoder into the run's diagnostics (Result.diagnostics), the rest to the logger\n"
        "'motion_analyzer' at DEBUG. analyze calls it at the first analysis, so that H.264 is\n"
        "first decoded on frame threads (damage they conceal is then told by the log, not the\n"
        "frame; without routing that pass keeps to one thread, with the same results).\n"
        "It replaces the process's FFmpeg log callback (cv2's or PyAV's too).");
  m.def("unroute_ffmpeg_log", &unrouteFfmpegLog,
        "Turns the routing of FFmpeg's log off: puts FFmpeg's own default callback and log\n"
        "level back where this module routed them, and no later analysis routes them again\n"
        "(route_ffmpeg_log does). Called before the first analysis, leaves the callback of\n"
        "cv2 or PyAV alone. Results stay the same: an H.264 video's first pass then keeps\n"
        "to one thread.");
  py::module_::import("atexit").attr("register")(py::cpp_function(&stopLoggingFfmpegLines));
  m.attr("HISTORY_FILE") = ma_output_file_name(MA_FILE_HISTORY);
  m.def("read_history_records", &readHistoryRecords, py::arg("path"), py::arg("sink"),
        "Reads the history file at path as motion-report --history does (a link or\n"
        "anything but a regular file is refused, the file is read as it was under a shared\n"
        "lock) and calls sink(number, fields, error) for each record in file order, 1 the\n"
        "oldest: fields a list of (tag, text) pairs, or None for a record that cannot be\n"
        "read, error then saying why. OSError when the file cannot be opened or read.");
  m.def("outcome_names", &outcomeNames, "Every outcome's name, by number.");
  m.def("camera_ids", &cameraIds, "The camera IDs that analyze accepts, in the library's order.");
  m.def("score_bands", &scoreBands,
        "(score, lowest MSC) for each score above the lowest, in increasing order.");
  m.def("signal_dump_name", &dumpNameOf, py::arg("file_name"),
        "The signal dump's file name for a video's FileName.");
  m.def("chart_name", &chartNameOf, py::arg("file_name"),
        "The name of the chart motion-report draws beside that dump.");
  m.def("result_fields", &resultFields,
        "The record's fields in results.json's order: (JSON key, history tag, kind), kind one\n"
        "of 'text', 'measure' (\"%f\"), 'score' and 'flag' (true or false).");
}
