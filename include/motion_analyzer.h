/*
 * motion-analyzer as a library: one analysis of one recorded test video,
 * in-process, with the numbers returned as values.
 *
 * An analysis skips a lead-in of 300 frames, takes the next frame in grey as
 * the reference, compares every fifth of the 400 frames that follow with it
 * (a motion series of 80 values), fits a sum of two exponentials to the
 * smoothed series and derives FSCR, FVelocity, FVSCR, MSC and a score from 0
 * to 90. With an output folder it writes exactly the files the program
 * motion-analyzer writes for the same arguments: the run log
 * AlgorithmLog.txt, the signal dump, one more record of Tests.xml and
 * results.json.
 *
 * C99; usable from C and C++. Link with `pkg-config --libs motion-analyzer`
 * or CMake's `find_package(MotionAnalyzer)` (target
 * MotionAnalyzer::motion-analyzer). Within SONAME 1 the structures below
 * keep their layout and the outcome numbers keep their meaning.
 *
 * Threads: several analyses may run at once on different threads; each gives
 * what a separate program run gives. Every callback runs on the thread that
 * called ma_analyze or ma_run_execute; no callback is called while the
 * history's lock is held, so a callback may start another analysis into the
 * same folder. The library changes no process-wide setting (signal handling,
 * the umask, the locale, OpenCV's thread count).
 *
 * Saving: MA_COMPLETED and MA_SATURATED mean the record reached Tests.xml and
 * results.json and both were synced to disk; MA_SAVE_FAILED means it is in
 * neither. The history's lock is waited for at most 30 seconds. A host
 * should ignore SIGXFSZ, as the program does: under a file-size limit a write
 * past it then fails and the record is cut off cleanly, where the signal's
 * default action would end the process in the middle of the record (and a
 * host that may close its standard streams early should ignore SIGPIPE).
 *
 * Callbacks must return normally: no C++ exception thrown and no longjmp out
 * of the library, which would skip the run's clean-up (its worker thread,
 * the open video, the history's lock). To stop a run, answer the progress
 * callback or call ma_run_cancel.
 */
#ifndef MOTION_ANALYZER_H
#define MOTION_ANALYZER_H

#include <stddef.h>

#if defined(MA_BUILDING_LIBRARY)
#define MA_API __attribute__((visibility("default")))
#else
#define MA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The number of values of the motion series of a completed sampling pass. */
#define MA_SERIES_CAPACITY 80

/* How an analysis ended. Numbered from 0 in this order; never renumbered. */
enum ma_outcome {
  MA_COMPLETED = 0,          /* ran to its end; the record was saved */
  MA_SATURATED = 1,          /* stopped by the white or black saturation check; saved */
  MA_WRONG_CAMERA = 2,       /* camera_id is not one of the known cameras (or NULL) */
  MA_VIDEO_NOT_FOUND = 3,    /* nothing exists at video_path */
  MA_OPEN_FAILED = 4,        /* the video could not be opened, or its frames are over the
                                frame size limit (ma_run_set_max_frame_pixels) */
  MA_LEAD_IN_FAILED = 5,     /* more than ten failed reads in the lead-in */
  MA_REFERENCE_EMPTY = 6,    /* no reference frame after the lead-in */
  MA_FRAME_EMPTY = 7,        /* a frame of the sampling loop did not arrive */
  MA_FRAME_SIZE_DIFFERS = 8, /* a sampled frame differs in size or type from the reference */
  MA_CANCELLED = 9,          /* cancelled by the progress callback or ma_run_cancel */
  MA_INVALID_ARGUMENT = 10,  /* NULL request, result or video path: nothing was done */
  MA_SAVE_FAILED = 11,       /* completed or saturated, but the record did not reach
                                both Tests.xml and results.json */
  MA_FAILED = 12             /* could not go on for want of resources (a thread, memory)
                                or by an internal error: no record saved; a run under
                                way ends its run log with "Run failed after N frames
                                read" and "Error during reading frame", and the
                                diagnostic callback gets the reason */
};

/* The outcome's name: "completed", "saturated", "wrong-camera",
 * "video-not-found", "open-failed", "lead-in-failed", "reference-empty",
 * "frame-empty", "frame-size-differs", "cancelled", "invalid-argument",
 * "save-failed", "failed"; "unknown" for any other number. Never NULL. */
MA_API const char* ma_outcome_name(int outcome);

/* The algorithm version, "169.0.0.7", stored in every record. */
MA_API const char* ma_version(void);

/* What to analyse. The texts are only read during the call. */
typedef struct ma_request {
  /* Path of the video; a leading "~" or "~user" is expanded. Required. */
  const char* video_path;
  /* "312" or "119"; anything else, NULL included, is a wrong camera ID. */
  const char* camera_id;
  /* Stored as App_Version; NULL means "1.0.0". */
  const char* host_version;
  /* The folder that receives every file of the run, used exactly as given
   * (it is not created); "" is the current folder. NULL computes only: no
   * file is written at all. */
  const char* output_folder;
  /* Receives each line of the diagnostic log, without its line feed, with
   * the user pointer given to ma_analyze. NULL: silent. */
  void (*diagnostic)(const char* line, void* user);
} ma_request;

/* Called at every change of the progress counter (10 after the lead-in, 11
 * to 90 for the 80 samples, 100 after the final measures) with the counter
 * and the fraction counter / 120 that the program prints. A non-zero return
 * cancels the run at any step, the last included: before the next frame is
 * decoded, before the final measures when the last sample comes after the
 * last frame, and at 100 before the record is saved. A cancelled run saves
 * no record (Tests.xml and results.json are left as they were); a cancel at
 * 100 comes after the signal dump was written, and the dump stays. */
typedef int (*ma_progress_fn)(int counter, float fraction, void* user);

/* What an analysis found. Measures are the single-precision values that the
 * result files print. Fields a run did not reach keep their defaults: 0, qc
 * 1, unable_to_test 0. */
typedef struct ma_result {
  int outcome; /* the enum ma_outcome value, as returned */
  float fscr;
  float fvelocity;
  float fvscr;
  float msc;
  float rsqr;
  float slope;
  float white_full;
  float black_full;
  float tail_mean; /* mean of the last 20 values of the smoothed series */
  int score;       /* 0 to 90 in steps of ten */
  int qc;          /* 1 passed, 0 failed */
  int unable_to_test;
  double baseline;                   /* motion of loop frame 1 against the reference */
  int series_count;                  /* values stored; 80 after a completed sampling pass */
  double series[MA_SERIES_CAPACITY]; /* smoothed after a completed pass */
  int frames_read;                   /* frames decoded: 701 for a completed run */
} ma_result;

/* Runs one analysis and returns its outcome (also stored in result). Never
 * prints to standard output, never exits, never lets an exception out. */
MA_API int ma_analyze(const ma_request* request, ma_progress_fn progress, void* user,
                      ma_result* result);

/* The results.json text of that run (the JSON form of its record), written
 * into buffer and sized as snprintf does: returns the length without the
 * terminating NUL, and writes at most size bytes, NUL included. A measure
 * that is not finite (an infinity, not a number) is written as null, where
 * results.json has "inf", "-inf", "nan" or "-nan": the text is always JSON.
 * It holds the fields of ma_result's frozen layout only: a field added to
 * the record later has no member there and is written with its default. A
 * host that has the run handle takes ma_run_result_json, which is
 * results.json's text whatever fields the record gains. */
MA_API size_t ma_result_json(const ma_request* request, const ma_result* result, char* buffer,
                             size_t size);

/* A handle form, for hosts that cancel from another thread. */
typedef struct ma_run ma_run;
/* Copies the request; NULL when request is NULL or out of memory. */
MA_API ma_run* ma_run_new(const ma_request* request);
/* Runs the analysis once, as ma_analyze does. */
MA_API int ma_run_execute(ma_run* run, ma_progress_fn progress, void* user, ma_result* result);
/* Asks the run to stop as a non-zero progress answer does: at its next
 * check, before the next frame is decoded or, after the last frame, before
 * the record is saved. Safe from any thread, before or during
 * ma_run_execute. */
MA_API void ma_run_cancel(ma_run* run);
/* Frees the handle; not while ma_run_execute runs on it. */
MA_API void ma_run_free(ma_run* run);

/* Receives each line of the host protocol that the program motion-analyzer
 * prints on standard output, in order, without its line feed: "File Path "
 * and the video's path (control characters escaped), an empty line, "START",
 * each progress fraction as "%f" (counter / 120), "1.0" once the final
 * measures are taken, and "END" or the line that ends the run: "Error wrong
 * camera ID entered." (then nothing else), "Error file not found", "Error
 * could not open video path" followed by "Error during reading frame",
 * "Error during reading frame", "Error could not save results". Called on
 * the run's thread with the user pointer given to ma_run_execute; a host that
 * prints each line followed by a line feed prints what the program prints. */
typedef void (*ma_line_fn)(const char* line, void* user);
/* Sets the handle's line receiver (NULL: none), before ma_run_execute. */
MA_API void ma_run_set_line_fn(ma_run* run, ma_line_fn line);

/* The default limit on a decoded frame's size: 7680 x 4320 (8K UHD), as a
 * count of pixels, width times height, whatever the frame's shape. */
#define MA_DEFAULT_MAX_FRAME_PIXELS (7680LL * 4320LL)

/* Sets the handle's limit on a frame's width times height, before
 * ma_run_execute; 0 or less restores MA_DEFAULT_MAX_FRAME_PIXELS. A video
 * whose stream parameters give larger frames, or whose stream grows past
 * the limit at a later frame, is MA_OPEN_FAILED ("Error could not open video
 * path"; its record saved as for any video that does not open), with a
 * diagnostic line naming the frame size and the limit. A frame's memory
 * grows with its pixels and with the decoder's threads (ma_run_set_threads):
 * a run at the default limit peaks at about 2.5 GB on 15 CPUs (see the README). */
MA_API void ma_run_set_max_frame_pixels(ma_run* run, long long pixels);

/* Sets the handle's thread count, before ma_run_execute: the decoder's
 * threads, with a worker beside them that measures the frames when there is
 * more than one. 0 or less (the default) takes the CPUs this process may run
 * on: its CPU affinity (taskset, a batch system's binding, a cpuset), the
 * smallest CPU quota of its cgroup and the cgroup's ancestors, and
 * SLURM_CPUS_PER_TASK where set, whichever is smallest. A host that runs
 * many analyses at once on CPUs they all may use should give each its
 * share. The result is the same on any count. */
MA_API void ma_run_set_threads(ma_run* run, int count);

/* The roles of a frame given to the frame callback (MA_1.3). */
enum ma_frame_role {
  MA_FRAME_REFERENCE = 0, /* the reference frame, after the lead-in */
  MA_FRAME_SAMPLE = 1     /* a frame of the motion series */
};

/* One frame as the run measures it: 8-bit grey, one byte a pixel, rows of
 * step bytes (step >= width). The pixels are the library's and only valid
 * during the call: a host that keeps a frame copies it. */
typedef struct ma_frame {
  const unsigned char* pixels;
  int width;
  int height;
  size_t step;
  int role;  /* enum ma_frame_role */
  int index; /* a sample's place in the series, 0 to MA_SERIES_CAPACITY - 1;
                0 for the reference */
} ma_frame;

/* Receives the frames the run measures, with the user pointer given to
 * ma_run_set_frame_fn. */
typedef void (*ma_frame_fn)(const ma_frame* frame, void* user);

/* Sets the handle's frame receiver (NULL: none, the default), before
 * ma_run_execute (MA_1.3). It is called on the run's thread, in frame
 * order: with the reference frame, then with each of the 80 frames of the
 * motion series once its measure stands (loop frame 1, which only gives
 * the baseline and the saturation check, is not given); a run that stops
 * early gives the frames up to its stop. A pass decoded again (see
 * ma_run_damaged_packets) gives its frames again, from its reference frame:
 * the frames after the last reference frame are those the result stands
 * on. The callback may call ma_run_cancel, but must not call ma_run_execute
 * or ma_run_free on the handle, nor write through the pixels. The result
 * is the same with or without a receiver; without one, the run copies no
 * frame. */
MA_API void ma_run_set_frame_fn(ma_run* run, ma_frame_fn frame, void* user);

/* The camera IDs that camera_id accepts, for a usage text: "312 or 119". */
MA_API const char* ma_camera_ids(void);

/* The folder the program writes into when it is given none: the folder of
 * the video (after "~" expansion), "." for a bare file name. Written into
 * buffer and sized as snprintf does, as ma_result_json. */
MA_API size_t ma_default_output_folder(const char* video_path, char* buffer, size_t size);

/* A process-wide setting, for a host that wants it: the number of threads
 * OpenCV's own parallel loops use (1: the calling thread alone). The program
 * sets 1, since each run converts its frames on a worker of its own. */
MA_API void ma_set_opencv_threads(int count);

/* Packets of the video that the decoder found damaged in the handle's last
 * ma_run_execute (0 before one). A damaged video is decoded again on one
 * thread, since a multi-threaded decoder conceals damage differently from
 * run to run: so the same video gives the same result and count every
 * time, whether or not the host called ma_route_ffmpeg_log. One kind of
 * damage, an H.264 slice that ends early without a decoding error, is told
 * under frame threads only by the log line FFmpeg writes when it conceals a
 * frame: in a process whose log is not routed by ma_route_ffmpeg_log, an
 * H.264 video's first pass is decoded on one thread instead, where the
 * concealed frame's own mark tells it (slower on many cores, same result). */
MA_API int ma_run_damaged_packets(const ma_run* run);

/* Why the handle's last ma_run_execute did not give a result: the first
 * diagnostic line the library marks as a cause (an FFmpeg error line such as
 * "moov atom not found", a file's errno text when the record could not be
 * saved, the resource a run went short of, a frame over the size limit).
 * FFmpeg's lines count only where its log is routed (ma_route_ffmpeg_log):
 * the run's decoder's, and a demuxer's on the run's thread, wherever that
 * line goes. Trace lines that every run writes never count. "" for a
 * completed or saturated run, for an outcome with no such line, before any
 * run, and for NULL. The text belongs to the handle (so no buffer to size,
 * as for ma_outcome_name): valid until its next ma_run_execute or
 * ma_run_free. Never NULL. */
MA_API const char* ma_run_reason(const ma_run* run);

/* A process-wide setting (FFmpeg has one log callback for the process),
 * left to the host: routes FFmpeg's log lines at its error level, those of
 * a run's decoder to that run's diagnostic callback, the others to standard
 * error. A run's decoder's info-level line that it concealed a frame is not
 * passed on but counts as damage: with it, runs begun after the call decode
 * an H.264 video's first pass on frame threads (without it, on one thread;
 * see ma_run_damaged_packets). Results and damage counts are the same with
 * it or without it. A host that sets a callback of its own after this call
 * takes the concealment lines away from the library: its H.264 videos may
 * then give other results from run to run. The program and the Python
 * module (at its first analysis) call it. The callback stays FFmpeg's for
 * the life of the process: the library is linked with -z nodelete, so a
 * host that loads it with dlopen and closes it again keeps the library's
 * code in memory (FFmpeg cannot tell which callback was set before, so none
 * is put back). */
MA_API void ma_route_ffmpeg_log(void);

/* Where ma_route_ffmpeg_log routed FFmpeg's log, puts FFmpeg's own default
 * callback back (av_log_default_callback) and the log level it had before;
 * else does nothing. Runs then tell damage as an unrouted host does (see
 * ma_run_damaged_packets). Process-wide, as ma_route_ffmpeg_log. */
MA_API void ma_unroute_ffmpeg_log(void);

/* While the log is routed, FFmpeg's lines that are no run decoder's (those
 * of another FFmpeg user in the process, a demuxer's) go to line, whole and
 * without their line feed, with user, in place of standard error; NULL
 * sends them to standard error again. Process-wide; line is called on
 * whichever thread FFmpeg logs on, outside the library's locks, and must
 * return without waiting for a thread that may be logging. */
MA_API void ma_set_ffmpeg_log_fn(ma_line_fn line, void* user);

/* What a host that reads a run's output back needs to know of it, so that
 * it never keeps a copy of the library's names (MA_1.3). */

/* The files of an output folder that do not depend on the video. */
enum ma_output_file {
  MA_FILE_RUN_LOG = 0, /* "AlgorithmLog.txt" */
  MA_FILE_HISTORY = 1, /* "Tests.xml" */
  MA_FILE_RESULT = 2   /* "results.json" */
};

/* The name of an output folder's file (enum ma_output_file); NULL for
 * another number. */
MA_API const char* ma_output_file_name(int file);

/* The signal dump's file name for a video's file name (no folder): the
 * name with every "mp4" removed, then "txt" ("test.mp4" gives "test.txt",
 * "clip.avi" "clip.avitxt"). Written into buffer and sized as snprintf
 * does, as ma_result_json; NULL is taken as "". */
MA_API size_t ma_signal_dump_name(const char* movie_file_name, char* buffer, size_t size);

/* The dump's name without its "txt": the stem that files drawn from the
 * dump (a chart of it) take. Sized as ma_signal_dump_name. */
MA_API size_t ma_signal_dump_stem(const char* movie_file_name, char* buffer, size_t size);

/* 1 when camera_id is one that a request may name (see ma_camera_ids),
 * 0 otherwise and for NULL. */
MA_API int ma_camera_known(const char* camera_id);

/* The index-th camera ID (from 0) that a request may name, in the order
 * ma_camera_ids lists them; NULL past the last. For a host that offers the
 * cameras as a choice. */
MA_API const char* ma_camera_at(size_t index);

/* The last line the program prints for a run that ended with outcome once
 * it printed START (without a line feed): "END" for a test result, "Error
 * could not save results" for MA_SAVE_FAILED, "Error during reading frame"
 * for the others; NULL for a number that is no outcome. */
MA_API const char* ma_closing_line(int outcome);

/* The run log entry that says why a run stopped with outcome, ended by its
 * line feed; "%d" in it stands for the frames read by then. "" for an
 * outcome without one (MA_COMPLETED, MA_SAVE_FAILED, MA_INVALID_ARGUMENT)
 * and for a number that is no outcome. */
MA_API const char* ma_stop_entry(int outcome);

/* The kinds of value of a result record's fields. */
enum ma_field_kind {
  MA_FIELD_TEXT = 0,    /* a text of the request; no member of ma_result */
  MA_FIELD_MEASURE = 1, /* a float (a float member) */
  MA_FIELD_SCORE = 2,   /* an int (an int member) */
  MA_FIELD_FLAG = 3     /* 1 or 0 (an int member) */
};

/* The offset of a field that has no member of ma_result: a text (it comes
 * from the request) or a value the record gained after ma_result's layout
 * was frozen (ma_run_field_value gives it). */
#define MA_FIELD_NO_MEMBER ((size_t)-1)

/* One field of a result record, as results.json and Tests.xml hold it. */
typedef struct ma_result_field {
  const char* json_key;    /* results.json's key */
  const char* history_tag; /* Tests.xml's element */
  int kind;                /* enum ma_field_kind */
  int history_position;    /* from 0, in Tests.xml's record */
  const char* unit;        /* HTML, as a run's report shows it; "" for none */
  const char* description; /* one line */
  size_t offset;           /* offsetof its member in ma_result, or
                              MA_FIELD_NO_MEMBER */
} ma_result_field;

/* The record's field at position (from 0) in results.json's order; NULL
 * past the last. The structure is the library's, constant, and lives as
 * long as the library: later versions may add members at its end, so a
 * host reads it through the pointer and never copies or allocates one. */
MA_API const ma_result_field* ma_result_field_at(size_t position);

/* The value of the record's field at position (results.json's order, as
 * ma_result_field_at) that the handle's last ma_run_execute gave, written
 * to value: a measure as the float it is, a score, a flag as 1 or 0. For
 * every field, those past ma_result's frozen layout included, so a host
 * reaches a field the record gains with no new function. Returns 1 then;
 * 0, value left alone, for a text (ma_run_result_json has it), a position
 * past the last, a NULL pointer, and a handle with no result (before its
 * first ma_run_execute, or after one that gave MA_INVALID_ARGUMENT or
 * MA_FAILED before the run began) (MA_1.3). */
MA_API int ma_run_field_value(const ma_run* run, size_t position, double* value);

/* The results.json text of the handle's last ma_run_execute, every field of
 * the record, from the run's own record: what ma_result_json gives for its
 * request and result, with the fields past ma_result's frozen layout too.
 * Sized and written as ma_result_json (a measure that is not finite as
 * null); "" (returning 0) for NULL and for a handle with no result, as
 * ma_run_field_value (MA_1.3). */
MA_API size_t ma_run_result_json(const ma_run* run, char* buffer, size_t size);

/* The score scale's steps, for charts: the index-th score above 0 (from 0,
 * rising) and the least MSC that the scale maps to it or higher, written
 * to score and lowest_msc; 1 then, 0 past the last step or for a NULL
 * pointer. */
MA_API int ma_score_band(size_t index, int* score, double* lowest_msc);

#ifdef __cplusplus
}
#endif

#endif /* MOTION_ANALYZER_H */
