#include "InputFormats.h"

#include "host/Format.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

#include <new>

namespace video {

namespace {

// FFmpeg's names of the demuxers a run opens: containers and raw streams
// that read their one file and nothing else (the QuickTime family's
// external data references stay off, as FFmpeg leaves them). Left out on
// purpose: playlists and manifests (hls, dash, webm_dash_manifest, imf),
// scripts (concat), the pattern reader image2 and readers of numbered
// sibling files (mlv).
constexpr const char* kSingleFileDemuxers[] = {
    "mov",           // MP4, QuickTime, 3GP
    "matroska",      // Matroska, WebM
    "avi",           // AVI
    "mpegts",        // MPEG transport streams
    "mpeg",          // MPEG program streams
    "asf",           // ASF, WMV
    "flv",           // Flash video
    "nut",           // NUT
    "ogg",           // Ogg
    "mxf",           // MXF
    "ivf",           // IVF (VP8, VP9, AV1)
    "dv",            // DV
    "gif",           // animated GIF
    "yuv4mpegpipe",  // Y4M
    "h264",          // raw H.264
    "hevc",          // raw HEVC
    "m4v",           // raw MPEG-4 part 2
    "mpegvideo",     // raw MPEG-1/2 video
    "vc1",           // raw VC-1
    "obu",           // raw AV1
    "mjpeg",         // raw Motion JPEG
    // One picture, each from its own file: a run on it ends in its lead-in.
    "bmp_pipe",   // a BMP picture
    "jpeg_pipe",  // a JPEG picture
    "png_pipe",   // a PNG picture
    "tiff_pipe",  // a TIFF picture
    "webp_pipe",  // a WebP picture
};

const char kListSeparator = ',';

std::string errorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

void throwIfShort(int error) {
  if (error == AVERROR(ENOMEM)) throw std::bad_alloc();
}

// The demuxer FFmpeg's probe picks, or the error that left it with none.
struct Probe {
  const AVInputFormat* format = nullptr;
  int error = 0;
};

// FFmpeg's own order: a demuxer that opens its files itself may claim the
// file by its name alone; otherwise the file is opened and its first bytes
// decide. The probe reads no further than FFmpeg's would.
Probe probe(const std::string& url) {
  AVProbeData named{};
  named.filename = url.c_str();
  int score = AVPROBE_SCORE_RETRY;
  Probe p;
  p.format = av_probe_input_format2(&named, 0, &score);
  if (p.format != nullptr) return p;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", kFileProtocol, 0);
  AVIOContext* io = nullptr;
  p.error = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, &options);
  av_dict_free(&options);
  throwIfShort(p.error);
  if (p.error < 0) return p;
  p.error = av_probe_input_buffer2(io, &p.format, url.c_str(), nullptr, 0, 0);
  avio_closep(&io);
  throwIfShort(p.error);
  return p;
}

}  // namespace

const char kFileProtocol[] = "file";

const std::string& singleFileFormats() {
  static const std::string list = [] {
    std::string joined;
    for (const char* name : kSingleFileDemuxers) {
      if (!joined.empty()) joined += kListSeparator;
      joined += name;
    }
    return joined;
  }();
  return list;
}

std::string fileUrl(const std::string& path) { return std::string(kFileProtocol) + ":" + path; }

std::optional<std::string> refusalToOpen(const std::string& path) {
  const Probe p = probe(fileUrl(path));
  if (p.format == nullptr) {
    return p.error < 0 && p.error != AVERROR_INVALIDDATA
               ? host::format("The video cannot be read: %s", errorText(p.error).c_str())
               : std::string("The video is not opened: FFmpeg recognises no container in it");
  }
  if (av_match_list(p.format->name, singleFileFormats().c_str(), kListSeparator) <= 0) {
    return host::format(
        "The video is not opened: FFmpeg reads it with the %s demuxer, which is "
        "not one of the single-file containers a run reads",
        p.format->name);
  }
  return std::nullopt;
}

}  // namespace video
