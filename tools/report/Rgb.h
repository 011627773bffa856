// A colour of a chart's palette, 0..255 a channel.
#pragma once

namespace report {

struct Rgb {
  int r, g, b;
};

}  // namespace report
