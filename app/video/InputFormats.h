// Only the file the user named is read. Some of FFmpeg's demuxers open
// other files: a playlist reads the videos it lists, a concatenation script
// the files it names, an image sequence every file its pattern matches; a
// run on such a file would measure, and the batch hash, a video nobody
// named. So a run opens a file only when FFmpeg's probe reads it with a
// demuxer of a fixed list of single-file containers, and only through the
// file protocol.
#pragma once

#include <optional>
#include <string>

namespace video {

// The list as FFmpeg's format_whitelist option takes it (names separated
// by commas).
const std::string& singleFileFormats();

// FFmpeg's one protocol a run opens.
extern const char kFileProtocol[];

// The URL that opens the path as a plain file, whatever its name holds
// (':', '|' or '%' read as part of a protocol or a pattern otherwise).
std::string fileUrl(const std::string& path);

// Why the file is not to be opened (the demuxer FFmpeg's probe picks is not
// on the list, none picks it, or it cannot be read), or nothing when it may
// be. Probes as FFmpeg's own open does: by the name first, for demuxers that
// open their files themselves, then by the first bytes. A shortage of memory
// is thrown as std::bad_alloc.
std::optional<std::string> refusalToOpen(const std::string& path);

}  // namespace video
